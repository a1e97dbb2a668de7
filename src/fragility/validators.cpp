/*
 * Checks two ways of computing replacement distances against brute force. Both validators refuse
 * bad inputs first, then draw seeded random node pairs, take a route for each pair, and for each
 * edge of it compare the tested distance with a Dijkstra run on a copy of the graph lacking that
 * edge. The outcomes collect in one report, shared by all trials of a call. Each compared edge
 * costs a full graph copy and a search, which is why the number of trials is bounded.
 */
#include "fragility/validators.hpp"

#include <cmath>
#include <limits>
#include <random>

#include "ch/blocked_query.hpp"
#include "ch/query.hpp"
#include "core/count_bounds.hpp"
#include "core/dijkstra.hpp"
#include "fragility/fragility_result.hpp"
#include "fragility/route_fragility.hpp"

namespace tarvik {

namespace {


}  // namespace

void compare_distances(FragilityValidationReport& rep, double tested, double reference, double tolerance) {
    // Written as a negated <= so that NaN, which fails every comparison, counts as infinite: a NaN
    // result against a finite reference is then a mismatch instead of slipping through the
    // tolerance test.
    const bool ref_inf = !(reference <= MAX_FINITE_DISTANCE);
    const bool got_inf = !(tested <= MAX_FINITE_DISTANCE);
    bool mismatch;
    double error = 0.0;
    if (ref_inf || got_inf) {
        mismatch = ref_inf != got_inf;
    } else {
        // With tolerance 1e-6, 7.5 against 7.0 gives error 0.5 and a mismatch. The subtraction
        // stays in this branch because infinity minus infinity would be NaN.
        error = std::abs(tested - reference);
        mismatch = error > tolerance;
    }
    if (error > rep.max_absolute_error) rep.max_absolute_error = error;
    if (mismatch) {
        ++rep.mismatches;
        rep.passed = false;
    }
}

namespace {

// Runs `trial(s, t)` for each of the config's draws with s != t. Draws are plain engine outputs
// (the 32-bit Mersenne Twister is fully specified by the standard; no distribution is involved).
template <class Trial>
void for_each_trial(const ArrayGraph& graph, const FragilityValidationConfig& config, Trial&& trial) {
    const std::uint32_t n = graph.node_count();
    if (n == 0) return;  // no pair can be drawn
    std::mt19937 engine(static_cast<std::uint32_t>(config.seed & 0xFFFFFFFFu));
    for (std::uint32_t i = 0; i < config.sample_count; ++i) {
        // Both ends are drawn before they are compared, so a skipped pair still uses two engine
        // outputs and one of the sample_count draws. The same seed and node count therefore give
        // the same pairs, and pairs_tested can end below sample_count.
        const std::uint32_t s = static_cast<std::uint32_t>(engine()) % n;
        const std::uint32_t t = static_cast<std::uint32_t>(engine()) % n;
        if (s != t) trial(s, t);
    }
}

double reference_distance(const ArrayGraph& graph, std::uint32_t u, std::uint32_t v, std::uint32_t s,
                          std::uint32_t t) {
    const ArrayGraph copy = graph_without_edge(graph, u, v);
    return dijkstra_pair(copy, s, t);
}

}  // namespace

ArrayGraph graph_without_edge(const ArrayGraph& graph, std::uint32_t u, std::uint32_t v) {
    const std::uint32_t n = graph.node_count();
    std::vector<Edge> edges;
    edges.reserve(graph.edge_count());
    for (std::uint32_t x = 0; x < n; ++x)
        for (std::uint32_t e = graph.offsets[x]; e < graph.offsets[x + 1]; ++e) {
            const std::uint32_t y = graph.targets[e];
            // Matches on the end nodes, not on the arc index, since one remaining parallel arc
            // would keep the connection open and make the reference too short.
            if (x == u && y == v) continue;
            edges.push_back(Edge{x, y, graph.weights[e], 0.0, {}});
        }
    return ArrayGraph(n, std::move(edges));
}

FragilityValidationReport validate_fragility(const ContractionResult& ch, const ShortcutIndex& shortcut_index,
                                             const ArrayGraph& graph, FragilityValidationConfig config) {
    check_fragility_inputs("validate_fragility", ch, shortcut_index, graph);
    check_count_bound("validate_fragility", "sample_count", config.sample_count, kMaxValidationTrials);
    FragilityValidationReport rep;
    for_each_trial(graph, config, [&](std::uint32_t s, std::uint32_t t) {
        const FragilityResult r = route_fragility(ch, shortcut_index, graph, s, t);
        // Leaves only this trial; a report can thus pass with pairs_tested at 0, when nothing was
        // compared.
        if (!r.valid()) return;
        ++rep.pairs_tested;
        for (const EdgeFragility& e : r.edge_fragilities) {
            ++rep.edges_tested;
            compare_distances(rep, e.replacement_distance, reference_distance(graph, e.source, e.target, s, t),
                    config.tolerance);
        }
    });
    return rep;
}

FragilityValidationReport validate_shortcut_interaction(const ContractionResult& ch,
                                                        const ShortcutIndex& shortcut_index,
                                                        const ArrayGraph& graph, FragilityValidationConfig config) {
    check_fragility_inputs("validate_shortcut_interaction", ch, shortcut_index, graph);
    check_count_bound("validate_shortcut_interaction", "sample_count", config.sample_count, kMaxValidationTrials);
    FragilityValidationReport rep;
    BlockedCHQuery bq(ch, shortcut_index, graph);
    const CHQuery q(ch);
    for_each_trial(graph, config, [&](std::uint32_t s, std::uint32_t t) {
        const RouteResult route = q.route(s, t);
        if (!(route.distance <= MAX_FINITE_DISTANCE) || route.path.size() < 2) return;
        ++rep.pairs_tested;
        // Starts at 1 because each step pairs a node with its predecessor: a path of 4 nodes gives
        // 3 blocked edges.
        for (std::size_t i = 1; i < route.path.size(); ++i) {
            const std::uint32_t u = route.path[i - 1], v = route.path[i];
            ++rep.edges_tested;
            const double x = bq.distance_blocking(s, t, {{u, v}});
            compare_distances(rep, x, reference_distance(graph, u, v, s, t), config.tolerance);
        }
    });
    return rep;
}

}  // namespace tarvik
