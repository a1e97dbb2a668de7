#pragma once
// How well the entry points of an area reach one another through the whole network.
#include <cstddef>
#include <vector>

#include "area/county.hpp"

namespace tarvik {

struct AccessibilityResult {
    std::vector<EntryPoint> entry_points;   // ascending subgraph index
    std::vector<FragilityResult> routes;    // small areas only, in the order computed
    double accessibility = 0.0;             // the score A in [0, 1]
};

// Areas of at most this many nodes score by route fragility between entry points; larger ones by
// the share of a few entry-point pairs that reach each other.
inline constexpr std::uint32_t ACCESSIBILITY_SMALL_AREA_NODES = 5000;
// Most routes a small area keeps.
inline constexpr std::size_t ACCESSIBILITY_SMALL_AREA_ROUTES = 10;

AccessibilityResult analyze_accessibility(const ArrayGraph& graph, const ContractionResult& ch,
                                          const ShortcutIndex& shortcut_index, const SubgraphResult& subgraph);

// Out-edge heads of full-graph node `original` that are not keys of `inside`, in CSR order.
std::vector<std::uint32_t> outside_targets_of(const ArrayGraph& graph, std::uint32_t original,
                                              const SubgraphResult& inside);

}  // namespace tarvik
