#pragma once
// OpenFlights airports.dat and routes.dat: airports as nodes with coordinates, routes as directed
// arcs weighted by great-circle distance in metres. No capacity.
#include <string>
#include <string_view>
#include <vector>

#include "loaders/network_load.hpp"

namespace tarvik {

// The fields of one comma-separated line. A double quote opens a quoted stretch anywhere in a
// field (and is dropped); inside one, "" is a quote and commas are kept; a carriage return outside
// quotes is dropped. Always at least one field; nothing is trimmed.
std::vector<std::string> split_csv_line(std::string_view line);

// Routes in file order; with collapse_parallel only the first route of each (source, destination)
// is kept; with drop_codeshare routes whose codeshare field is exactly "Y" are skipped. When
// `codes` is given it receives the IATA code of every node (empty when the airport has none;
// bytes that are not UTF-8 replaced by U+FFFD).
// runtime_error "Cannot open OpenFlights airports file: <path>" (checked before the routes file is
// looked at) and "Cannot open OpenFlights routes file: <path>"; "Failed to read OpenFlights airports
// file: <path>" (routes likewise) where a read fails part way; unusable lines are skipped.
NetworkLoadResult load_openflights_network(const std::string& airports_path, const std::string& routes_path,
                                           bool collapse_parallel, bool drop_codeshare,
                                           std::vector<std::string>* codes = nullptr);

}  // namespace tarvik
