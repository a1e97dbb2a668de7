// The three removal strategies of progressive fragility.
#include <algorithm>
#include <cmath>
#include <exception>
#include <unordered_map>
#include <unordered_set>

#include "core/count_bounds.hpp"
#include "core/random.hpp"
#include "core/team_size.hpp"
#include "fragility/parallel.hpp"
#include "scenario/progressive.hpp"
#include "scenario/progressive_context.hpp"

namespace tarvik {

namespace {

using progressive::LocalCandidate;

constexpr const char* FN = "progressive_fragility";
// Below these sizes a parallel loop runs on the calling thread.
constexpr std::uint32_t PARALLEL_MIN_RUNS = 3;
constexpr std::int64_t PARALLEL_MIN_CANDIDATES = 9;
constexpr double DISCONNECTED_SCORE = 0.99;
constexpr std::uint64_t SAMPLE_SEED_OFFSET = 999999;  // pair sample apart from the run seeds
// Floor for the betweenness strategy's pair count: an od_sample_count of 5 or 0 becomes 20, so
// build_context gets a nonzero count and draws up to 100 times.
constexpr std::uint32_t GREEDY_MIN_PAIRS = 20;

// Direction matters: (1, 2) and (2, 1) give different keys. The cast must come before the shift,
// since shifting a 32-bit value by 32 is undefined.
std::uint64_t directed_key(std::uint32_t u, std::uint32_t v) {
    return (static_cast<std::uint64_t>(u) << 32) | v;
}

// k + 1 levels numbered 0 .. k, nothing removed, level 0 at the baseline score.
ProgressiveFragilityResult initial_curve(std::uint32_t k, double baseline) {
    ProgressiveFragilityResult r;
    r.curve.resize(static_cast<std::size_t>(k) + 1);
    for (std::uint32_t i = 0; i <= k; ++i) r.curve[i].k = i;
    r.curve[0].mean_composite = baseline;
    return r;
}

// At least one candidate is left standing at the deepest level: 10 candidates with k_max 20 give 9
// levels, a single one gives 0. The empty case goes first because size() - 1 would wrap.
std::uint32_t levels_for(const ProgressiveFragilityConfig& config, const Candidates& candidates) {
    if (candidates.empty()) return 0;
    return static_cast<std::uint32_t>(std::min<std::size_t>(config.k_max, candidates.size() - 1));
}

void summarise(KLevelResult& level, std::vector<double> values) {
    // Copied before the sort, so run_values stays in run order while the statistics below use
    // sorted values.
    level.run_values = values;
    const std::size_t n = values.size();
    if (n == 0) return;
    std::sort(values.begin(), values.end());
    double sum = 0.0;
    for (double v : values) sum += v;
    level.mean_composite = sum / static_cast<double>(n);
    // Sample deviation with n - 1 in the divisor, so a single run leaves std_composite at its
    // default.
    if (n > 1) {
        double sq = 0.0;
        for (double v : values) sq += (v - level.mean_composite) * (v - level.mean_composite);
        level.std_composite = std::sqrt(sq / static_cast<double>(n - 1));
    }
    // Percentiles are picked by truncated index, without interpolation: 10 runs read sorted
    // positions 2, 5, 7 and 9.
    level.p25 = values[25 * n / 100];
    level.p50 = values[n / 2];
    level.p75 = values[75 * n / 100];
    level.p90 = values[std::min(9 * n / 10, n - 1)];
    level.iqr = level.p75 - level.p25;
    const auto high = std::count_if(values.begin(), values.end(), [](double v) { return v >= DISCONNECTED_SCORE; });
    level.fraction_disconnected = static_cast<double>(high) / static_cast<double>(n);
}

}  // namespace

// Plays random removal orders over one shared pair sample and summarises each level across the
// runs. When there is no level to fill, no connected pair or fewer than two usable candidates, the
// curve comes back with only level 0 scored.
ProgressiveFragilityResult run_monte_carlo(const ArrayGraph&, const ContractionResult&, const ShortcutIndex&,
                                           const ProgressiveFragilityConfig& config, const Candidates& candidates,
                                           const SubgraphResult& subgraph, double baseline) {
    const std::uint32_t k = levels_for(config, candidates);
    ProgressiveFragilityResult r = initial_curve(k, baseline);
    if (k == 0) return r;

    const std::uint32_t nodes = subgraph.graph->node_count();
    const std::uint32_t od = config.base_config.od_sample_count;
    // Two tables are the least this strategy needs: the baseline rows in ctx and the working rows
    // of one run. Asked before build_context, which already allocates the first.
    progressive::check_tables_within_bound(FN, nodes, od, od, 2);
    // One pair sample serves all the runs, so their scores differ only through the order of
    // removal.
    const progressive::StrategyContext ctx =
        progressive::build_context(*subgraph.graph, od, config.base_seed + SAMPLE_SEED_OFFSET);
    if (ctx.samples.empty()) return r;

    std::vector<LocalCandidate> usable;
    usable.reserve(candidates.size());
    // Candidates carry original node ids while the context works in subgraph ids. A pair with an
    // end outside the area, or whose first s -> t arc is absent or of UNREACHABLE weight, is
    // dropped. k still counts all candidates, and replay_removals fills levels past the usable
    // ones with the deepest score.
    for (const auto& [s, t] : candidates) {
        const auto ia = subgraph.original_to_new.find(s), ib = subgraph.original_to_new.find(t);
        if (ia == subgraph.original_to_new.end() || ib == subgraph.original_to_new.end()) continue;
        const auto& arcs = ctx.adjacency.adj[ia->second];
        const auto arc = std::find_if(arcs.begin(), arcs.end(),
                                      [&](const progressive::LocalEdge& e) { return e.to == ib->second; });
        if (arc == arcs.end() || arc->weight == UNREACHABLE) continue;
        usable.push_back(LocalCandidate{ia->second, ib->second, arc->weight});
    }
    if (usable.size() < 2) return r;

    // One slot per run and level: the values come out in run order whatever the thread count.
    const std::uint32_t runs = config.monte_carlo_runs;
    std::vector<std::vector<double>> by_run(runs);
    const auto count = static_cast<std::int64_t>(runs);
    // Each run in flight holds a table as large as the undisturbed one: no more runs play at once
    // than the tables' bound leaves room for.
    const std::uint64_t tables = kMaxProgressiveTableBytes /
        progressive::table_bytes(nodes, static_cast<std::uint32_t>(ctx.sources.size()));
    // One table is taken by the baseline rows, hence the minus 1. With 1,000,000 nodes and 50
    // sources a table takes 400,000,000 bytes, so 5 fit in 2147483648 and at most 4 runs play at
    // once.
    const int threads = static_cast<int>(std::min<std::uint64_t>(max_team_threads(), tables - 1));
    RegionErrors errors;
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads) if (runs >= PARALLEL_MIN_RUNS && threads > 1)
    for (std::int64_t run = 0; run < count; ++run) {
        // An OpenMP loop cannot be left with break, so after a failure the remaining runs are
        // passed over one by one.
        if (errors.failed()) continue;
        try {
            // The engine is seeded from the run number and not from the thread, so a run shuffles
            // the same way under any schedule.
            rng::Engine gen(config.base_seed + static_cast<std::uint64_t>(run));
            // Each run shuffles its own copy; shuffling usable itself would race and make one
            // run's order depend on another's.
            std::vector<LocalCandidate> order = usable;
            rng::shuffle(order, gen);
            by_run[static_cast<std::size_t>(run)] = progressive::replay_removals(ctx, order, k);
        } catch (...) {
            // An exception must not leave the body of an OpenMP loop, so it is held here and
            // raised again after the loop.
            errors.record(static_cast<std::uint64_t>(run));
        }
    }
    // Must come before the scores are gathered: a failed or skipped run leaves its by_run slot
    // empty, and scores[level - 1] would read past its end.
    errors.rethrow_if_any();

