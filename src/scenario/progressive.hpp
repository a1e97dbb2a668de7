#pragma once
// Progressive removal: how an area degrades as its most damaging edges fail one after another,
// level by level, under a greedy or Monte Carlo choice of the removed edges.
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "area/county.hpp"
#include "area/location_fragility.hpp"
#include "core/edge_filter.hpp"
#include "core/graph.hpp"
#include "core/subgraph.hpp"
#include "metrics/betweenness.hpp"
#include "spatial/edge_sampler.hpp"

namespace tarvik {

struct ContractionResult;
class ShortcutIndex;

enum class RecomputeMode : std::int32_t {
    FULL_RECOMPUTE = 0,    // every greedy-fragility evaluation computes the whole county index
    FAST_APPROXIMATE = 1,  // ... without the two spectral components
};

struct ProgressiveFragilityConfig {
    CountyFragilityConfig base_config;  // area, pair-sample size and seed, county options
    SelectionStrategy selection_strategy = SelectionStrategy::MONTE_CARLO;
    std::uint32_t k_max = 5;
    float k_max_fraction = 0.0f;  // > 0: removals are this share of the candidates instead of k_max
    std::uint32_t monte_carlo_runs = 50;
    std::uint64_t base_seed = 42;  // Monte Carlo run seeds and their pair sample
    EdgeFilter edge_filter;        // on subgraph CSR edges; empty keeps every edge
    std::optional<SamplerConfig> sampler_config;  // present: candidates are drawn by the edge sampler
    RecomputeMode recompute_mode = RecomputeMode::FULL_RECOMPUTE;
    const BetweennessResult* precomputed_betweenness = nullptr;  // not owned; subgraph CSR order
    double critical_k_threshold = 0.7;
    double jump_detection_delta = 0.15;  // a jump is a rise above 0.01 x this
};

inline constexpr std::pair<std::uint32_t, std::uint32_t> NO_REMOVED_EDGE{INVALID_NODE, INVALID_NODE};

struct KLevelResult {
    std::uint32_t k = 0;
    double mean_composite = 0.0;
    // Spread over the Monte Carlo runs; 0 for the greedy strategies.
    double std_composite = 0.0;
    double p25 = 0.0;
    double p50 = 0.0;
    double p75 = 0.0;
    double p90 = 0.0;
    double iqr = 0.0;
    double fraction_disconnected = 0.0;  // share of runs scoring 0.99 or more
    std::vector<double> run_values;
    std::pair<std::uint32_t, std::uint32_t> removed_edge = NO_REMOVED_EDGE;  // original ids
};

struct ProgressiveFragilityResult {
    std::vector<KLevelResult> curve;  // levels 0 .. k_max_used; empty when nothing ran
    double auc_raw = 0.0;
    double auc_normalized = 0.0;
    double auc_excess = 0.0;
    std::int32_t critical_k = -1;
    bool jump_detected = false;
    std::int32_t jump_at_k = -1;
    double jump_magnitude = 0.0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> removal_sequence;  // greedy strategies only
    SelectionStrategy strategy_used = SelectionStrategy::MONTE_CARLO;
    std::uint32_t subgraph_nodes = 0;
    std::uint32_t subgraph_edges = 0;
    std::uint32_t k_max_used = 0;
};

using Candidates = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// What every removal strategy takes: full graph, hierarchy, shortcut index, config (k in k_max),
// candidate edges as original (source, target) ids, the analysed subgraph and the level-0 score.
using ProgressiveStrategy = std::function<ProgressiveFragilityResult(
    const ArrayGraph&, const ContractionResult&, const ShortcutIndex&, const ProgressiveFragilityConfig&,
    const Candidates&, const SubgraphResult&, double)>;

// Random removal orders, one per run, scored on the pair sample of the area; statistics per level.
ProgressiveFragilityResult run_monte_carlo(const ArrayGraph& graph, const ContractionResult& ch,
                                           const ShortcutIndex& shortcut_index,
                                           const ProgressiveFragilityConfig& config, const Candidates& candidates,
                                           const SubgraphResult& subgraph, double baseline);

// One county analysis per thread of the greedy fragility strategy at most this many bytes together:
// it runs on at most kGreedyStateBudget / county_analysis_bytes(...) threads (one at the least, which
// then takes what one county_fragility_index call takes).
inline constexpr std::uint64_t kGreedyStateBudget = std::uint64_t{1} << 30;  // 1 GiB

// Threads the greedy fragility strategy scores candidates on, for an area of `subgraph` cut out of
// `graph`: max_team_threads(), capped by kGreedyStateBudget over one county analysis of the area
// with od_sample_count draws (county_analysis_bytes).
int greedy_fragility_threads(const ArrayGraph& graph, const SubgraphResult& subgraph, std::uint32_t od_sample_count);

// At each level, removes the candidate whose removal gives the highest county index: a county
// analysis per candidate not yet removed, on greedy_fragility_threads threads. The scores, and so the
// removals, are the same on any number of threads.
ProgressiveFragilityResult run_greedy_fragility(const ArrayGraph& graph, const ContractionResult& ch,
                                                const ShortcutIndex& shortcut_index,
                                                const ProgressiveFragilityConfig& config,
                                                const Candidates& candidates, const SubgraphResult& subgraph,
                                                double baseline);

// Removes the k candidates of highest edge betweenness, scored on the pair sample of the area.
ProgressiveFragilityResult run_greedy_betweenness(const ArrayGraph& graph, const ContractionResult& ch,
                                                  const ShortcutIndex& shortcut_index,
                                                  const ProgressiveFragilityConfig& config,
                                                  const Candidates& candidates, const SubgraphResult& subgraph,
                                                  double baseline);

// invalid_argument "progressive_fragility: ..." for bad options (among them Monte Carlo runs above
// 1048576, kMaxMonteCarloRuns, the base config's checks of check_county_config, and distance
// tables beyond kMaxProgressiveTableBytes, see progressive::check_tables_within_bound), a hierarchy or
// shortcut index of another graph, or a negative arc inside the area. An area too small to
// analyse gives an empty curve. Thread-count independent except for the order of Monte Carlo run values.
ProgressiveFragilityResult progressive_fragility(const ArrayGraph& graph, const ContractionResult& ch,
                                                 const ShortcutIndex& shortcut_index,
                                                 const ProgressiveFragilityConfig& config);

}  // namespace tarvik
