/*
 * Reads the airports into nodes and lookup maps, then the routes into arcs between those nodes.
 * The order matters, because a route is resolved through airport_node and code_node and its length
 * comes from the airports' coordinates. Both loops split their lines into the same reused field
 * strings, and the arcs end in assemble_network.
 */
#include "loaders/openflights.hpp"

#include <optional>
#include <stdexcept>

#include "core/geometry.hpp"
#include "core/utf8.hpp"
#include "loaders/hash_maps.hpp"
#include "loaders/local_file.hpp"
#include "loaders/text_fields.hpp"
#include "loaders/text_lines.hpp"

namespace tarvik {

namespace {

// Fills `fields` (reusing its strings) and returns the number of fields of the line.
std::size_t split_into(std::string_view line, std::vector<std::string>& fields) {
    // Index of the field being filled. The vector never shrinks here, so strings of an earlier,
    // longer line may remain past the returned number, and callers must go by that number rather
    // than by fields.size().
    std::size_t count = 0;
    auto field = [&]() -> std::string& {
        if (fields.size() <= count) fields.emplace_back();
        return fields[count];
    };
    field().clear();
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c != '"') {
                field() += c;
            } else if (i + 1 < line.size() && line[i + 1] == '"') {
                field() += '"';
                ++i;
            } else {
                quoted = false;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            ++count;
            field().clear();
        } else if (c != '\r') {
            field() += c;
        }
    }
    return count + 1;
}

// A field of backslash and N counts as missing, just as an empty one does.
bool present(const std::string& field) { return !field.empty() && field != "\\N"; }

}  // namespace

std::vector<std::string> split_csv_line(std::string_view line) {
    std::vector<std::string> fields;
    fields.resize(split_into(line, fields));
    return fields;
}

NetworkLoadResult load_openflights_network(const std::string& airports_path, const std::string& routes_path,
                                           bool collapse_parallel, bool drop_codeshare,
                                           std::vector<std::string>* codes) {
    io::InputFile airports = open_local_file(airports_path);
    if (!airports.is_open())
        throw std::runtime_error("Cannot open OpenFlights airports file: " + utf8_for_message(airports_path));
    TextMap<std::uint32_t> airport_node;
    TextMap<std::uint32_t> code_node;  // the first airport to claim a code keeps it
    std::vector<Coord> coords;
    std::vector<std::string> node_codes;
    std::vector<std::string> f;
    std::string line;
    // Lines are cut before quotes are looked at, so a quoted field cannot span lines here, unlike
    // in read_csv_record.
    while (std::getline(airports, line)) {
        if (line.empty()) continue;
        // Eight fields are needed because the longitude is at index 7.
        if (split_into(line, f) < 8 || !present(f[0])) continue;
        Coord c;
        if (!parse_double_prefix(f[6], c.lat) || !parse_double_prefix(f[7], c.lon)) continue;
        const auto node = static_cast<std::uint32_t>(coords.size());
        // Done before anything is appended, so a repeated airport id adds no node, and coords and
        // node_codes stay equally long, both indexed by node.
        if (!airport_node.emplace(f[0], node).second) continue;
        coords.push_back(c);
        // Routes name airports by the code's bytes as written; the list handed out is text, so
        // bytes that are not UTF-8 become U+FFFD there.
        if (present(f[4])) code_node.emplace(f[4], node);
        node_codes.push_back(present(f[4]) ? valid_utf8(f[4]) : std::string());
    }
    // A read that failed ends the loop as the end of the file would: the airports so far are not all.
    if (airports.bad())
        throw std::runtime_error("Failed to read OpenFlights airports file: " + utf8_for_message(airports_path));
    airports.close();

    io::InputFile routes = open_local_file(routes_path);
    if (!routes.is_open())
        throw std::runtime_error("Cannot open OpenFlights routes file: " + utf8_for_message(routes_path));
    // The airport id decides when it is known; the code is tried only when the id is missing or
    // matches no airport.
    auto resolve = [&](const std::string& id, const std::string& code) -> std::optional<std::uint32_t> {
        if (present(id))
            if (auto it = airport_node.find(id); it != airport_node.end()) return it->second;
        if (present(code))
            if (auto it = code_node.find(code); it != code_node.end()) return it->second;
        return std::nullopt;
    };
    IdSet<std::uint64_t> seen;
    std::vector<LoadedArc> arcs;
    while (std::getline(routes, line)) {
        if (line.empty()) continue;
        const std::size_t count = split_into(line, f);
        if (count < 6) continue;
        // count is tested because f[6] may be left over from an earlier line when this one has
        // only six fields.
        if (drop_codeshare && count >= 7 && f[6] == "Y") continue;
        const auto from = resolve(f[3], f[2]);
        const auto to = resolve(f[5], f[4]);
        if (!from || !to || *from == *to) continue;
        // Without collapse_parallel the insertion is never reached, so seen stays empty and
        // parallel routes each keep their arc.
        if (collapse_parallel && !seen.insert(edge_key(*from, *to)).second) continue;
        arcs.push_back({*from, *to, haversine_meters(coords[*from], coords[*to]), 0.0});
    }
    if (routes.bad())
        throw std::runtime_error("Failed to read OpenFlights routes file: " + utf8_for_message(routes_path));
    routes.close();

    // Filled only after both files are read, so a failure to open or read either one leaves the
    // caller's list as it was.
    if (codes != nullptr) *codes = std::move(node_codes);
    const auto n = static_cast<std::uint32_t>(coords.size());
    return assemble_network(n, arcs, std::move(coords), false);
}

}  // namespace tarvik
