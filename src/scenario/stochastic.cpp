/*
 * Estimates how much trips lengthen, or get cut off, when edges fail at random. Probe trips are
 * picked once on the intact graph and keep their unblocked distance as a baseline. Each run then
 * draws its own set of failed edges, routes every probe around them and stores one mean ratio and
 * one cut-off share in the slot of that run. Runs are spread over threads that share only
 * read-only inputs, these per-run slots, the error record and the merged failure counts. The
 * summary statistics are computed afterwards on one thread, once any recorded error has been
 * rethrown.
 */
#include "scenario/stochastic.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>

#include "ch/blocked_query.hpp"
#include "ch/query.hpp"
#include "core/count_bounds.hpp"
#include "core/random.hpp"
#include "core/team_size.hpp"
#include "fragility/fragility_result.hpp"
#include "fragility/parallel.hpp"
#include "fragility/route_fragility.hpp"

namespace tarvik {

namespace {

struct Probe {
    std::uint32_t origin;
    std::uint32_t destination;
    double baseline;
};

std::vector<Probe> probe_pairs(const ContractionResult& ch, std::uint32_t n, const StochasticFragilityConfig& cfg) {
    std::vector<Probe> probes;
    if (n == 0) return probes;
    const CHQuery query(ch);
    // Unreachable pairs and zero distances are dropped because the baseline later divides the
    // blocked distance. Repeated pairs are kept and weigh more in the averages.
    auto keep = [&](std::uint32_t s, std::uint32_t t) {
        const double d = query.distance(s, t);
        if (d <= MAX_FINITE_DISTANCE && d > 0.0) probes.push_back({s, t, d});
    };
    if (cfg.target == StochasticTarget::INTER_REGION) {
        for (const auto& [s, t] : cfg.od_pairs)
            if (s < n && t != s && t < n) keep(s, t);
        return probes;
    }
    rng::Engine engine(cfg.seed);
    // Bounds the draws so that a graph with few reachable pairs still ends, perhaps with fewer
    // probes than asked: 50 samples allow 40 * 50 + 100 = 2100 attempts.
    const std::uint64_t attempts = 40 * std::uint64_t{cfg.od_sample_count} + 100;
    const std::uint32_t centre = cfg.center < n ? cfg.center : 0;
    for (std::uint64_t a = 0; a < attempts; ++a) {
        if (probes.size() >= cfg.od_sample_count) break;
        if (cfg.target == StochasticTarget::LOCATION_ISOLATION) {
            const auto f = static_cast<std::uint32_t>(rng::uniform_below(engine, n));
            if (f != centre) keep(centre, f);
        } else {
            const auto first = static_cast<std::uint32_t>(rng::uniform_below(engine, n));
            const auto second = static_cast<std::uint32_t>(rng::uniform_below(engine, n));
            if (second != first) keep(second, first);  // the second node drawn is the origin
        }
    }
    return probes;
}

// Index s[min(N - 1, floor(q * N / 100))] of the ascending values.
double percentile(const std::vector<double>& sorted, std::uint64_t q) {
    // The list must not be empty, or n - 1 would wrap. With 10 values, q = 90 reads index 9; with
    // 200 values it reads index 180.
    const std::uint64_t n = sorted.size();
    return sorted[std::min<std::uint64_t>(n - 1, q * n / 100)];
}

}  // namespace

StochasticFragilityResult stochastic_fragility(const ArrayGraph& graph, const ContractionResult& ch,
                                               const ShortcutIndex& shortcut_index,
                                               const std::vector<double>& edge_probabilities,
                                               const StochasticFragilityConfig& cfg) {
    constexpr const char* fn = "stochastic_fragility";
    const std::uint32_t m = graph.edge_count();
    if (edge_probabilities.size() != m)
        throw std::invalid_argument("stochastic_fragility: edge_probabilities length must equal edge_count");
    check_fragility_inputs(fn, ch, shortcut_index, graph);
    check_count_bound(fn, "od_sample_count", cfg.od_sample_count, kMaxOdSamples);
    check_count_bound(fn, "monte_carlo_runs", cfg.monte_carlo_runs, kMaxStochasticRuns);
    // At most 2^24 after the check: the loop's signed index cannot wrap.
    const auto runs = static_cast<std::int64_t>(cfg.monte_carlo_runs);

    StochasticFragilityResult result;
    const std::uint32_t n = graph.node_count();
    const std::vector<std::uint32_t> source = edge_sources(graph);

    const std::vector<Probe> probes = probe_pairs(ch, n, cfg);
    result.probe_pairs = static_cast<std::uint32_t>(probes.size());
    // Here runs stays 0 and the lists stay empty; only probe_pairs tells whether probes were
    // found.
    if (probes.empty() || runs == 0) return result;

    result.run_values.assign(static_cast<std::size_t>(runs), 0.0);
    result.run_disconnected.assign(static_cast<std::size_t>(runs), 0.0);
    std::vector<double> p(edge_probabilities);
    for (double& x : p) x = x < 0.0 ? 0.0 : (x > 1.0 ? 1.0 : x);  // NaN stays NaN and never fails
    std::vector<std::uint64_t> failures(m, 0);

    // An exception must not leave an OpenMP region, so threads record theirs here for rethrowing
    // after the join.
    RegionErrors errors;
#pragma omp parallel num_threads(max_team_threads()) if (runs > 2)
    {
        // One query object per thread, optional so that a failed construction can be caught while
        // the thread still reaches the shared loop, as OpenMP requires of the whole team.
        std::optional<BlockedCHQuery> query;
        std::vector<std::uint64_t> local(m, 0);
        BlockedPairs failed;
        try {
            query.emplace(ch, shortcut_index, graph);
        } catch (...) {
            errors.record(0);
        }
#pragma omp for schedule(dynamic, 1)
        for (std::int64_t r = 0; r < runs; ++r) {
            if (!query || errors.failed()) continue;
            try {
                // Seeding by run number makes a run's failures independent of the thread that
                // plays it; the + 1 keeps run 0 off the seed used for probe sampling.
                rng::Engine engine(cfg.seed + static_cast<std::uint64_t>(r) + 1);
                failed.clear();
                for (std::uint32_t e = 0; e < m; ++e) {
                    // Skipping the draw means that raising a zero probability shifts the random
                    // numbers of all later edges in the run.
                    if (!(p[e] > 0.0)) continue;  // no draw for an edge that cannot fail
                    if (p[e] > rng::canonical(engine)) {
                        failed.emplace_back(source[e], graph.targets[e]);
                        ++local[e];
                    }
                }
                double sum = 0.0;
                std::uint32_t connected = 0;
                for (const Probe& probe : probes) {
                    const double d = query->distance_blocking(probe.origin, probe.destination, failed);
                    if (d <= MAX_FINITE_DISTANCE) {
                        sum += d / probe.baseline;
                        ++connected;
                    }
                }
                const auto slot = static_cast<std::size_t>(r);
                // With baselines of 1000 and blocked distances of 1500 and 1000, the run stores
                // (1.5 + 1.0) / 2 = 1.25. A run that cuts off every probe stores 0, which enters
                // the mean and percentiles too.
                result.run_values[slot] = connected ? sum / connected : 0.0;
                result.run_disconnected[slot] =
                    static_cast<double>(probes.size() - connected) / static_cast<double>(probes.size());
            } catch (...) {
                errors.record(static_cast<std::uint64_t>(r));
            }
        }
#pragma omp critical
        // Integer sums give the same totals in whatever order the threads arrive.
        for (std::uint32_t e = 0; e < m; ++e) failures[e] += local[e];
    }
    // Must come before the statistics, since runs skipped after an error still hold their initial
    // zeros.
    errors.rethrow_if_any();

    const auto count = static_cast<double>(runs);
    result.edge_failure_frequency.resize(m);
    for (std::uint32_t e = 0; e < m; ++e) result.edge_failure_frequency[e] = static_cast<double>(failures[e]) / count;
    result.runs = static_cast<std::uint32_t>(runs);

    // A copy is sorted so that run_values stays in run order and matches run_disconnected index by
    // index.
    std::vector<double> sorted = result.run_values;
    std::sort(sorted.begin(), sorted.end());
    double total = 0.0;
    for (double v : sorted) total += v;
    result.mean = total / count;
    if (runs > 1) {
        double squares = 0.0;
        for (double v : sorted) squares += (v - result.mean) * (v - result.mean);
        // Sample deviation, dividing by runs - 1; a single run leaves it at 0.
        result.std_dev = std::sqrt(squares / (count - 1.0));
    }
    // For an even count this is the upper of the two middle values, not their average: index 2 of
    // 4.
    result.p50 = sorted[sorted.size() / 2];
    result.p90 = percentile(sorted, 90);
    result.p99 = percentile(sorted, 99);
    double cut = 0.0;
    for (double v : result.run_disconnected) cut += v;
    result.mean_disconnected_fraction = cut / count;
    for (double threshold : cfg.exceedance_thresholds) {
        // Strictly above: values 1.0, 1.5 and 2.5 against a threshold of 1.5 give 1/3.
        const auto above = std::count_if(sorted.begin(), sorted.end(), [&](double v) { return v > threshold; });
        result.exceedance.push_back(static_cast<double>(above) / count);
    }
    return result;
}

}  // namespace tarvik
