#pragma once
// How well neighbouring regions stay connected as the arcs across their common border fail:
// removal curves between region centrals on a reduced graph.
#include <cstdint>
#include <string>
#include <vector>

#include "regions/reduced_graph.hpp"

namespace tarvik {

struct InterRegionFragilityConfig {
    std::uint32_t k_max = 20;             // most border arcs removed at once
    std::uint32_t monte_carlo_runs = 10;  // random removal orders per region pair
    std::uint64_t seed = 42;              // run r uses seed + r
};

struct InterRegionLevel {
    std::uint32_t k = 0;
    double mean_seconds = 0.0;
    double std_seconds = 0.0;
    double disconnected_frac = 0.0;
    std::vector<double> run_values;  // per run; unreached runs hold UNREACHABLE
};

struct InterRegionPairResult {
    std::string source_region;
    std::string target_region;
    double baseline_seconds = 0.0;
    std::vector<InterRegionLevel> curve;  // k_used, k_used - 1, ..., 0
    double auc_inflation = 0.0;
    double auc_disconnection = 0.0;
    std::uint32_t shared_border_edges = 0;
    std::uint32_t k_used = 0;
};

struct InterRegionFragilityResult {
    std::vector<InterRegionPairResult> pairs;  // ascending (region_a, region_b) of the pair key
};

// Serial. invalid_argument "inter_region_fragility: negative edge weight" for a reduced graph with
// a negative arc (the searches assume none), and "inter_region_fragility: monte_carlo_runs must be
// at most 1048576" (kMaxMonteCarloRuns) before any work.
InterRegionFragilityResult inter_region_fragility(const ReducedGraph& reduced,
                                                  const InterRegionFragilityConfig& config = {});

}  // namespace tarvik
