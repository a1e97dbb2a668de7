/*
 * Runs the simplification stages in a fixed order, each on the graph the one before it produced.
 * Since stages renumber nodes, a running list (current id to input id) and a running map (the
 * reverse) are updated after each one; protected nodes and levels, which are given by input id,
 * are translated through them. A stage is recorded before its graph becomes current, so that the
 * report can still read the sizes it started from.
 */
#include "structure/bridges.hpp"
#include "structure/simplification.hpp"

namespace tarvik {

namespace {

void record_stage(SimplificationResult& out, const char* name, const ArrayGraph& before,
                  const SimplificationResult& stage) {
    out.degradation.stages.push_back(
        {name, before.node_count(), stage.simplified_nodes, before.edge_count(), stage.simplified_edges});
}

// Input ids that an earlier stage removed have no entry in the map and are left out.
NodeSet map_protected(const NodeSet& input_ids, const std::unordered_map<std::uint32_t, std::uint32_t>& running_map) {
    NodeSet mapped;
    for (std::uint32_t u : input_ids)
        if (auto it = running_map.find(u); it != running_map.end()) mapped.insert(it->second);
    return mapped;
}

}  // namespace

SimplificationResult simplify_stages(const ArrayGraph& graph, const std::vector<std::uint32_t>* input_levels,
                                     const SimplificationConfig& config) {
    SimplificationResult out;
    out.original_nodes = graph.node_count();
    out.original_edges = graph.edge_count();

    NodeSet protected_ids;
    // Bridges are taken from the whole input, before the filter, so a pair that becomes a bridge
    // only through filtering is not protected.
    if (config.preserve_bridges)
        for (const auto& [u, v] : find_bridges(graph).bridges) {
            protected_ids.insert(u);
            protected_ids.insert(v);
        }

    const std::uint32_t n = graph.node_count();
    std::vector<std::uint32_t> running_list(n);
    std::unordered_map<std::uint32_t, std::uint32_t> running_map;
    running_map.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        running_list[i] = i;
        running_map.emplace(i, i);
    }
    std::shared_ptr<ArrayGraph> current;  // null until a stage has produced a graph
    auto current_graph = [&]() -> const ArrayGraph& { return current ? *current : graph; };

    if (config.edge_filter) {
        SimplificationResult stage = filter_edges(current_graph(), config.edge_filter);
        record_stage(out, "edge_category_filter", current_graph(), stage);
        // running_list goes in twice: by value as the old mapping and by reference as the one to
        // overwrite. The copy keeps the old entries readable meanwhile.
        compose_stage_mapping(running_list, stage, running_list, running_map);
        current = stage.graph;
    }

    EdgeGeometry geometry;
    bool have_geometry = false;
    if (config.contract_degree2) {
        const NodeSet prot = config.preserve_bridges ? map_protected(protected_ids, running_map) : NodeSet{};
        SimplificationResult stage = contract_degree2(current_graph(), prot, NodeSet{}, config.emit_geometry);
        if (config.emit_geometry) geometry = std::move(stage.edge_geometry);
        record_stage(out, "degree2_contraction", current_graph(), stage);
        compose_stage_mapping(running_list, stage, running_list, running_map);
        current = stage.graph;
        have_geometry = config.emit_geometry;
    }

    if (input_levels && config.ch_level_keep_fraction < 1.0) {
        // Contraction polylines describe edges that pruning removes or keeps piecemeal.
        geometry = EdgeGeometry{};
        have_geometry = false;
        const ArrayGraph& cur = current_graph();
        // Levels are looked up by input id and stored by current id: if running_list is {4, 9},
        // levels becomes entries 4 and 9 of the input's levels.
        std::vector<std::uint32_t> levels(cur.node_count(), 0);
        for (std::uint32_t i = 0; i < cur.node_count(); ++i)
            if (running_list[i] < input_levels->size()) levels[i] = (*input_levels)[running_list[i]];
        const NodeSet prot = config.preserve_bridges ? map_protected(protected_ids, running_map) : NodeSet{};
        SimplificationResult stage = prune_by_levels(cur, levels, config.ch_level_keep_fraction, prot);
        record_stage(out, "ch_level_pruning", cur, stage);
        compose_stage_mapping(running_list, stage, running_list, running_map);
        // This assignment may free the graph that cur refers to, so cur must not be used after it.
        current = stage.graph;
    }

    // Never hand back the caller's graph object itself.
    out.graph = current ? current : std::make_shared<ArrayGraph>(graph);
    out.new_to_original = std::move(running_list);
    out.original_to_new = std::move(running_map);
    out.simplified_nodes = out.graph->node_count();
    out.simplified_edges = out.graph->edge_count();
    // Geometry needs one polyline per edge. contract_degree2 writes no offsets when the input has
    // no coordinates, and then nothing is attached.
    if (have_geometry && geometry.edge_count() == out.simplified_edges && !geometry.offsets.empty())
        out.edge_geometry = std::move(geometry);
    return out;
}

}  // namespace tarvik
