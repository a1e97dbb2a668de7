/*
 * Feeds hand-made results to the GeoJSON and JSONL writers, so tests can check the exact output
 * without running an analysis. Plain tuples from Python are first built into result structs and,
 * for routes, an edgeless graph that only carries coordinates. Some hooks return the text and
 * others write to a path given by the caller.
 */
#include <nlohmann/json.hpp>

#include "area/location_fragility.hpp"
#include "export/geojson.hpp"
#include "export/jsonl.hpp"
#include "hook.hpp"

using namespace tarvik;

namespace {

using Entry = std::tuple<std::uint32_t, std::uint32_t, double, double>;

// Fills only the distance, path and edge entries; other members keep their defaults. Each entry is
// given in the order source, target, replacement distance, ratio.
FragilityResult make_result(double primary, const std::vector<std::uint32_t>& path, const std::vector<Entry>& entries) {
    FragilityResult r;
    r.primary_distance = primary;
    r.primary_path = path;
    for (const auto& [s, t, repl, ratio] : entries) r.edge_fragilities.push_back({s, t, repl, ratio});
    return r;
}

// A graph of `coords.size()` nodes (at least one) without edges, with those coordinates.
ArrayGraph coordinate_graph(std::uint32_t n, const std::vector<std::pair<double, double>>& coords) {
    std::vector<Coord> c;
    for (const auto& [lat, lon] : coords) c.push_back({lat, lon});
    // The n + 1 zero offsets give each node an empty arc range. The node count comes from n, not
    // from the list: write_route_geojson passes 1 with no coordinates, which gives offsets {0, 0}.
    return ArrayGraph(std::vector<std::uint32_t>(n + 1, 0), {}, {}, std::move(c));
}

}  // namespace

TARVIK_HOOK(export_writers) {
    // Route Feature text for a hand-made fragility result (primary None: no result given).
    m.def("route_geojson", [](std::uint32_t n, const std::vector<std::pair<double, double>>& coords,
                              const std::vector<std::uint32_t>& path, std::optional<double> primary,
                              const std::vector<Entry>& entries) {
        const ArrayGraph g = coordinate_graph(n, coords);
        // None reaches the writer as a null result, and the entries are then ignored. A primary
        // distance of 0 still counts as a given result.
        if (!primary) return path_to_geojson_text(g, path, nullptr);
        const FragilityResult r = make_result(*primary, path, entries);
        return path_to_geojson_text(g, path, &r);
    });
    // Location FeatureCollection text for a hand-filled result (only the exported members).
    m.def("location_geojson", [](double risk, double auc, double baseline, double coverage, double asymmetry,
                                 std::uint32_t reachable, std::uint32_t total, std::uint32_t removed, double lat,
                                 double lon) {
        // Starts from a default result, so members not set here keep their defaults.
        LocationFragilityResult r;
        r.isolation_risk = risk;
        r.auc_normalized = auc;
        r.baseline_isolation_risk = baseline;
        r.directional_coverage = coverage;
        r.directional_asymmetry = asymmetry;
        r.reachable_nodes = reachable;
        r.sp_edges_total = total;
        r.sp_edges_removed = removed;
        return location_fragility_to_geojson_text(r, Coord{lat, lon});
    });
    m.def("write_route_geojson", [](const std::vector<std::uint32_t>& path, const std::string& file) {
        write_geojson(path_to_geojson(coordinate_graph(1, {}), path, nullptr), file);
    });
    m.def("write_jsonl", [](const std::vector<std::tuple<double, std::vector<std::uint32_t>, std::vector<Entry>>>& rs,
                            const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs, const std::string& file) {
        // Results and pairs are handed over as separate lists without comparing their lengths
        // here, so a test can also pass lists that do not match.
        std::vector<FragilityResult> results;
        for (const auto& [primary, path, entries] : rs) results.push_back(make_result(primary, path, entries));
        write_fragility_jsonl(results, pairs, file);
    });
}
