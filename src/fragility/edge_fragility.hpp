#pragma once
// Every undirected edge of a graph rated at once: how much longer the trip between its two end
// nodes becomes without it (both directions gone), and how many nodes a bridge strands.
#include <cstdint>
#include <vector>

#include "ch/contraction.hpp"
#include "ch/shortcut_index.hpp"
#include "core/graph.hpp"

namespace tarvik {

struct EdgeFragilityConfig {
    bool compute_ratio = true;     // run the blocked queries (ratio and replacement)
    bool compute_stranded = true;  // copy the bridge cut sizes into stranded_count
};

// One entry per arc in CSR edge order; the arcs of one undirected edge share its values.
struct EdgeFragilityResult {
    std::vector<double> fragility_ratio;       // 1.0 where not computed; INF for bridges
    std::vector<double> replacement_distance;  // smaller -> larger end with the edge blocked both ways
    std::vector<std::uint32_t> stranded_count;  // smaller side of a bridge's cut; 0 otherwise
    std::vector<std::uint8_t> is_bridge;
};

// Two blocked queries per non-bridge undirected edge, always from the smaller to the larger id;
// more than eight undirected edges spread over threads. invalid_argument "edge_fragility: ..."
// for a graph or shortcut index that does not belong to the hierarchy, before any work.
EdgeFragilityResult edge_fragility(const ContractionResult& ch, const ShortcutIndex& shortcut_index,
                                   const ArrayGraph& graph, EdgeFragilityConfig config = {});

}  // namespace tarvik
