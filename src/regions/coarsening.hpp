#pragma once
// One coarse node per region, joined where enough arcs cross between two regions.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/graph.hpp"
#include "regions/assignment.hpp"
#include "regions/borders.hpp"

namespace tarvik {

struct CoarseningConfig {
    std::uint32_t weight_source = 0;  // 1: the pair's alternate_weight when above 0; else min_weight
    bool compute_centroids = true;
    std::uint32_t min_border_edges = 1;
};

// Move-only; owns its graph (none when there were no regions).
struct CoarseningResult {
    std::unique_ptr<ArrayGraph> graph;
    std::vector<std::uint32_t> node_to_region;
    std::vector<std::string> region_labels;
    std::vector<std::string> region_ids;
    std::vector<std::uint32_t> node_counts;
    std::vector<std::uint32_t> internal_edge_counts;
};

// invalid_argument "coarsen_graph: ..." when the assignment does not match the graph, when
// region_node_counts is shorter than the region list, or when a border key names no region.
CoarseningResult coarsen_graph(const ArrayGraph& graph, const RegionAssignment& assignment,
                               const BorderEdgeResult& border_edges, const CoarseningConfig& config = {});

}  // namespace tarvik
