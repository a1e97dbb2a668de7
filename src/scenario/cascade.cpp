/*
 * Simulates overload spreading over the edges of a graph. Betweenness on the intact graph fixes
 * each edge's capacity once; after the triggers fail, each round recomputes the loads on a damaged
 * copy and fails the edges above their capacity. The failed flags are what one round hands to the
 * next, and they are never cleared, so a round either adds failures or ends the cascade. The
 * surviving edges are then joined into components for the summary, and cascade_vs_alpha repeats
 * the whole run for each tolerance.
 */
#include "scenario/cascade.hpp"

#include <algorithm>
#include <limits>

#include "core/disjoint_sets.hpp"

namespace tarvik {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

std::vector<double> loads(const ArrayGraph& graph, const BetweennessConfig& config) {
    return edge_betweenness(graph, config).edge_scores;
}

// Edge of largest initial load, lowest index among equal maxima; edge 0 when every load is 0.
std::uint32_t heaviest_edge(const std::vector<double>& load) {
    double best = -1.0;
    std::uint32_t index = 0;
    for (std::uint32_t i = 0; i < load.size(); ++i)
        if (load[i] > best) {
            best = load[i];
            index = i;
        }
    return index;
}

// First edge u -> v of u's row, or the edge count when there is none.
std::uint32_t first_edge(const ArrayGraph& graph, std::uint32_t u, std::uint32_t v) {
    const std::uint32_t m = graph.edge_count();
    // Guards the read of offsets[u + 1]. An out-of-range v needs no test, since it matches no
    // target and yields m.
    if (u >= graph.node_count()) return m;
    for (std::uint32_t e = graph.offsets[u]; e < graph.offsets[u + 1]; ++e)
        if (graph.targets[e] == v) return e;
    return m;
}

}  // namespace

CascadeFragilityResult cascade_fragility(const ArrayGraph& graph, const CascadeFragilityConfig& config) {
    CascadeFragilityResult result;
    const std::uint32_t n = graph.node_count();
    const std::uint32_t m = graph.edge_count();
    // Keeps the defaults, among them a largest component fraction of 1.0, and keeps the division
    // by m below away from zero.
    if (m == 0) return result;

    const std::vector<std::uint32_t> source = edge_sources(graph);

    const std::vector<double> initial = loads(graph, config.betweenness_config);
    std::vector<double> capacity(m);
    // With alpha 0.5 an edge of load 10 can carry 15. An edge of load 0 would get capacity 0 and
    // fail on the first path rerouted over it, so it gets infinity and can fail only as a trigger.
    for (std::uint32_t i = 0; i < m; ++i) capacity[i] = initial[i] > 0.0 ? initial[i] * (1.0 + config.alpha) : kInf;

    // Membership flags instead of a hash set: the same set, and failed_edges comes out in edge order.
    std::vector<std::uint8_t> failed(m, 0);
    std::uint32_t failed_count = 0;
    // Counts an edge once however often it is named, so failed_count stays equal to the number of
    // set flags.
    auto fail = [&](std::uint32_t e) {
        if (!failed[e]) {
            failed[e] = 1;
            ++failed_count;
        }
    };
    if (config.trigger_edges.empty()) {
        fail(heaviest_edge(initial));
    } else {
        for (const auto& [u, v] : config.trigger_edges) {
            const std::uint32_t e = first_edge(graph, u, v);
            // A pair without an edge is skipped. Of parallel edges only the first fails, even if
            // the pair is listed twice.
            if (e < m) fail(e);
        }
    }
    result.trigger_size = failed_count;

    for (std::uint32_t k = 0; k < config.max_iterations; ++k) {
        // A failed edge keeps its index but lies on no shortest path once its weight is infinite.
        std::vector<double> weights = graph.weights;
        for (std::uint32_t e = 0; e < m; ++e)
            if (failed[e]) weights[e] = kInf;
        // Offsets and targets are unchanged, so index e means the same edge in load, capacity and
        // failed.
        const ArrayGraph damaged(graph.offsets, graph.targets, std::move(weights), graph.coords);
        const std::vector<double> load = loads(damaged, config.betweenness_config);
        std::vector<std::uint32_t> overloaded;
        // Strictly greater: an edge loaded exactly to its capacity holds.
        for (std::uint32_t e = 0; e < m; ++e)
            if (!failed[e] && load[e] > capacity[e]) overloaded.push_back(e);
        if (overloaded.empty()) break;
        for (std::uint32_t e : overloaded) fail(e);
        // Set only after a failure, so the quiet round that ends the cascade is not counted. With
        // max_iterations 0 only the triggers fail.
        result.iterations = k + 1;
    }

    DisjointSets sets(n);
    for (std::uint32_t e = 0; e < m; ++e)
        if (!failed[e]) sets.unite(source[e], graph.targets[e]);
    std::uint32_t largest = 0;
    // Only a set's representative finds itself, so each component is measured once; a node without
    // surviving edges is a component of size 1. With 5 nodes and survivors 0 -> 1 and 1 -> 2 the
    // largest is 3, a fraction of 0.6.
    for (std::uint32_t u = 0; u < n; ++u)
        if (sets.find(u) == u) largest = std::max(largest, sets.size(u));
    result.largest_component_fraction = n == 0 ? 1.0 : static_cast<double>(largest) / n;

    result.cascade_size = failed_count;
    result.cascade_fraction = static_cast<double>(failed_count) / m;
    result.failed_edges.reserve(failed_count);
    for (std::uint32_t e = 0; e < m; ++e)
        if (failed[e]) result.failed_edges.emplace_back(source[e], graph.targets[e]);
    return result;
}

std::vector<CascadeAlphaPoint> cascade_vs_alpha(const ArrayGraph& graph, CascadeFragilityConfig config,
                                                const std::vector<double>& alphas) {
    std::vector<CascadeAlphaPoint> points;
    points.reserve(alphas.size());
    for (double a : alphas) {
        // The config is a by-value copy, so the caller's alpha stays as it was. Triggers and
        // betweenness options are the same for each point.
        config.alpha = a;
        const CascadeFragilityResult r = cascade_fragility(graph, config);
        points.push_back({a, r.cascade_fraction, r.iterations});
    }
    return points;
}

}  // namespace tarvik