    for (std::uint32_t level = 1; level <= k; ++level) {
        std::vector<double> values;
        values.reserve(runs);
        for (const auto& scores : by_run) values.push_back(scores[level - 1]);
        summarise(r.curve[level], std::move(values));
    }
    return r;
}

// Divides the state budget by the estimated bytes of one analysis, capped by the team size. An
// analysis of 30% of the budget allows 3 threads; one larger than the whole budget still gets 1.
// The inner max guards against dividing by zero.
int greedy_fragility_threads(const ArrayGraph& graph, const SubgraphResult& subgraph, std::uint32_t od_sample_count) {
    const std::uint64_t area_nodes = subgraph.graph ? subgraph.graph->node_count() : 0;
    const std::uint64_t area_edges = subgraph.graph ? subgraph.graph->edge_count() : 0;
    const std::uint64_t each = county_analysis_bytes(graph.node_count(), area_nodes, area_edges, od_sample_count);
    const std::uint64_t fit = std::max<std::uint64_t>(1, kGreedyStateBudget / std::max<std::uint64_t>(1, each));
    return static_cast<int>(std::min<std::uint64_t>(max_team_threads(), fit));
}

// At each level, every candidate not yet removed is analysed on top of the edges already removed,
// and the one with the highest composite index is removed for good. With 10 distinct candidates
// and 3 levels that makes 10 + 9 + 8 = 27 county analyses.
ProgressiveFragilityResult run_greedy_fragility(const ArrayGraph& graph, const ContractionResult& ch,
                                                const ShortcutIndex& shortcut_index,
                                                const ProgressiveFragilityConfig& config,
                                                const Candidates& candidates, const SubgraphResult& subgraph,
                                                double baseline) {
    const std::uint32_t k = levels_for(config, candidates);
    ProgressiveFragilityResult r = initial_curve(k, baseline);
    const bool fast = config.recompute_mode == RecomputeMode::FAST_APPROXIMATE;
    const auto n = static_cast<std::int64_t>(candidates.size());
    // Each thread runs one county analysis of the area at a time: no more threads start than the
    // budget for those analyses leaves room for, so memory does not grow with the machine.
    const int threads = greedy_fragility_threads(graph, subgraph, config.base_config.od_sample_count);

    Candidates removed;
    std::unordered_set<std::uint64_t> removed_keys;
    std::vector<double> scores;
    for (std::uint32_t level = 1; level <= k; ++level) {
        // -1 marks a candidate that was not analysed. The search below starts from -1 and needs a
        // strictly higher score, so an edge already removed cannot be picked again.
        scores.assign(candidates.size(), -1.0);
        RegionErrors errors;
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads) if (n >= PARALLEL_MIN_CANDIDATES && threads > 1)
        for (std::int64_t c = 0; c < n; ++c) {
            if (errors.failed()) continue;
            const auto& cand = candidates[static_cast<std::size_t>(c)];
            // removed and removed_keys change only between the parallel loops, so threads read
            // them here without a lock. A repeated entry of a removed pair is skipped too; the
            // opposite direction has its own key and stays in play.
            if (removed_keys.count(directed_key(cand.first, cand.second)) != 0) continue;
            try {
                CountyFragilityConfig options = config.base_config;
                // Replaces any removed_edges in the caller's base_config. Each iteration edits its
                // own copy of the options.
                options.removed_edges = removed;
                options.removed_edges.push_back(cand);
                // Only switches the flag on: in other modes a skip_spectral set by the caller
                // stays in force.
                if (fast) options.skip_spectral = true;
                scores[static_cast<std::size_t>(c)] =
                    county_fragility_index(graph, ch, shortcut_index, options).composite_index;
            } catch (...) {
                errors.record(static_cast<std::uint64_t>(c));
            }
        }
        errors.rethrow_if_any();

        // First strict maximum in candidate order, so ties go the same way on any thread count.
        double best = -1.0;
        std::size_t choice = candidates.size();
        for (std::size_t j = 0; j < scores.size(); ++j)
            if (scores[j] > best) {
                best = scores[j];
                choice = j;
            }
        // Reached when repeated entries use up the distinct pairs early: three copies of one pair
        // give k = 2, but level 2 has nothing left to try.
        if (choice == candidates.size()) break;
        const auto& pick = candidates[choice];
        removed.push_back(pick);
        removed_keys.insert(directed_key(pick.first, pick.second));
        r.removal_sequence.push_back(pick);
        r.curve[level].mean_composite = best;
        r.curve[level].removed_edge = pick;
    }
    return r;
}

