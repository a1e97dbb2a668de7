#pragma once
// How much the county index rests on its choices: an ensemble over consecutive seeds, and the
// index's response to one-at-a-time perturbations of its four weights.
#include <cstdint>
#include <vector>

#include "area/county.hpp"
#include "core/graph.hpp"

namespace tarvik {

struct EnsembleConfig {
    CountyFragilityConfig base_config;  // options of every run; its seed is not used
    std::uint32_t num_runs = 20;
    std::uint64_t base_seed = 42;  // run i uses base_seed + i (wrapping)
};

struct UncertaintyResult {
    std::vector<CountyFragilityResult> ensemble;  // one per run, in run order
    double mean_composite = 0.0;
    double std_composite = 0.0;  // sample standard deviation; 0 for one run
    double min_composite = 0.0;
    double max_composite = 0.0;
    double composite_p25 = 0.0;  // sorted[25 N / 100]
    double composite_p50 = 0.0;  // sorted[N / 2], the upper middle for an even N
    double composite_p75 = 0.0;  // sorted[75 N / 100]
    double coefficient_of_variation = 0.0;  // std over a positive mean, else 0
};

struct WeightSensitivityConfig {
    CountyFragilityConfig base_config;  // base weights and the one seed of every run
    double perturbation_range = 0.2;    // largest relative change of a weight (0.2 = +-20 %)
    std::uint32_t grid_points = 5;      // grid from -range to +range, at least 2
};

struct WeightSensitivityResult {
    double sensitivity_bridge = 0.0;
    double sensitivity_connectivity = 0.0;
    double sensitivity_accessibility = 0.0;
    double sensitivity_fragility = 0.0;
    // Extremes over the runs' non-NaN composites; 0 when there is none.
    double composite_min = 0.0;
    double composite_max = 0.0;
    // Entry k * grid_points + j: weight k (bridge, connectivity, accessibility, fragility order), grid point j.
    std::vector<CountyFragilityWeights> weight_grid;  // renormalised weights of each run
    std::vector<double> composite_values;
};

// Bytes the results of one ensemble may keep together: every run's result is kept.
inline constexpr std::uint64_t kMaxEnsembleResultBytes = std::uint64_t{1} << 31;  // 2 GiB

// What one run's result holds at most on the area of `config`, in bytes (see held_bytes): its
// record, the area's bridges, entry points and per-edge and per-node scores, its accessibility
// routes, and od_sample_count trip records (areas of two nodes or more). The routes are computed
// when `exact_routes`, else bounded: ten routes, each a path through every node of the graph. The
// same for every run, since only the trips depend on the seed, and those are counted at their most.
std::uint64_t ensemble_run_bytes(const ArrayGraph& graph, const ContractionResult& ch,
                                 const ShortcutIndex& shortcut_index, const CountyFragilityConfig& config,
                                 bool exact_routes);

// The check ensemble_fragility makes once the area is known, before its first run: num_runs x
// ensemble_run_bytes at most kMaxEnsembleResultBytes (with the routes bounded, and computed only
// when the bound does not fit), else invalid_argument "ensemble_fragility: num_runs must be at most
// <most> on an area of <n> nodes and <m> edges (<num_runs> runs would keep <bytes> bytes of results;
// at most 2147483648)". Expects the config checks of ensemble_fragility to have passed.
void check_ensemble_results(const ArrayGraph& graph, const ContractionResult& ch, const ShortcutIndex& shortcut_index,
                            const EnsembleConfig& config);

// num_runs engine runs in sequence. invalid_argument "ensemble_fragility: num_runs must be > 0",
// "... num_runs must be at most 10000" (kMaxEnsembleRuns), "... num_runs x od_sample_count must be
// at most 16777216" (kMaxEnsembleTripRecords: every run's trip records are kept), the base config's
// checks (check_county_config) and for a hierarchy or shortcut index of another graph, before any
// run; then, once the area is cut out, what the runs would keep (check_ensemble_results).
UncertaintyResult ensemble_fragility(const ArrayGraph& graph, const ContractionResult& ch,
                                     const ShortcutIndex& shortcut_index, const EnsembleConfig& config);

// 4 x grid_points engine runs in sequence, all with the base seed. invalid_argument
// "weight_sensitivity: grid_points must be at least 2", "... grid_points must be at most 10000"
// (kMaxGridPoints), the base config's checks (check_county_config) and for a hierarchy or shortcut
// index of another graph, before any run.
WeightSensitivityResult weight_sensitivity(const ArrayGraph& graph, const ContractionResult& ch,
                                           const ShortcutIndex& shortcut_index,
                                           const WeightSensitivityConfig& config);

}  // namespace tarvik
