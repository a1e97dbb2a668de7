/*
 * Finds where regions touch by comparing the region index at the two ends of each outgoing arc.
 * Both functions first check the assignment against the graph, because they index region_index
 * with arc heads without further tests. One collects nodes, the other groups arcs by unordered
 * region pair.
 */
#include "regions/borders.hpp"

namespace tarvik {

std::unordered_set<std::uint32_t> boundary_nodes(const ArrayGraph& graph, const RegionAssignment& assignment) {
    check_assignment_matches(graph, assignment, "boundary_nodes");
    const auto& idx = assignment.region_index;
    std::unordered_set<std::uint32_t> out;
    for (std::uint32_t u = 0; u < graph.node_count(); ++u) {
        const std::int32_t r = idx[u];
        if (r < 0) {
            out.insert(u);
            continue;
        }
        for (const std::uint32_t v : graph.outgoing_targets(u)) {
            // An unassigned head also differs from r, so an arc out of the assigned area makes u a
            // boundary node.
            if (idx[v] != r) {
                out.insert(u);
                out.insert(v);
                break;
            }
        }
    }
    return out;
}

BorderEdgeResult summarize_border_edges(const ArrayGraph& graph, const RegionAssignment& assignment) {
    check_assignment_matches(graph, assignment, "summarize_border_edges");
    const auto& idx = assignment.region_index;
    BorderEdgeResult out;
    for (std::uint32_t u = 0; u < graph.node_count(); ++u) {
        const std::int32_t e = idx[u];
        const auto targets = graph.outgoing_targets(u);
        const auto weights = graph.outgoing_weights(u);
        for (std::size_t i = 0; i < targets.size(); ++i) {
            const std::int32_t h = idx[targets[i]];
            // Arcs between two nodes with the same negative index stop here too, so they are not
            // in unassigned_edges.
            if (e == h) continue;
            if (e < 0 || h < 0) {
                ++out.unassigned_edges;
                continue;
            }
            const double w = weights[i];
            const RegionPair key = region_pair_key(e, h);
            // The first arc seeds minimum and maximum with its own weight. Arcs 3 to 1 of weight 5
            // and 1 to 3 of weight 2 share key (1, 3): count 2, total 7, minimum 2, maximum 5.
            auto [it, inserted] = out.summaries.try_emplace(key, BorderEdgeSummary{key, 1, w, w, w, 0.0});
            if (!inserted) {
                BorderEdgeSummary& s = it->second;
                ++s.edge_count;
                s.total_weight += w;
                if (w < s.min_weight) s.min_weight = w;
                if (w > s.max_weight) s.max_weight = w;
            }
        }
    }
    out.connected_pairs = static_cast<std::uint32_t>(out.summaries.size());
    for (const auto& [key, s] : out.summaries) out.total_border_edges += s.edge_count;
    return out;
}

}  // namespace tarvik
