#pragma once
// Scenario comparison: the county index of an area with and without a set of closed edges, given
// as an explicit list or as the edges inside a hazard footprint.
#include <cstdint>
#include <utility>
#include <vector>

#include "area/county.hpp"
#include "core/geometry.hpp"
#include "core/graph.hpp"

namespace tarvik {

struct ScenarioConfig {
    CountyFragilityConfig baseline;  // options of both engine runs
    // Closed edges as full-graph node pairs; when empty, the edges inside `hazard_footprint` close.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> blocked_edges;
    Polygon hazard_footprint;
};

struct ScenarioResult {
    CountyFragilityResult baseline;
    CountyFragilityResult scenario;  // the same options with the closed edges as removed_edges
    double delta_composite = 0.0;    // scenario minus baseline composite
    double relative_change = 0.0;    // delta over a positive baseline composite, else 0
    std::uint32_t edges_blocked = 0;    // closed pairs, repeats counted
    std::uint32_t bridges_blocked = 0;  // closed pairs that are whole-graph bridges, halved (rounded down)
};

// Two engine runs, baseline first. Closed pairs are not checked: pairs that are no edge or leave the
// area change nothing in the scenario run but are still counted. invalid_argument
// "scenario_fragility: ..." for a hierarchy or shortcut index of another graph, before any work.
ScenarioResult scenario_fragility(const ArrayGraph& graph, const ContractionResult& ch,
                                  const ShortcutIndex& shortcut_index, const ScenarioConfig& config);

}  // namespace tarvik
