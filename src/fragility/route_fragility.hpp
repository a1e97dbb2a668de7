#pragma once
// The central question for one trip: for each edge of the shortest route, how long the trip
// becomes when that edge fails.
#include <cstdint>
#include <utility>
#include <vector>

#include "ch/contraction.hpp"
#include "ch/shortcut_index.hpp"
#include "core/graph.hpp"
#include "fragility/fragility_result.hpp"

namespace tarvik {

// Accepted for symmetry with the other analyses; nothing in it is read yet.
struct FragilityConfig {};

// Route from source to target through the hierarchy, then per route edge (u, v) the exact
// source -> target distance with the directed arc u -> v blocked (its reverse stays usable).
// Routes of five or more edges spread their edges over threads. invalid_argument
// "route_fragility: ..." for ids outside the hierarchy and for a graph or shortcut index that does
// not belong to it, before any work.
FragilityResult route_fragility(const ContractionResult& ch, const ShortcutIndex& shortcut_index,
                                const ArrayGraph& graph, std::uint32_t source, std::uint32_t target,
                                FragilityConfig config = {});

// route_fragility with both trees spanning all the graph reaches from the start, steered by no
// bounds: the answers the bounded trees must give up to the last bits of rounding (the summation
// order of a replacement depends on which subtree its search walks). Kept for checks.
FragilityResult route_fragility_whole_graph(const ContractionResult& ch, const ShortcutIndex& shortcut_index,
                                            const ArrayGraph& graph, std::uint32_t source, std::uint32_t target);

// The rounds route_fragility's trees grow in for this route (0 when the route has no edge), the
// last one spanning all the trees reach when the rounds before did not settle every edge. Kept for
// checks of what a route costs.
int route_fragility_rounds(const ContractionResult& ch, const ShortcutIndex& shortcut_index, const ArrayGraph& graph,
                           std::uint32_t source, std::uint32_t target);

// What one batch_fragility thread's trees and queries take per node of the graph at most (about
// 190 bytes measured on road networks, rounded up), and the most all threads' state may take
// together: a graph of n nodes runs on at most 1 GiB / (256 n) threads (118 on Andorra's 35,493
// nodes, 15 on Porto's 273,499), and on one above 2,097,152 nodes.
inline constexpr std::uint64_t kBatchThreadBytesPerNode = 256;
inline constexpr std::uint64_t kBatchStateBudget = std::uint64_t{1} << 30;

// One result per pair, in pair order; the pairs are spread over threads, the edges of one pair
// stay on one thread. Every pair is checked before any work ("batch_fragility: ...").
std::vector<FragilityResult> batch_fragility(const ContractionResult& ch, const ShortcutIndex& shortcut_index,
                                             const ArrayGraph& graph,
                                             const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs,
                                             FragilityConfig config = {});

// invalid_argument "<fn>: ..." unless the graph and shortcut index belong to the hierarchy.
void check_fragility_inputs(const char* fn, const ContractionResult& ch, const ShortcutIndex& shortcut_index,
                            const ArrayGraph& graph);

}  // namespace tarvik
