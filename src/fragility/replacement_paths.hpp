#pragma once
// Replacement distances of every edge of one shortest route from two shortest-path trees and one
// pass over the arcs, without a hierarchy and without one blocked search per route edge.
#include <cstdint>
#include <vector>

#include "core/graph.hpp"
#include "fragility/fragility_result.hpp"

namespace tarvik {

struct BernsteinConfig {
    // First threshold epsilon * D (D the route's length); each later one grows by (1 + epsilon).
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

// The same offers credited to coarser ranges: each range is widened outward to the surrounding
// geometric breakpoints of the route, so an entry is never above the exact value (and can be
// below it); edges that offers may miss take the smaller of their offer and their measured
// distance, as in hershberger_suri. invalid_argument "bernstein_approx: ..." as hershberger_suri, and "bernstein_approx:
// epsilon must be positive" for an epsilon that is not positive, NaN, or too small to grow a
// threshold (1 + epsilon == 1).
FragilityResult bernstein_approx(const ArrayGraph& graph, std::uint32_t source, std::uint32_t target,
                                 BernsteinConfig config = {});

// Breakpoint positions of a route whose cumulative lengths are `prefix` (prefix[0] = 0, one entry
// per route node): 0, then per threshold T the last position whose prefix is not above T when it
// is new and inside the route, then the route's edge count. Epsilon is taken as checked.
std::vector<std::uint64_t> bernstein_breakpoints(const std::vector<double>& prefix, double epsilon);

}  // namespace tarvik
