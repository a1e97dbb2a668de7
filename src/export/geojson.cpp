/*
 * Builds GeoJSON documents in memory from a route or a location analysis, and saves a finished
 * document to disk. The text variants serialise what the matching builders return, so both forms
 * carry the same content. Fragility figures enter a route's properties only when a result is
 * passed and its distance is finite; the edge they describe is picked by export_bottleneck, which
 * the JSON Lines export uses too.
 */
#include "export/geojson.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "area/location_fragility.hpp"
#include "core/io.hpp"
#include "core/write_file.hpp"

namespace tarvik {

namespace {

// Tests of the form x <= kMaxFinite fail for infinity and NaN alike, since a comparison with NaN
// is false.
constexpr double kMaxFinite = std::numeric_limits<double>::max();

}  // namespace

// The pointer leads into result.edge_fragilities, so it holds only while that vector lives
// unchanged. Ratios 2, 5, 5 give the second entry.
const EdgeFragility* export_bottleneck(const FragilityResult& result) {
    const auto& entries = result.edge_fragilities;
    if (entries.empty()) return nullptr;
    const EdgeFragility* best = &entries.front();
    for (const EdgeFragility& e : entries)
        if (e.fragility_ratio > best->fragility_ratio) best = &e;
    return best;
}

nlohmann::json path_to_geojson(const ArrayGraph& graph, const std::vector<std::uint32_t>& path,
                               const FragilityResult* fragility) {
    nlohmann::json positions = nlohmann::json::array();
    const std::uint32_t n = graph.node_count();
    for (std::uint32_t id : path)
        if (id < n && graph.has_coordinates() && id < graph.coords.size()) {
            const Coord c = graph.coords[id];
            // GeoJSON puts longitude before latitude.
            positions.push_back({c.lon, c.lat});
        }
    nlohmann::json properties = nlohmann::json::object();
    // Counts the skipped ids too: 5 ids of which 2 lack a coordinate give path_length 5 and 3
    // positions.
    properties["path_length"] = path.size();
    if (fragility != nullptr && fragility->primary_distance <= kMaxFinite) {
        properties["primary_distance"] = fragility->primary_distance;
        if (const EdgeFragility* b = export_bottleneck(*fragility)) {
            properties["bottleneck_source"] = b->source;
            properties["bottleneck_target"] = b->target;
            // A ratio that is not finite leaves its key out, while source and target stay.
            if (std::abs(b->fragility_ratio) <= kMaxFinite) properties["bottleneck_ratio"] = b->fragility_ratio;
        }
    }
    nlohmann::json geometry = {{"type", "LineString"}, {"coordinates", std::move(positions)}};
    return {{"type", "Feature"}, {"geometry", std::move(geometry)}, {"properties", std::move(properties)}};
}

nlohmann::json location_fragility_to_geojson(const LocationFragilityResult& result, Coord center) {
    // Doubles go in unchecked: a non-finite value is written as null.
    nlohmann::json properties = {
        {"type", "center"},
        {"isolation_risk", result.isolation_risk},
        {"auc_normalized", result.auc_normalized},
        {"baseline_isolation_risk", result.baseline_isolation_risk},
        {"directional_coverage", result.directional_coverage},
        {"directional_asymmetry", result.directional_asymmetry},
        {"reachable_nodes", result.reachable_nodes},
        {"sp_edges_total", result.sp_edges_total},
        {"sp_edges_removed", result.sp_edges_removed},
    };
    nlohmann::json geometry = {{"type", "Point"}, {"coordinates", {center.lon, center.lat}}};
    nlohmann::json feature = {{"type", "Feature"}, {"geometry", std::move(geometry)}, {"properties", std::move(properties)}};
    nlohmann::json features = nlohmann::json::array();
    features.push_back(std::move(feature));
    return {{"type", "FeatureCollection"}, {"features", std::move(features)}};
}

std::string location_fragility_to_geojson_text(const LocationFragilityResult& result, Coord center) {
    return location_fragility_to_geojson(result, center).dump();
}

std::string path_to_geojson_text(const ArrayGraph& graph, const std::vector<std::uint32_t>& path,
                                 const FragilityResult* fragility) {
    return path_to_geojson(graph, path, fragility).dump();
}

void write_geojson(const nlohmann::json& document, const std::string& path) {
    // Made before write_file is called, so a dump that throws, as on invalid UTF-8, leaves the
    // target untouched, and a body run a second time writes the same bytes.
    const std::string text = document.dump(2);
    io::write_file(path, [&](std::ostream& out) { out << text << '\n'; });
}

}  // namespace tarvik
