#pragma once
// Alternative routes by the via-node method over a contraction hierarchy: a node reached by both
// upward searches (from the source, and into the target) offers the route source -> node ->
// target; it is kept when it is not much longer than the shortest route and shares little of it.
#include <cstdint>
#include <vector>

#include "ch/contraction.hpp"

namespace tarvik {

struct ViaPathConfig {
    double max_stretch = 1.25;  // longest accepted route / shortest distance; also bounds via nodes
    double max_sharing = 0.8;   // accepted only when the shared fraction is below this
    std::uint32_t max_alternatives = 3;
};

struct AlternateRouteResult {
    double distance = 0.0;            // source -> via node plus via node -> target
    std::vector<std::uint32_t> path;  // graph nodes from source to target
    double sharing = 0.0;             // fraction of the route's arcs that are arcs of the shortest route
    double stretch = 0.0;             // distance / shortest distance
};

// Routes in acceptance order: via nodes are tried by their combined upward-search distance
// (ties by node id). Empty for source == target (nothing is queried), an unreachable target, or
// no accepted via node. The joined route is not checked for repeated nodes. Ids outside the
// hierarchy raise std::out_of_range, equal ends too.
std::vector<AlternateRouteResult> find_alternative_routes(const ContractionResult& ch, std::uint32_t source,
                                                          std::uint32_t target, ViaPathConfig config = {});

}  // namespace tarvik
