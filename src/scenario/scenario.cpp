/*
 * Measures how closing a set of edges changes a county's fragility. The closures come from an
 * explicit list or a hazard polygon, and the bridges among them are counted. The county analysis
 * then runs twice, with the caller's baseline options and with the closures as removed edges, and
 * the two composite indexes are compared.
 */
#include "scenario/scenario.hpp"

#include <unordered_set>

#include "fragility/route_fragility.hpp"
#include "scenario/hazard.hpp"
#include "structure/bridges.hpp"

namespace tarvik {

namespace {

constexpr const char* FN = "scenario_fragility";

using NodePairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

NodePairs closed_edges(const ArrayGraph& graph, const ScenarioConfig& config) {
    // An explicit list wins: the polygon is used only when blocked_edges is empty, and the two are
    // not merged.
    if (!config.blocked_edges.empty()) return config.blocked_edges;
    if (!config.hazard_footprint.vertices.empty()) return edges_in_polygon(graph, config.hazard_footprint, FN);
    return {};
}

// A closed bridge counts once only when both of its directions are closed, hence the halving.
std::uint32_t closed_bridges(const ArrayGraph& graph, const NodePairs& closed) {
    const BridgeResult bridges = find_bridges(graph);
    std::unordered_set<std::uint64_t> keys;
    keys.reserve(2 * bridges.bridges.size());
    for (const auto& [a, b] : bridges.bridges) {
        keys.insert(edge_key(a, b));
        keys.insert(edge_key(b, a));
    }
    std::uint32_t matches = 0;
    for (const auto& [u, v] : closed) matches += keys.count(edge_key(u, v)) ? 1u : 0u;
    return matches / 2;
}

}  // namespace

ScenarioResult scenario_fragility(const ArrayGraph& graph, const ContractionResult& ch,
                                  const ShortcutIndex& shortcut_index, const ScenarioConfig& config) {
    check_fragility_inputs(FN, ch, shortcut_index, graph);
    check_county_config(FN, config.baseline);
    ScenarioResult result;
    NodePairs closed = closed_edges(graph, config);
    // Taken before closed is moved from below. Entries count as listed, so an edge given in both
    // directions adds two.
    result.edges_blocked = static_cast<std::uint32_t>(closed.size());
    result.bridges_blocked = closed_bridges(graph, closed);

    result.baseline = county_fragility_index(graph, ch, shortcut_index, config.baseline);
    CountyFragilityConfig with_closures = config.baseline;
    with_closures.removed_edges = std::move(closed);  // replaces whatever the caller's options removed
    result.scenario = county_fragility_index(graph, ch, shortcut_index, with_closures);

    const double before = result.baseline.composite_index;
    result.delta_composite = result.scenario.composite_index - before;
    // Going from 0.40 to 0.50 gives a delta of 0.10 and a relative change of 0.25; a baseline of 0
    // leaves relative_change at its default.
    if (before > 0.0) result.relative_change = result.delta_composite / before;
    return result;
}

}  // namespace tarvik
