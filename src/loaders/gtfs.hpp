#pragma once
// GTFS Schedule feeds: stops as nodes, consecutive stops of trips as directed edges weighted by
// the mean scheduled travel time in seconds, with capacities in persons per hour.
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "loaders/network_load.hpp"

namespace tarvik {

// Persons per vehicle by mode.
struct GtfsCapacityModel {
    double bus = 60.0;
    double tram = 180.0;
    double subway = 1000.0;
    double rail = 800.0;
    double ferry = 400.0;
    double lift = 40.0;
    double other = 60.0;
};

struct GtfsConfig {
    std::string dir;
    GtfsCapacityModel capacity_model;
    // Hours over which one vehicle of a trip without frequencies is spread; not above 0 (or NaN)
    // counts as 18.
    double window_hours = 18.0;
};

// runtime_error "GTFS: cannot open required file: <path>" (stops.txt, routes.txt, trips.txt,
// stop_times.txt), "GTFS: stops.txt missing stop_id column", "GTFS: stop_times.txt is empty",
// "GTFS: stop_times.txt missing trip_id / stop_id / stop_sequence", "GTFS: failed to read file:
// <path>" where a read of any feed file fails part way. Everything else that cannot be
// used is skipped or takes its default.
NetworkLoadResult load_gtfs_network(const GtfsConfig& config);

// `dir` + "/" + name, without doubling a trailing slash.
std::string gtfs_path(const std::string& dir, const std::string& name);

// One CSV record; quotes may span lines, "" inside quotes is a quote, carriage returns outside
// quotes are dropped. False only when the stream was already at its end. Takes the characters from
// the stream's buffer: a failed read of an io::InputFile is thrown (io::ReadError), not an end.
bool read_csv_record(std::istream& in, std::vector<std::string>& fields);

// "H:MM:SS" (any number of digits per part, hours past 24 allowed) to seconds. False, with
// `seconds` unchanged, for anything else, and for parts too long to be a time.
bool parse_gtfs_time(const std::string& text, std::int64_t& seconds);

}  // namespace tarvik
