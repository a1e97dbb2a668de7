#pragma once
// Route fragility with cheap screens first (bridge, hierarchy level, landmark bound) and a
// blocked query only for the path edges no screen decides. The level and landmark screens are
// heuristics: a screened edge is reported with ratio 1.0 without being measured.
#include <cstdint>

#include "ch/contraction.hpp"
#include "ch/landmarks.hpp"
#include "ch/shortcut_index.hpp"
#include "core/graph.hpp"
#include "fragility/fragility_result.hpp"

namespace tarvik {

struct FilterConfig {
    double ch_level_percentile = 0.8;   // fraction of the node count locating the level threshold
    double skip_ratio_threshold = 1.05;  // landmark screen when primary / lower bound is below this
    bool use_ch_level_filter = true;
    bool use_alt_filter = true;
};

struct FilteredFragilityResult : FragilityResult {
    std::uint32_t edges_screened = 0;  // decided by a screen, no blocked query
    std::uint32_t edges_computed = 0;  // given a blocked query
};

// Serial. invalid_argument "filtered_route_fragility: ..." for ids outside the graph, a graph,
// shortcut index or landmark table that does not belong to the hierarchy, and a NaN percentile
// (others are clamped to [0, 1]). An origin equal to its destination gives distance 0.0, the
// one-node path and no entries.
FilteredFragilityResult filtered_route_fragility(const ContractionResult& ch, const ShortcutIndex& shortcut_index,
                                                 const ArrayGraph& graph, const LandmarkData& landmarks,
                                                 std::uint32_t source, std::uint32_t target, FilterConfig config = {});

}  // namespace tarvik
