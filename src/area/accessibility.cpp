/*
 * Scores how well the entry points of a cut-out area reach one another. Entry points are gathered
 * first, by looking up each area node's out-edges in the full graph. The number of area nodes then
 * picks one of two scores: small areas compute routes between entry points and turn their
 * fragility ratios into the score, while larger ones test a few shuffled pairs with plain distance
 * queries. Both work on the full graph's ids, so a route may leave the area and come back.
 */
#include "area/accessibility.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "ch/contraction.hpp"
#include "ch/query.hpp"
#include "ch/shortcut_index.hpp"
#include "core/random.hpp"
#include "fragility/route_fragility.hpp"

namespace tarvik {

namespace {

constexpr std::size_t LARGE_AREA_ENTRY_POINTS = 10;
constexpr std::uint64_t LARGE_AREA_PAIRS = 5;
// The large-area pick must not move with the caller's seed: equal areas score equally.
constexpr std::uint64_t LARGE_AREA_SEED = 42;

// Mean of the finite largest ratios of the routes; A = 1 / (mean + 1), 0 when none is finite.
double score_routes(const std::vector<FragilityResult>& routes) {
    // Two routes with largest ratios 1.5 and 2.5 have mean 2, so the score is 1 / 3.
    double sum = 0.0;
    std::size_t kept = 0;
    for (const FragilityResult& r : routes) {
        // A NaN ratio never replaces the running maximum, because std::max compares with
        // less-than; a route with only NaN ratios stays at minus infinity and is skipped below.
        double largest = -INF_DISTANCE;
        for (const EdgeFragility& e : r.edge_fragilities) largest = std::max(largest, e.fragility_ratio);
        if (r.edge_fragilities.empty() || !std::isfinite(largest)) continue;
        sum += largest;
        ++kept;
    }
    return kept == 0 ? 0.0 : 1.0 / (sum / static_cast<double>(kept) + 1.0);
}

}  // namespace

std::vector<std::uint32_t> outside_targets_of(const ArrayGraph& graph, std::uint32_t original,
                                              const SubgraphResult& inside) {
    std::vector<std::uint32_t> out;
    // The keys of `inside` are full-graph ids, so heads can be looked up without translation.
    for (std::uint32_t head : graph.outgoing_targets(original))
        if (inside.original_to_new.find(head) == inside.original_to_new.end()) out.push_back(head);
    return out;
}

AccessibilityResult analyze_accessibility(const ArrayGraph& graph, const ContractionResult& ch,
                                          const ShortcutIndex& shortcut_index, const SubgraphResult& subgraph) {
    AccessibilityResult result;
    if (!subgraph.graph || subgraph.graph->node_count() == 0) return result;

    const std::uint32_t n = subgraph.graph->node_count();
    for (std::uint32_t i = 0; i < n && i < subgraph.new_to_original.size(); ++i) {
        const std::uint32_t o = subgraph.new_to_original[i];
        std::vector<std::uint32_t> outside = outside_targets_of(graph, o, subgraph);
        if (!outside.empty()) result.entry_points.push_back(EntryPoint{o, i, std::move(outside)});
    }
    const std::uint64_t f = result.entry_points.size();
    // With fewer than two entry points there is no pair to test: the score stays 0.0, but a single
    // entry point is still returned.
    if (f <= 1) return result;
    const std::uint64_t pairs = f * (f - 1) / 2;
    const auto& entries = result.entry_points;

    if (n <= ACCESSIBILITY_SMALL_AREA_NODES) {
        // Four entry points give 6 pairs and so at most 6 routes; from five on (10 pairs) the cap
        // decides.
        const std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(pairs, ACCESSIBILITY_SMALL_AREA_ROUTES));
        // Few connected pairs make this try every pair: up to f(f-1)/2 route computations.
        for (std::size_t a = 0; a < f && result.routes.size() < limit; ++a)
            for (std::size_t b = a + 1; b < f && result.routes.size() < limit; ++b) {
                FragilityResult r = route_fragility(ch, shortcut_index, graph, entries[a].original_node,
                                                    entries[b].original_node);
                // Unreachable pairs are not kept and do not count towards the limit, so they leave
                // the score unchanged.
                if (r.primary_distance <= MAX_FINITE_DISTANCE) result.routes.push_back(std::move(r));
            }
        result.accessibility = score_routes(result.routes);
        return result;
    }

    const CHQuery query(ch);
    rng::Engine gen(LARGE_AREA_SEED);
    std::vector<std::uint32_t> order(static_cast<std::size_t>(f));
    std::iota(order.begin(), order.end(), 0u);
    rng::shuffle(order, gen);
    const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(f, LARGE_AREA_ENTRY_POINTS));
    // From six entry points on, all five tests start at order[0] and end at order[1] to order[5];
    // with four, three start at order[0] and two at order[1].
    const std::uint64_t limit = std::min(pairs, LARGE_AREA_PAIRS);
    std::uint64_t tested = 0, reached = 0;
    for (std::size_t a = 0; a < m && tested < limit; ++a)
        for (std::size_t b = a + 1; b < m && tested < limit; ++b) {
            const double d = query.distance(entries[order[a]].original_node, entries[order[b]].original_node);
            ++tested;
            if (d <= MAX_FINITE_DISTANCE) ++reached;
        }
    // Here an unreachable pair does lower the score: 4 of 5 reached gives 0.8.
    if (tested > 0) result.accessibility = static_cast<double>(reached) / static_cast<double>(tested);
    return result;
}

}  // namespace tarvik
