/*
 * Turns a directory of GTFS tables into a directed graph of stops. The smaller tables are held
 * whole and boiled down into the lookup maps of a Feed; stop_times.txt is streamed after them,
 * because a row is kept only when its stop is already in Feed::stop_node. load_gtfs_network then
 * orders the rows of each trip, adds each hop between neighbouring stops to one sum per directed
 * stop pair, and passes the averaged arcs to assemble_network. Columns are looked up by name, and
 * an absent one reads as an empty field unless the reader insists on it.
 */
#include "loaders/gtfs.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string_view>

#include "loaders/hash_maps.hpp"
#include "loaders/local_file.hpp"
#include "loaders/text_fields.hpp"
#include "loaders/text_lines.hpp"

namespace tarvik {

namespace {

using Header = TextMap<int>;

// One whole feed file: column indices by name (the first of two equal names wins) and the rows.
struct GtfsTable {
    Header columns;
    std::vector<std::vector<std::string>> rows;
};

// One kept row of stop_times.txt.
struct GtfsStopTime {
    std::int64_t stop_sequence = 0;
    std::int64_t arrival = -1;  // seconds after midnight of the service day; -1 when unknown
    std::int64_t departure = -1;
    std::uint32_t stop = 0;
};

// Totals for one directed stop pair over all trips. Capacity stays a plain sum, while seconds is
// later divided by timed, which counts only the hops whose two times were usable.
struct EdgeSums {
    double capacity = 0.0;
    double seconds = 0.0;
    std::int64_t timed = 0;
};

constexpr double kDefaultWindowHours = 18.0;
// Weight of a stop pair for which no trip gave a usable departure and arrival.
constexpr double kUntimedEdgeSeconds = 120.0;
// A time part longer than this is no time of day; the bound also keeps hours * 3600 far from
// overflowing.
constexpr std::int64_t kMaxTimePart = 999'999'999;

// Left in place, the mark would become part of the first column's name and hide that column from
// gtfs_column_index.
void strip_utf8_bom(std::string& text) {
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
}

// An empty line comes out of read_csv_record as one empty field, not as zero fields.
bool blank_record(const std::vector<std::string>& fields) { return fields.size() == 1 && fields[0].empty(); }

Header header_of(std::vector<std::string>& names) {
    if (!names.empty()) strip_utf8_bom(names[0]);
    Header columns;
    for (std::size_t i = 0; i < names.size(); ++i) columns.emplace(names[i], static_cast<int>(i));
    return columns;
}

// The -1 for an absent column can go straight to gtfs_field, so callers test it only where the
// column is essential.
int gtfs_column_index(const Header& columns, std::string_view name) {
    auto it = columns.find(name);
    return it == columns.end() ? -1 : it->second;
}

// Covers both an absent column and a row shorter than the header. The result refers into the row
// or to the static empty string, so it must not outlive the row or a change to it.
const std::string& gtfs_field(const std::vector<std::string>& row, int i) {
    static const std::string empty;
    return i < 0 || static_cast<std::size_t>(i) >= row.size() ? empty : row[static_cast<std::size_t>(i)];
}

io::InputFile open_feed_file(const std::string& path, bool required) {
    io::InputFile in = open_local_file(path);
    if (!in.is_open() && required)
        throw std::runtime_error("GTFS: cannot open required file: " + utf8_for_message(path));
    // An optional file that cannot be opened comes back as a stream that is not open;
    // open_gtfs_table makes an empty table of it.
    return in;
}

// read_csv_record over a feed file. It takes the characters from the stream's buffer, whose failed
// read (io::ReadError) would otherwise end the table as its end would: raised naming the file.
bool next_record(std::istream& in, std::vector<std::string>& record, const std::string& path) {
    try {
        return read_csv_record(in, record);
    } catch (const io::ReadError&) {
        throw std::runtime_error("GTFS: failed to read file: " + utf8_for_message(path));
    }
}

// A file without a single byte also gives a table with no columns, even when it is required.
// read_stops rejects such a table, while empty routes or trips merely leave their maps unfilled.
GtfsTable open_gtfs_table(const std::string& path, bool required) {
    GtfsTable table;
    io::InputFile in = open_feed_file(path, required);
    if (!in.is_open()) return table;
    std::vector<std::string> record;
    if (!next_record(in, record, path)) return table;
    table.columns = header_of(record);
    while (next_record(in, record, path))
        if (!blank_record(record)) table.rows.push_back(record);
    return table;
}

double persons_per_vehicle(const GtfsCapacityModel& m, std::int64_t route_type) {
    const std::int64_t c = route_type < 100 ? route_type : route_type / 100;
    switch (c) {
        case 0: case 5: case 12: return m.tram;
        case 1: return m.subway;
        case 2: return m.rail;
        case 3: case 11: return m.bus;
        case 4: return m.ferry;
        case 6: case 7: return m.lift;
        default: return m.other;
    }
}

// What the small tables boil down to. stop_node and coords grow together, so a node number is the
// index of its coordinate. trip_route may name a route that route_type lacks; the lookup then
// falls back to type 3.
struct Feed {
    TextMap<std::uint32_t> stop_node;
    std::vector<Coord> coords;
    TextMap<std::int64_t> route_type;
    TextMap<std::string> trip_route;
    // Seconds between vehicles by trip_id. Only trips with a usable frequencies row appear, and
    // their value is above 0, so it can be divided by.
    TextMap<double> mean_headway;
};

void read_stops(const GtfsTable& stops, Feed& feed) {
    const int id_col = gtfs_column_index(stops.columns, "stop_id");
    if (id_col < 0) throw std::runtime_error("GTFS: stops.txt missing stop_id column");
    const int lat_col = gtfs_column_index(stops.columns, "stop_lat");
    const int lon_col = gtfs_column_index(stops.columns, "stop_lon");
    const int type_col = gtfs_column_index(stops.columns, "location_type");
    feed.stop_node.reserve(stops.rows.size());
    feed.coords.reserve(stops.rows.size());
    for (const auto& row : stops.rows) {
        const std::string& id = gtfs_field(row, id_col);
        const std::string& type = gtfs_field(row, type_col);
        if (id.empty() || !(type.empty() || type == "0")) continue;  // stations, entrances: not stops
        Coord c;
        // The results of both parses are ignored, so a stop whose position cannot be read still
        // becomes a node. Dropping it would join its neighbours on a trip directly.
        parse_double_prefix(gtfs_field(row, lat_col), c.lat);
        parse_double_prefix(gtfs_field(row, lon_col), c.lon);
        // The size is taken before the push, so the node number equals the index its coordinate
        // gets. A repeated stop_id inserts nothing, and the first row's position stands.
        if (feed.stop_node.emplace(id, static_cast<std::uint32_t>(feed.coords.size())).second) feed.coords.push_back(c);
    }
}

void read_routes_trips_frequencies(const GtfsTable& routes, const GtfsTable& trips, const GtfsTable& freqs,
                                   Feed& feed) {
    if (const int id_col = gtfs_column_index(routes.columns, "route_id"); id_col >= 0) {
        const int type_col = gtfs_column_index(routes.columns, "route_type");
        for (const auto& row : routes.rows) {
            const std::string& id = gtfs_field(row, id_col);
            if (id.empty()) continue;
            // Type 3 is the bus case of persons_per_vehicle, the same default load_gtfs_network
            // starts from.
            std::int64_t type = 3;
            parse_int64_prefix(gtfs_field(row, type_col), type);
            // Here and for trips a later row with the same id replaces the earlier one, unlike
            // stops, where the first row wins.
            feed.route_type.insert_or_assign(id, type);
        }
    }
    const int trip_col = gtfs_column_index(trips.columns, "trip_id");
    const int route_col = gtfs_column_index(trips.columns, "route_id");
    if (trip_col >= 0 && route_col >= 0) {
        for (const auto& row : trips.rows) {
            const std::string& id = gtfs_field(row, trip_col);
            if (!id.empty()) feed.trip_route.insert_or_assign(id, gtfs_field(row, route_col));
        }
    }
    const int ftrip_col = gtfs_column_index(freqs.columns, "trip_id");
    const int headway_col = gtfs_column_index(freqs.columns, "headway_secs");
    if (ftrip_col < 0 || headway_col < 0) return;
    // Sum and count per trip. Rows weigh the same however long their periods are: headways of 600
    // and 1200 give a mean of 900.
    TextMap<std::pair<double, std::int64_t>> sums;
    for (const auto& row : freqs.rows) {
        const std::string& id = gtfs_field(row, ftrip_col);
        std::int64_t headway = 0;
        if (id.empty() || !parse_int64_prefix(gtfs_field(row, headway_col), headway) || headway <= 0) continue;
        auto& [sum, count] = sums[id];
        sum += static_cast<double>(headway);
        ++count;
    }
    for (const auto& [id, s] : sums) feed.mean_headway.emplace(id, s.first / static_cast<double>(s.second));
}

// Streams stop_times.txt, keeping the rows at known stops grouped by trip.
TextMap<std::vector<GtfsStopTime>> read_stop_times(const std::string& path, const Feed& feed) {
    io::InputFile in = open_feed_file(path, true);
    std::vector<std::string> record;
    if (!next_record(in, record, path)) throw std::runtime_error("GTFS: stop_times.txt is empty");
    const Header columns = header_of(record);
    const int trip_col = gtfs_column_index(columns, "trip_id");
    const int stop_col = gtfs_column_index(columns, "stop_id");
    const int seq_col = gtfs_column_index(columns, "stop_sequence");
    const int arr_col = gtfs_column_index(columns, "arrival_time");
    const int dep_col = gtfs_column_index(columns, "departure_time");
    if (trip_col < 0 || stop_col < 0 || seq_col < 0)
        throw std::runtime_error("GTFS: stop_times.txt missing trip_id / stop_id / stop_sequence");

    TextMap<std::vector<GtfsStopTime>> trips;
    std::vector<GtfsStopTime>* current = nullptr;  // rows of one trip usually come together
    std::string current_trip;
    while (next_record(in, record, path)) {
        if (blank_record(record)) continue;
        const std::string& trip = gtfs_field(record, trip_col);
        const std::string& stop = gtfs_field(record, stop_col);
        if (trip.empty() || stop.empty()) continue;
        auto node = feed.stop_node.find(stop);
        // Dropping a row makes the stops on either side neighbours: A, X, C with X unknown later
        // yields a hop from A to C.
        if (node == feed.stop_node.end()) continue;
        GtfsStopTime st;
        st.stop = node->second;
        parse_int64_prefix(gtfs_field(record, seq_col), st.stop_sequence);
        // parse_gtfs_time writes only on success, so an unreadable time stays -1 and the hop
        // counts as untimed.
        parse_gtfs_time(gtfs_field(record, arr_col), st.arrival);
        parse_gtfs_time(gtfs_field(record, dep_col), st.departure);
        if (current == nullptr || trip != current_trip) {
            // The pointer stays valid while the map grows, since std::unordered_map does not move
            // its elements on a rehash. Scattered rows of one trip still end up together, because
            // the lookup finds the existing vector again.
            current = &trips[trip];
            current_trip = trip;
        }
        current->push_back(st);
    }
    return trips;
}

}  // namespace

std::string gtfs_path(const std::string& dir, const std::string& name) {
    return dir + (!dir.empty() && dir.back() == '/' ? "" : "/") + name;
}

bool read_csv_record(std::istream& in, std::vector<std::string>& fields) {
    fields.clear();
    std::streambuf* sb = in.rdbuf();
    using traits = std::char_traits<char>;
    const auto eof = traits::eof();
    // Peeking tells an exhausted stream, which gives false, from an empty line, which gives one
    // empty field.
    if (sb == nullptr || traits::eq_int_type(sb->sgetc(), eof)) {
        in.setstate(std::ios::eofbit);
        return false;
    }
    fields.emplace_back();
    bool quoted = false;
    for (;;) {
        const auto ch = sb->sbumpc();
        if (traits::eq_int_type(ch, eof)) {
            in.setstate(std::ios::eofbit);
            // A last record without a newline still counts, and so does one whose quote is still
            // open.
            return true;
        }
        const char c = traits::to_char_type(ch);
        if (quoted) {
            if (c != '"') {
                fields.back() += c;
            } else if (traits::eq_int_type(sb->sgetc(), traits::to_int_type('"'))) {
                fields.back() += '"';
                sb->sbumpc();
            } else {
                quoted = false;
            }
        } else if (c == ',') {
            fields.emplace_back();
        } else if (c == '\n') {
            return true;
        } else if (c == '"') {
            quoted = true;
        } else if (c != '\r') {
            fields.back() += c;
        }
    }
}

// For example, 25:10:05 gives 25 * 3600 + 10 * 60 + 5 = 90605. Minutes and seconds are not held
// below 60, and a space or sign makes the text fail.
bool parse_gtfs_time(const std::string& text, std::int64_t& seconds) {
    std::int64_t parts[3] = {0, 0, 0};
    int colons = 0;
    bool digit = false;
    for (char c : text) {
        if (c == ':') {
            if (++colons > 2) return false;
        } else if (c >= '0' && c <= '9') {
            std::int64_t& p = parts[colons];
            p = p * 10 + (c - '0');
            // Tested after each digit, so p is small enough for the next multiplication by ten
            // however long the text is.
            if (p > kMaxTimePart) return false;
            digit = true;
        } else {
            return false;
        }
    }
    if (!digit || colons != 2) return false;
    seconds = parts[0] * 3600 + parts[1] * 60 + parts[2];
    return true;
}

NetworkLoadResult load_gtfs_network(const GtfsConfig& config) {
    const GtfsTable stops = open_gtfs_table(gtfs_path(config.dir, "stops.txt"), true);
    const GtfsTable routes = open_gtfs_table(gtfs_path(config.dir, "routes.txt"), true);
    const GtfsTable trips = open_gtfs_table(gtfs_path(config.dir, "trips.txt"), true);
    const GtfsTable freqs = open_gtfs_table(gtfs_path(config.dir, "frequencies.txt"), false);
    Feed feed;
    read_stops(stops, feed);
    read_routes_trips_frequencies(routes, trips, freqs, feed);
    TextMap<std::vector<GtfsStopTime>> trip_rows = read_stop_times(gtfs_path(config.dir, "stop_times.txt"), feed);

    const double hours = config.window_hours > 0.0 ? config.window_hours : kDefaultWindowHours;
    // Vehicles per hour of a trip without frequencies. Over 18 hours, a 60-person bus adds 60 /
    // 18, about 3.3 persons per hour, to each of its hops.
    const double spread = 1.0 / hours;
    IdMap<std::uint64_t, EdgeSums> edges;
    for (auto& [trip, rows] : trip_rows) {
        // Hops join neighbouring rows, so the rows must be in travel order first. Rows with equal
        // stop_sequence keep their file order.
        std::stable_sort(rows.begin(), rows.end(), [](const GtfsStopTime& a, const GtfsStopTime& b) {
            return a.stop_sequence < b.stop_sequence;
        });
        std::int64_t type = 3;
        if (auto r = feed.trip_route.find(trip); r != feed.trip_route.end())
            if (auto ty = feed.route_type.find(r->second); ty != feed.route_type.end()) type = ty->second;
        const double persons = persons_per_vehicle(config.capacity_model, type);
        auto h = feed.mean_headway.find(trip);
        // A mean headway of 600 seconds is 6 vehicles per hour, so a 60-person bus adds 360
        // persons per hour.
        const double per_hour = h != feed.mean_headway.end() ? 3600.0 / h->second : spread;
        for (std::size_t i = 1; i < rows.size(); ++i) {
            const GtfsStopTime& prev = rows[i - 1];
            const GtfsStopTime& cur = rows[i];
            // Two calls in a row at one stop make no self-loop; the next hop starts from the later
            // call's departure.
            if (prev.stop == cur.stop) continue;
            EdgeSums& e = edges[edge_key(prev.stop, cur.stop)];
            e.capacity += persons * per_hour;
            // Capacity is already added at this point, so a hop with a missing or backward time
            // still counts there. A known departure also rules out an arrival of -1.
            if (prev.departure >= 0 && cur.arrival >= prev.departure) {
                e.seconds += static_cast<double>(cur.arrival - prev.departure);
                ++e.timed;
            }
        }
    }

    std::vector<LoadedArc> arcs;
    arcs.reserve(edges.size());
    for (const auto& [key, e] : edges) {
        // Untimed hops do not dilute the mean: hops of 100 and 160 seconds plus one untimed hop
        // give 130.
        const double weight = e.timed > 0 ? e.seconds / static_cast<double>(e.timed) : kUntimedEdgeSeconds;
        // The key holds the from stop in its upper 32 bits and the to stop in its lower 32, which
        // the narrowing cast keeps.
        arcs.push_back({static_cast<std::uint32_t>(key >> 32), static_cast<std::uint32_t>(key), weight, e.capacity});
    }
    // Must be read before coords is moved away below.
    const auto n = static_cast<std::uint32_t>(feed.coords.size());
    return assemble_network(n, arcs, std::move(feed.coords), true);
}

}  // namespace tarvik
