#pragma once
// Cascading overload in the manner of Motter and Lai: every edge carries its betweenness as load and
// can take (1 + alpha) times its initial load; trigger edges fail, loads are recomputed without the
// failed edges, overloaded edges fail in turn, until nothing more fails or the iteration limit.
// Topological only: loads come from shortest paths, not from flows.
#include <cstdint>
#include <utility>
#include <vector>

#include "core/graph.hpp"
#include "metrics/betweenness.hpp"

namespace tarvik {

struct CascadeFragilityConfig {
    double alpha = 0.2;  // tolerance: capacity = (1 + alpha) * initial load
    // Edges that fail first, as node pairs (the first CSR edge u -> v of each); empty = the edge of
    // largest initial load.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> trigger_edges;
    BetweennessConfig betweenness_config;  // options of every load computation
    std::uint32_t max_iterations = 50;
};

struct CascadeFragilityResult {
    std::uint32_t cascade_size = 0;            // failed CSR edges, triggers included
    double cascade_fraction = 0.0;             // cascade_size / edge count
    double largest_component_fraction = 1.0;   // of the surviving edges, direction ignored
    std::uint32_t iterations = 0;              // iterations in which an edge failed by overload
    std::uint32_t trigger_size = 0;            // distinct CSR edges that failed as triggers
    std::vector<std::pair<std::uint32_t, std::uint32_t>> failed_edges;  // one per failed CSR edge
};

struct CascadeAlphaPoint {
    double alpha = 0.0;
    double cascade_fraction = 0.0;
    std::uint32_t iterations = 0;
};

// Loads come from edge_betweenness, so a negative arc raises its "negative edge weight" error.
CascadeFragilityResult cascade_fragility(const ArrayGraph& graph, const CascadeFragilityConfig& config);

// One complete cascade per tolerance, in the order given (the config's own alpha is ignored).
std::vector<CascadeAlphaPoint> cascade_vs_alpha(const ArrayGraph& graph, CascadeFragilityConfig config,
                                                const std::vector<double>& alphas);

}  // namespace tarvik
