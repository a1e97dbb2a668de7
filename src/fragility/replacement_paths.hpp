#pragma once
// Replacement distances of every edge of one shortest route from two shortest-path trees and one
// pass over the arcs, without a hierarchy and without one blocked search per route edge.
#include <cstdint>
#include <vector>

#include "core/graph.hpp"
#include "fragility/fragility_result.hpp"

namespace tarvik {

struct BernsteinConfig {
    // Allowed relative excess over the exact replacement distance; must be positive.
    double epsilon = 0.1;
};

// Exact replacement distances. Every arc u -> v outside the source's shortest-path tree offers
// the walk source ~> u -> v ~> target (along the source tree, then the target tree) to the route
// edges between where that walk leaves the route and where it rejoins it; each edge keeps the
// shortest offer. On one-way arcs the best detour of an edge can pass a node whose tree paths
// both use that edge and is then no offer: such edges (none on two-way graphs) are measured by
// one search each without them. Serial. invalid_argument "hershberger_suri: ..." for a source or
// target outside the graph and for a negative arc met by either search.
FragilityResult hershberger_suri(const ArrayGraph& graph, std::uint32_t source, std::uint32_t target);

// Replacement distances within a factor (1 + epsilon) of the exact ones and never below them. An
// offer is credited only to the route edges its walk bypasses (any wider range would hold edges
// the walk itself uses and report less than the true replacement), so the entries are the exact
// ones of hershberger_suri. invalid_argument "bernstein_approx: ..." as hershberger_suri, and
// "bernstein_approx: epsilon must be positive" for an epsilon that is not positive, NaN, or too
// small to grow a threshold (1 + epsilon == 1).
FragilityResult bernstein_approx(const ArrayGraph& graph, std::uint32_t source, std::uint32_t target,
                                 BernsteinConfig config = {});

}  // namespace tarvik
