/*
 * Drives the graph simplification stages and the bridge cost computation from Python. Lists are
 * turned into the native sets, filters and records, one stage runs, and its result is flattened
 * into a dict holding the new graph, the node mappings, the counts and the edge geometry. Further
 * hooks build an edge geometry by hand and show what a failed cost computation leaves behind.
 */
#include <optional>

#include "hook.hpp"
#include "structure/simplification.hpp"

using namespace tarvik;

namespace {

// All the simplification stages report through this one layout, so tests can compare them key by
// key. The graph's arrays are copied out, and the dict stays valid after r is gone.
py::dict result_dict(const SimplificationResult& r) {
    py::dict d;
    d["offsets"] = r.graph->offsets;
    d["targets"] = r.graph->targets;
    d["weights"] = r.graph->weights;
    std::vector<std::pair<double, double>> coords;
    for (const auto& c : r.graph->coords) coords.emplace_back(c.lat, c.lon);
    d["coords"] = coords;
    d["new_to_original"] = r.new_to_original;
    d["original_to_new"] = r.original_to_new;
    d["counts"] = py::make_tuple(r.original_nodes, r.original_edges, r.simplified_nodes, r.simplified_edges);
    // Offsets and points are handed over flat, as stored, so a test sees the raw layout and not
    // polylines already split by edge.
    d["geometry_offsets"] = r.edge_geometry.offsets;
    std::vector<std::pair<double, double>> pts;
    for (const auto& c : r.edge_geometry.points) pts.emplace_back(c.lat, c.lon);
    d["geometry_points"] = pts;
    return d;
}

NodeSet to_set(const std::vector<std::uint32_t>& v) { return NodeSet(v.begin(), v.end()); }

}  // namespace

TARVIK_HOOK(simplification) {
    m.def("contract_degree2", [](const ArrayGraph& g, const std::vector<std::uint32_t>& protected_nodes,
                                 const std::vector<std::uint32_t>& keep_nodes, bool emit_geometry) {
        return result_dict(contract_degree2(g, to_set(protected_nodes), to_set(keep_nodes), emit_geometry));
    });
    m.def("arc_weight", [](const ArrayGraph& g, std::uint32_t u, std::uint32_t v) { return arc_weight(g, u, v); });
    m.def("filter_edges", [](const ArrayGraph& g, const std::vector<bool>& accept) {
        // An edge past the end of the list is rejected.
        return result_dict(filter_edges(g, EdgeFilter([accept](std::uint32_t e) { return e < accept.size() && accept[e]; })));
    });
    // The filter here holds no callable at all, which is a different input from a predicate that
    // accepts each edge.
    m.def("filter_edges_empty_predicate", [](const ArrayGraph& g) { return result_dict(filter_edges(g, EdgeFilter{})); });
    m.def("prune_by_levels", [](const ArrayGraph& g, const std::vector<std::uint32_t>& levels, double keep,
                                const std::vector<std::uint32_t>& protected_nodes) {
        return result_dict(prune_by_levels(g, levels, keep, to_set(protected_nodes)));
    });
    m.def("compose_stage_mapping", [](std::vector<std::uint32_t> previous, const std::vector<std::uint32_t>& stage_map) {
        // Only new_to_original is filled in; the rest of the stage, its graph included, keeps its
        // default state.
        SimplificationResult stage;
        stage.new_to_original = stage_map;
        // A separate copy, so writes to running cannot change previous while the call works; map
        // starts empty, and both are returned as the call leaves them.
        std::vector<std::uint32_t> running = previous;
        std::unordered_map<std::uint32_t, std::uint32_t> map;
        compose_stage_mapping(previous, stage, running, map);
        return py::make_tuple(running, map);
    });
}

TARVIK_HOOK(edge_geometry) {
    // Builds the registered EdgeGeometry class from plain lists (Python cannot construct one).
    m.def("make_edge_geometry", [](const std::vector<std::uint32_t>& offsets,
                                   const std::vector<std::pair<double, double>>& points) {
        // The lists are taken as given, without checking offsets against the number of points, so
        // a test can build irregular geometry too.
        EdgeGeometry g;
        g.offsets = offsets;
        for (auto [a, b] : points) g.points.push_back({a, b});
        return g;
    });
}

#include "ch/contraction.hpp"
#include "ch/shortcut_index.hpp"
#include "structure/bridges.hpp"

TARVIK_HOOK(bridge_costs) {
    // Costs of the given pairs (not necessarily bridges), or of the graph's own bridges when None.
    m.def("compute_bridge_costs", [](const ArrayGraph& g, const ContractionResult& ch, const ShortcutIndex& idx,
                                     std::optional<std::vector<std::pair<std::uint32_t, std::uint32_t>>> pairs) {
        // Given pairs start with three preset costs, however many pairs there are, so the returned
        // list shows whether the call replaced, extended or kept them. With one pair, a call that
        // only appended would return four costs.
        BridgeResult r = pairs ? BridgeResult{*pairs, {7.0, 7.0, 7.0}} : find_bridges(g);
        // Only std::invalid_argument becomes part of the result; other exceptions pass on to
        // Python.
        try {
            compute_bridge_costs(r, g, ch, idx);
        } catch (const std::invalid_argument& e) {
            // Report the record as the failed call left it.
            return py::make_tuple(r.bridges, r.costs, std::string(e.what()));
        }
        return py::make_tuple(r.bridges, r.costs, std::string());
    });
}
