#include "fragility/replacement_paths.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/dijkstra.hpp"

namespace tarvik {

namespace {

void check_node(const char* fn, const char* role, std::uint32_t node, std::uint32_t n) {
    if (node >= n)
        throw std::invalid_argument(std::string(fn) + ": " + role + " " + std::to_string(node) +
                                    " out of range (graph has " + std::to_string(n) + " nodes)");
}

// The shared search names itself in its errors; callers of this file see their own name instead.
// Ids are checked before, so the only error left is the negative arc.
DijkstraResult search(const char* fn, const ArrayGraph& graph, std::uint32_t root) {
    try {
        return dijkstra(graph, root);
    } catch (const std::invalid_argument& e) {
        const std::string what = e.what();
        const std::string::size_type colon = what.find(": ");
        throw std::invalid_argument(std::string(fn) + (colon == std::string::npos ? ": " + what : what.substr(colon)));
    }
}

// Per node, the route position of the first route node met on its tree path towards the root,
// INVALID_NODE for nodes the tree does not reach. The tree is walked breadth-first from the root
// with each node's children in ascending id order.
std::vector<std::uint32_t> route_anchor(const std::vector<std::uint32_t>& parent, std::uint32_t root,
                                        const std::vector<std::uint32_t>& position) {
    const std::size_t n = parent.size();
    std::vector<std::uint32_t> first(n + 1, 0);
    for (std::uint32_t p : parent)
        if (p != INVALID_NODE) ++first[static_cast<std::size_t>(p) + 1];
    for (std::size_t i = 1; i <= n; ++i) first[i] += first[i - 1];
    std::vector<std::uint32_t> children(first[n]);
    std::vector<std::uint32_t> fill(first.begin(), first.end() - 1);
    for (std::uint32_t x = 0; x < n; ++x)
        if (parent[x] != INVALID_NODE) children[fill[parent[x]]++] = x;

    std::vector<std::uint32_t> anchor(n, INVALID_NODE);
    std::vector<std::uint32_t> queue;
    queue.reserve(n);
    anchor[root] = position[root];
    queue.push_back(root);
    for (std::size_t head = 0; head < queue.size(); ++head) {
        const std::uint32_t p = queue[head];
        for (std::uint32_t i = first[p]; i < first[p + 1]; ++i) {
            const std::uint32_t x = children[i];
            anchor[x] = position[x] != INVALID_NODE ? position[x] : anchor[p];
            queue.push_back(x);
        }
    }
    return anchor;
}

// Route edges whose best offer may miss the best detour. An offer leaves the route at the
// departure index of its tail and rejoins at the rejoin index of its head, so a best detour is
// always an offer unless it passes a node z whose own tree paths both run over the failed edge k:
// rejoin(z) <= k < departure(z). Two-way graphs have no such node; one-way streets do. Such a
// detour is at least d_s(z) + d_t(z) long, so edge k needs a search of its own only when that is
// below what the offers give it.
std::vector<std::uint8_t> uncovered_edges(const std::vector<std::uint32_t>& departure,
                                          const std::vector<std::uint32_t>& rejoin, const std::vector<double>& ds,
                                          const std::vector<double>& dt, const std::vector<double>& best) {
    struct Span {
        double through;  // d_s(z) + d_t(z)
        std::uint32_t from, to;
    };
    std::vector<Span> spans;
    for (std::size_t z = 0; z < departure.size(); ++z)
        if (departure[z] != INVALID_NODE && rejoin[z] != INVALID_NODE && rejoin[z] < departure[z])
            spans.push_back({ds[z] + dt[z], rejoin[z], departure[z]});
    const auto edges = static_cast<std::uint32_t>(best.size());
    std::vector<std::uint8_t> out(edges, 0);
    if (spans.empty()) return out;
    // Shortest spans first: each edge takes the first span that covers it, found by skipping
    // already decided edges through a next-undecided chain.
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.through < b.through; });
    std::vector<std::uint32_t> next(static_cast<std::size_t>(edges) + 1);
    for (std::uint32_t k = 0; k <= edges; ++k) next[k] = k;
    auto find = [&](std::uint32_t k) {
        std::uint32_t root = k;
        while (next[root] != root) root = next[root];
        while (next[k] != root) k = std::exchange(next[k], root);
        return root;
    };
    for (const Span& sp : spans)
        for (std::uint32_t k = find(sp.from); k < sp.to; k = find(k + 1)) {
            out[k] = sp.through < best[k];
            next[k] = k + 1;
        }
    return out;
}

