/*
 * Finds the shortest route, then gives each of its edges a replacement distance and ratio, running
 * a blocked query only where no screen decides. Inputs are checked before any search, and the
 * bridge set, level threshold and landmark verdict are prepared once ahead of the edge loop. Each
 * edge then passes the bridge test, the two heuristic screens and finally the query, in that
 * order.
 */
#include "fragility/filtered_fragility.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "ch/blocked_query.hpp"
#include "ch/query.hpp"
#include "fragility/route_fragility.hpp"
#include "structure/bridges.hpp"

namespace tarvik {

namespace {

constexpr const char* FN = "filtered_route_fragility";

// Level at the given fraction of the sorted levels. The fraction is clamped before it meets the
// integer conversion, so no caller value can make the cast undefined.
std::uint32_t level_threshold(const ContractionResult& ch, double percentile) {
    // Sorting needs a copy, because the hierarchy's levels are indexed by node.
    std::vector<std::uint32_t> levels = ch.level;
    std::sort(levels.begin(), levels.end());
    // Clamping does not remove a NaN, so the caller must reject it beforehand.
    const double p = std::clamp(percentile, 0.0, 1.0);
    const auto n = static_cast<double>(levels.size());
    // With 10 levels, 0.8 picks index 8, while 1.0 would give 10 and is capped at 9. The caller
    // asks only once a route of two or more nodes exists, so the size is not zero and the
    // subtraction cannot wrap.
    const auto k = std::min(static_cast<std::size_t>(n * p), levels.size() - 1);
    return levels[k];
}

}  // namespace

FilteredFragilityResult filtered_route_fragility(const ContractionResult& ch, const ShortcutIndex& shortcut_index,
                                                 const ArrayGraph& graph, const LandmarkData& landmarks,
                                                 std::uint32_t source, std::uint32_t target, FilterConfig config) {
    check_fragility_inputs(FN, ch, shortcut_index, graph);
    const std::uint32_t n = ch.num_nodes;
    for (const std::uint32_t node : {source, target})
        if (node >= n)
            throw std::invalid_argument(std::string(FN) + ": node " + std::to_string(node) +
                                        " out of range (graph has " + std::to_string(n) + " nodes)");
    for (std::uint32_t i = 0; i < landmarks.num_landmarks; ++i)
        if (landmarks.dist_from_landmark.at(i).size() != n || landmarks.dist_to_landmark.at(i).size() != n)
            throw std::invalid_argument(std::string(FN) + ": landmarks do not match graph");
    if (std::isnan(config.ch_level_percentile))
        throw std::invalid_argument(std::string(FN) + ": ch_level_percentile is NaN");

    FilteredFragilityResult r;
    RouteResult route = CHQuery(ch).route(source, target);
    // The negated comparison also catches NaN; the untouched record, with INF distance and empty
    // lists, means no route.
    if (!(route.distance <= MAX_FINITE_DISTANCE)) return r;
    r.primary_distance = route.distance;
    r.primary_path = std::move(route.path);
    if (r.primary_path.size() < 2) return r;  // origin == destination: 0.0 and [origin]

    // Both orders are stored because the route may cross a bridge in either direction.
    std::unordered_set<std::uint64_t> bridges;
    for (const auto& [a, b] : find_bridges(graph).bridges) {
        bridges.insert(edge_key(a, b));
        bridges.insert(edge_key(b, a));
    }
    const std::uint32_t threshold = config.use_ch_level_filter ? level_threshold(ch, config.ch_level_percentile) : 0;
    BlockedCHQuery bq(ch, shortcut_index, graph);

    // The landmark bound belongs to the route's ends, so its verdict is the same for every edge.
    bool landmark_screen = false;
    if (config.use_alt_filter && landmarks.num_landmarks > 0) {
        const double lb = landmarks.lower_bound(source, target);
        // A primary distance of 100 against a bound of 98 gives about 1.02, below the default
        // 1.05, so all non-bridge edges are screened; a bound of 90 gives 1.11 and screens none.
        // Testing lb > 0 first keeps the division away from zero.
        landmark_screen = lb > 0.0 && config.skip_ratio_threshold > r.primary_distance / lb;
    }

    r.edge_fragilities.reserve(r.primary_path.size() - 1);
    for (std::size_t i = 0; i + 1 < r.primary_path.size(); ++i) {
        const std::uint32_t u = r.primary_path[i], v = r.primary_path[i + 1];
        // Both values start at INF, which is already the answer for a bridge.
        EdgeFragility e{u, v, INF_DISTANCE, INF_DISTANCE};
        // Bridges must be tested first: the heuristic screens below would otherwise report 1.0 for
        // an edge that has no replacement.
        if (bridges.count(edge_key(u, v))) {
            ++r.edges_screened;
        } else if ((config.use_ch_level_filter && ch.level[u] >= threshold && ch.level[v] >= threshold) ||
                   landmark_screen) {
            e.replacement_distance = r.primary_distance;
            e.fragility_ratio = 1.0;
            ++r.edges_screened;
        } else {
            // Blocks only the direction the route travels and measures the whole trip from source
            // to target, not the trip between u and v.
            e.replacement_distance = bq.distance_blocking(source, target, {{u, v}});
            e.fragility_ratio = fragility_ratio_of(e.replacement_distance, r.primary_distance);
            ++r.edges_computed;
        }
        // Entries are added in route order, one per edge, so the two counters add up to the number
        // of entries.
        r.edge_fragilities.push_back(e);
    }
    return r;
}

}  // namespace tarvik
