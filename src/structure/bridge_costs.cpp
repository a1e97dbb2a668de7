/*
 * Fills costs in step with bridges: entry i is the hierarchy query's distance between the
 * endpoints of bridge i while that same pair is blocked.
 */
#include <stdexcept>

#include "ch/blocked_query.hpp"
#include "structure/bridges.hpp"

namespace tarvik {

void compute_bridge_costs(BridgeResult& result, const ArrayGraph& graph, const ContractionResult& ch,
                          const ShortcutIndex& shortcut_index) {
    // Check every pair before writing, so a rejected record is left as it was.
    for (const auto& [a, b] : result.bridges)
        if (a >= ch.num_nodes || b >= ch.num_nodes)
            throw std::invalid_argument("compute_bridge_costs: bridge (" + std::to_string(a) + ", " +
                                        std::to_string(b) + ") names a node outside the hierarchy");
    BlockedCHQuery query(ch, shortcut_index, graph);
    result.costs.resize(result.bridges.size(), 0.0);
    BlockedPairs blocked(1);
    for (std::size_t i = 0; i < result.bridges.size(); ++i) {
        const auto [a, b] = result.bridges[i];
        // The single slot is overwritten on each turn, so the previous bridge is no longer blocked
        // when this one is measured.
        blocked[0] = {a, b};
        result.costs[i] = query.distance_blocking(a, b, blocked);
    }
}

}  // namespace tarvik