// Shortest source -> target distance with every arc of route edge k failed, for each flagged k.
// The searches run on reduced costs w + d_t(v) - d_t(u), d_t the distance to the target: removing
// arcs only lengthens distances, so d_t stays a consistent lower bound and a search settles only
// the nodes whose detour could still beat the one it finds, not the whole ball around the source.
// The failed arcs weigh +infinity (never relaxed) during their search.
template <class Take>
void measure_uncovered(const ArrayGraph& graph, const std::vector<double>& to_target,
                       const std::vector<std::uint32_t>& path, const std::vector<std::uint8_t>& uncovered,
                       Take&& take) {
    if (std::find(uncovered.begin(), uncovered.end(), 1) == uncovered.end()) return;
    ArrayGraph reduced(graph.offsets, graph.targets, graph.weights, {});
    for (std::uint32_t u = 0; u < reduced.node_count(); ++u)
        for (std::uint32_t i = reduced.offsets[u]; i < reduced.offsets[u + 1]; ++i) {
            // Heads that cannot reach the target give +inf (or NaN, never relaxed either); rounding
            // can leave a tight arc a hair below zero, which the search would refuse as negative.
            double w = (reduced.weights[i] + to_target[reduced.targets[i]]) - to_target[u];
            if (w < 0.0) w = 0.0;
            reduced.weights[i] = w;
        }
    const std::uint32_t source = path.front(), target = path.back();
    for (std::uint32_t k = 0; k < uncovered.size(); ++k) {
        if (!uncovered[k]) continue;
        const std::uint32_t u = path[k], v = path[k + 1];
        std::vector<std::pair<std::uint32_t, double>> kept;
        for (std::uint32_t i = reduced.offsets[u]; i < reduced.offsets[u + 1]; ++i)
            if (reduced.targets[i] == v) {
                kept.emplace_back(i, reduced.weights[i]);
                reduced.weights[i] = INF_DISTANCE;
            }
        take(k, dijkstra_pair(reduced, source, target) + to_target[source]);
        for (const auto& [i, w] : kept) reduced.weights[i] = w;
    }
}

// Offers each walk to the route edges it bypasses and nothing else: every route edge outside
// [departure(u), rejoin(v)) lies on the walk itself, so crediting the walk there would report a
// detour that still uses the failed edge. Then measures the edges offers may miss.
void fill_replacements(const char* fn, const ArrayGraph& graph, const DijkstraResult& from_source,
                       std::uint32_t target, FragilityResult& r) {
    const std::uint32_t n = graph.node_count();
    const std::vector<std::uint32_t>& path = r.primary_path;
    const auto edges = static_cast<std::uint32_t>(path.size() - 1);
    const DijkstraResult to_target = search(fn, graph.reversed(), target);

    std::vector<std::uint32_t> position(n, INVALID_NODE);
    for (std::uint32_t i = 0; i < path.size(); ++i) position[path[i]] = i;
    const std::vector<std::uint32_t> departure = route_anchor(from_source.predecessors, path.front(), position);
    const std::vector<std::uint32_t> rejoin = route_anchor(to_target.predecessors, target, position);

    const std::vector<double>& ds = from_source.distances;
    const std::vector<double>& dt = to_target.distances;
    const std::vector<std::uint32_t>& pred = from_source.predecessors;
    std::vector<double> best(edges, INF_DISTANCE);
    for (std::uint32_t u = 0; u < n; ++u) {
        if (!(ds[u] <= MAX_FINITE_DISTANCE)) continue;
        const std::uint32_t a = departure[u];
        for (std::uint32_t i = graph.offsets[u]; i < graph.offsets[u + 1]; ++i) {
            const std::uint32_t v = graph.targets[i];
            // The tree-arc test by key: (u, v) is a tree arc exactly when u is v's tree parent, and
            // then every arc parallel to it is skipped too.
            if (pred[v] == u) continue;
            if (!(dt[v] <= MAX_FINITE_DISTANCE) || rejoin[v] == INVALID_NODE) continue;
            const std::uint32_t b = rejoin[v];
            if (!(a < b)) continue;
            const double value = (ds[u] + graph.weights[i]) + dt[v];
            for (std::uint32_t k = a; k < b && k < edges; ++k)
                if (best[k] > value) best[k] = value;
        }
    }

    measure_uncovered(graph, dt, path, uncovered_edges(departure, rejoin, ds, dt, best),
                      [&](std::uint32_t k, double exact) { best[k] = exact; });

    r.edge_fragilities.resize(edges);
    for (std::uint32_t j = 0; j < edges; ++j) {
        EdgeFragility& e = r.edge_fragilities[j];
        e.source = path[j];
        e.target = path[j + 1];
        e.replacement_distance = best[j];
        e.fragility_ratio = fragility_ratio_of(best[j], r.primary_distance);
    }
}

// Checks both ids, runs the search from the source and sets the route. True when the route has
// edges left to measure.
bool start_route(const char* fn, const ArrayGraph& graph, std::uint32_t source, std::uint32_t target,
                 DijkstraResult& from_source, FragilityResult& r) {
    check_node(fn, "source", source, graph.node_count());
    check_node(fn, "target", target, graph.node_count());
    from_source = search(fn, graph, source);
    r.primary_distance = from_source.distances[target];
    if (!r.valid()) return false;
    r.primary_path = reconstruct_path(from_source, source, target);
    return r.primary_path.size() >= 2;
}

// Checks both ids, then fills every replacement distance of the route.
FragilityResult replacements(const char* fn, const ArrayGraph& graph, std::uint32_t source, std::uint32_t target) {
    FragilityResult r;
    DijkstraResult from_source;
    if (start_route(fn, graph, source, target, from_source, r)) fill_replacements(fn, graph, from_source, target, r);
    return r;
}

}  // namespace

FragilityResult hershberger_suri(const ArrayGraph& graph, std::uint32_t source, std::uint32_t target) {
    return replacements("hershberger_suri", graph, source, target);
}

FragilityResult bernstein_approx(const ArrayGraph& graph, std::uint32_t source, std::uint32_t target,
                                 BernsteinConfig config) {
    if (!(config.epsilon > 0.0) || 1.0 + config.epsilon == 1.0)
        throw std::invalid_argument("bernstein_approx: epsilon must be positive");
    return replacements("bernstein_approx", graph, source, target);
}

}  // namespace tarvik
