#pragma once
// Fragility under independent random edge failures: every edge fails with its own probability in
// each Monte Carlo run, and a fixed set of probe trips is routed around the failed edges.
#include <cstdint>
#include <utility>
#include <vector>

#include "ch/contraction.hpp"
#include "ch/shortcut_index.hpp"
#include "core/graph.hpp"

namespace tarvik {

// Stored as a signed 32-bit value; any value but 1 and 2 draws random origin-destination pairs.
enum class StochasticTarget : std::int32_t {
    OD_DISTANCE_INFLATION = 0,  // random pairs over the whole graph
    LOCATION_ISOLATION = 1,     // from one centre node to random destinations
    INTER_REGION = 2,           // the caller's od_pairs
};

struct StochasticFragilityConfig {
    std::uint32_t monte_carlo_runs = 100;
    std::uint64_t seed = 42;  // probe sampling; run r uses seed + r + 1
    StochasticTarget target = StochasticTarget::OD_DISTANCE_INFLATION;
    std::uint32_t od_sample_count = 50;
    std::uint32_t center = 0xFFFFFFFFu;  // no centre: node 0
    std::vector<std::pair<std::uint32_t, std::uint32_t>> od_pairs;
    std::vector<double> exceedance_thresholds = {1.5, 2.0, 3.0};
};

struct StochasticFragilityResult {
    double mean = 0.0;
    double std_dev = 0.0;
    double p50 = 0.0;
    double p90 = 0.0;
    double p99 = 0.0;
    double mean_disconnected_fraction = 0.0;
    std::vector<double> exceedance;              // share of runs above each threshold
    std::vector<double> run_values;              // per run: mean inflation of the connected probes
    std::vector<double> run_disconnected;        // per run: share of probes cut off
    std::vector<double> edge_failure_frequency;  // per CSR edge: failed runs / runs
    std::uint32_t runs = 0;
    std::uint32_t probe_pairs = 0;
};

// Most runs one call plays: the per-run lists are part of the result, and 2^24 runs of even one
// probe are days of work. The count is compared as the unsigned count it is: 2^31 and above are
// refused like any other count past the bound.
inline constexpr std::uint64_t kMaxStochasticRuns = std::uint64_t{1} << 24;

// invalid_argument "stochastic_fragility: edge_probabilities length must equal edge_count",
// "stochastic_fragility: od_sample_count must be at most 1048576" (kMaxOdSamples),
// "stochastic_fragility: monte_carlo_runs must be at most 16777216" (before any pair is drawn), and
// the hierarchy/graph mismatch errors of the fragility analyses. Results do not depend on the number
// of threads.
StochasticFragilityResult stochastic_fragility(const ArrayGraph& graph, const ContractionResult& ch,
                                               const ShortcutIndex& shortcut_index,
                                               const std::vector<double>& edge_probabilities,
                                               const StochasticFragilityConfig& config);

}  // namespace tarvik
