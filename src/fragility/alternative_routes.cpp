/*
 * Finds alternatives to the shortest route by forcing the way through a third node. Two upward
 * searches over the hierarchy, from the source and from the target, give each node a cheap
 * estimate of the detour through it. Nodes within the stretch limit are tried in order of that
 * estimate: two exact queries build the real route, which must then pass the stretch, sharing and
 * duplicate tests. Accepted routes therefore come out in order of the estimate.
 */
#include "fragility/alternative_routes.hpp"

#include <algorithm>
#include <unordered_set>

#include "ch/query.hpp"
#include "core/dijkstra.hpp"
#include "fragility/fragility_result.hpp"

namespace tarvik {

namespace {

// Distances from `root` over one side of the hierarchy, unbounded: every node of the root's
// upward search space is settled. The arcs climb in level, so the search ends on any weights.
std::vector<double> upward_search(const std::vector<std::uint32_t>& offsets, const std::vector<std::uint32_t>& heads,
                                  const std::vector<double>& weights, std::uint32_t n, std::uint32_t root,
                                  FourHeap& heap) {
    std::vector<double> dist(n, INF_DISTANCE);
    heap.clear();
    dist[root] = 0.0;
    heap.push(root, 0.0);
    while (!heap.empty()) {
        const auto [x, k] = heap.pop();
        // A node pushed at 9 and again at 7 is expanded at 7; a copy popped later at 9 exceeds
        // dist and is skipped.
        if (k > dist[x]) continue;
        for (std::uint32_t i = offsets[x]; i < offsets[x + 1]; ++i) {
            const std::uint32_t y = heads[i];
            const double nd = k + weights[i];
            if (dist[y] > nd) {
                dist[y] = nd;
                heap.push(y, nd);
            }
        }
    }
    return dist;
}

// The sum comes from paths that only climb to the node from both ends, so it may exceed the exact
// distance through it. It serves to select and order; the exact queries decide.
struct ViaCandidate {
    std::uint32_t node;
    double sum;
};

}  // namespace

std::vector<AlternateRouteResult> find_alternative_routes(const ContractionResult& ch, std::uint32_t source,
                                                          std::uint32_t target, ViaPathConfig config) {
    const CHQuery query(ch);
    // Checked ahead of the early return for equal ends, which makes no query that would check them,
    // and named as the route query names them for distinct ends.
    query.check_node(source, "CHQuery.route");
    query.check_node(target, "CHQuery.route");
    std::vector<AlternateRouteResult> accepted;
    if (source == target) return accepted;
    const RouteResult shortest = query.route(source, target);
    // Negated so that NaN is turned away along with infinity.
    if (!(shortest.distance <= MAX_FINITE_DISTANCE)) return accepted;
    const double s_dist = shortest.distance;

    const std::uint32_t n = ch.num_nodes;
    FourHeap heap;
    const std::vector<double> fwd = upward_search(ch.up_offsets, ch.up_targets, ch.up_weights, n, source, heap);
    // The down side is climbed from the target, so bwd[v] is the cost of getting from v to the
    // target.
    const std::vector<double> bwd = upward_search(ch.down_offsets, ch.down_targets, ch.down_weights, n, target, heap);

    // Nodes of the shortest route are left out as via nodes, since going through one of them need
    // add no length.
    std::vector<std::uint8_t> on_route(n, 0);
    for (std::uint32_t v : shortest.path) on_route[v] = 1;
    std::unordered_set<std::uint64_t> route_arcs;
    for (std::size_t j = 1; j < shortest.path.size(); ++j)
        route_arcs.insert(edge_key(shortest.path[j - 1], shortest.path[j]));

    // With a shortest distance of 100 and max_stretch 1.25 the bound is 125: a sum of 125 stays,
    // 126 is dropped.
    const double bound = s_dist * config.max_stretch;
    std::vector<ViaCandidate> candidates;
    for (std::uint32_t v = 0; v < n; ++v) {
        if (!(fwd[v] <= MAX_FINITE_DISTANCE) || !(bwd[v] <= MAX_FINITE_DISTANCE)) continue;
        const double sum = fwd[v] + bwd[v];
        if (sum > bound || on_route[v]) continue;
        candidates.push_back({v, sum});
    }
    // Stable: equal sums are tried in ascending node id.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const ViaCandidate& a, const ViaCandidate& b) { return a.sum < b.sum; });

    for (const ViaCandidate& c : candidates) {
        if (accepted.size() >= config.max_alternatives) break;
        RouteResult to_via = query.route(source, c.node);
        if (!(to_via.distance <= MAX_FINITE_DISTANCE)) continue;
        const RouteResult from_via = query.route(c.node, target);
        if (!(from_via.distance <= MAX_FINITE_DISTANCE)) continue;

        AlternateRouteResult alt;
        alt.distance = to_via.distance + from_via.distance;
        alt.stretch = alt.distance / s_dist;
        if (alt.stretch > config.max_stretch) continue;
        alt.path = std::move(to_via.path);
        // The via node ends the first leg and begins the second, so its second copy is dropped: 1,
        // 4, 7 and 7, 9 join to 1, 4, 7, 9.
        alt.path.insert(alt.path.end(), from_via.path.begin() + 1, from_via.path.end());
        std::size_t shared = 0;
        for (std::size_t j = 1; j < alt.path.size(); ++j)
            shared += route_arcs.count(edge_key(alt.path[j - 1], alt.path[j]));
        // Share of the alternative's own edges, by count and not by length: 5 nodes make 4 edges,
        // and 1 on the shortest route gives 0.25. The max keeps the divisor at 1 or more.
        alt.sharing = static_cast<double>(shared) / static_cast<double>(std::max<std::size_t>(alt.path.size(), 2) - 1);
        // A sharing equal to the limit is refused too.
        if (!(alt.sharing < config.max_sharing)) continue;
        // Several via nodes along one detour can yield the same path, which is kept once.
        const bool repeated = std::any_of(accepted.begin(), accepted.end(),
                                          [&](const AlternateRouteResult& a) { return a.path == alt.path; });
        if (!repeated) accepted.push_back(std::move(alt));
    }
    return accepted;
}

}  // namespace tarvik
