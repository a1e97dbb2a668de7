#pragma once
// How fragile one route is: the route, and per route edge the distance left when it fails.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/graph.hpp"

namespace tarvik {

// Any distance above this counts as unreachable (no route, no replacement).
inline constexpr double MAX_FINITE_DISTANCE = std::numeric_limits<double>::max();

struct EdgeFragility {
    std::uint32_t source = INVALID_NODE;
    std::uint32_t target = INVALID_NODE;
    double replacement_distance = INF_DISTANCE;  // origin -> destination with this edge blocked
    // replacement / primary distance; 0.0 marks an entry never filled (sized first, filled later).
    double fragility_ratio = 0.0;
};

// Producers keep: no route -> INF distance and both lists empty (the default record); origin ==
// destination -> 0.0, [origin], no entries; k >= 2 path nodes -> k - 1 entries in route order.
// Not final: the filtered analysis extends it with its counters.
struct FragilityResult {
    double primary_distance = INF_DISTANCE;
    std::vector<std::uint32_t> primary_path;
    std::vector<EdgeFragility> edge_fragilities;

    // False for INF and NaN.
    bool valid() const { return primary_distance <= MAX_FINITE_DISTANCE; }
    // First entry with the largest ratio (NaN never wins); 0 below two entries.
    std::uint64_t bottleneck_index() const;
    // Entry at bottleneck_index(), or nullptr when there are no entries.
    const EdgeFragility* bottleneck() const;
};

// Ratio of a replacement over the primary distance; INF when there is no replacement. The primary
// distance is not tested: a zero-length route gives INF or NaN (0 / 0).
inline double fragility_ratio_of(double replacement, double primary) {
    if (!(replacement <= MAX_FINITE_DISTANCE)) return INF_DISTANCE;
    return replacement / primary;
}

}  // namespace tarvik