// Ranks the candidates once by betweenness on the undisturbed area, then scores the removals in
// that fixed order with replay_removals. Scores are not recomputed between levels, unlike in
// run_greedy_fragility.
ProgressiveFragilityResult run_greedy_betweenness(const ArrayGraph&, const ContractionResult&,
                                                  const ShortcutIndex&, const ProgressiveFragilityConfig& config,
                                                  const Candidates& candidates, const SubgraphResult& subgraph,
                                                  double baseline) {
    const std::uint32_t k = levels_for(config, candidates);
    ProgressiveFragilityResult r = initial_curve(k, baseline);
    if (k == 0) return r;
    const ArrayGraph& g = *subgraph.graph;
    const CountyFragilityConfig& base = config.base_config;
    const std::uint32_t pairs = std::max(base.od_sample_count, GREEDY_MIN_PAIRS);
    progressive::check_tables_within_bound(FN, g.node_count(), base.od_sample_count, pairs, 2);

    BetweennessResult computed;
    if (!config.precomputed_betweenness) {
        BetweennessConfig bc;
        bc.sample_sources = base.betweenness_samples;
        bc.seed = base.seed;
        computed = edge_betweenness(g, std::move(bc));
    }
    // A reference, not a copy, which is why computed is declared outside the if. Scores are
    // matched to arcs by position, so precomputed ones must follow the arc order of this subgraph.
    const std::vector<double>& edge_scores =
        config.precomputed_betweenness ? config.precomputed_betweenness->edge_scores : computed.edge_scores;

    struct Ranked {
        std::pair<std::uint32_t, std::uint32_t> original;
        LocalCandidate local;
        double score = 0.0;
    };
    // Among parallel arcs the last one in CSR order stands for the pair, with the sum of their
    // scores: the paths use whichever arc is shortest, wherever it lies in the row.
    std::unordered_map<std::uint64_t, Ranked> table;
    // Runs on across nodes and is not reset per row: it is the arc's position in the whole graph,
    // used to index edge_scores.
    std::uint32_t j = 0;
    for (std::uint32_t a = 0; a < g.node_count(); ++a) {
        const auto ts = g.outgoing_targets(a);
        const auto ws = g.outgoing_weights(a);
        for (std::size_t i = 0; i < ts.size(); ++i, ++j) {
            Ranked& rec = table[directed_key(a, ts[i])];
            rec.local = LocalCandidate{a, ts[i], ws[i]};
            if (j < edge_scores.size()) rec.score += edge_scores[j];
        }
    }
    std::vector<Ranked> ranked;
    ranked.reserve(candidates.size());
    for (const auto& [s, t] : candidates) {
        const auto ia = subgraph.original_to_new.find(s), ib = subgraph.original_to_new.find(t);
        if (ia == subgraph.original_to_new.end() || ib == subgraph.original_to_new.end()) continue;
        const auto it = table.find(directed_key(ia->second, ib->second));
        if (it == table.end()) continue;
        // Keeps both id forms: local for the replay, original for what the result reports.
        Ranked rec = it->second;
        rec.original = {s, t};
        ranked.push_back(rec);
    }
    // Stable, so candidates with equal scores keep their order in the input.
    std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& x, const Ranked& y) { return x.score > y.score; });

    const progressive::StrategyContext ctx =
        progressive::build_context(g, pairs, base.seed);
    if (ctx.samples.empty()) return r;

    const std::size_t selected = std::min<std::size_t>(k, ranked.size());
    std::vector<LocalCandidate> order;
    order.reserve(selected);
    for (std::size_t i = 0; i < selected; ++i) order.push_back(ranked[i].local);
    const std::vector<double> scores = progressive::replay_removals(ctx, order, k);
    for (std::uint32_t level = 1; level <= k; ++level) {
        r.curve[level].mean_composite = scores[level - 1];
        // With k = 5 and 3 ranked edges, levels 4 and 5 repeat the score of level 3 and name no
        // removed edge.
        if (level <= selected) r.curve[level].removed_edge = ranked[level - 1].original;
    }
    for (std::size_t i = 0; i < selected; ++i) r.removal_sequence.push_back(ranked[i].original);
    return r;
}

}  // namespace tarvik
