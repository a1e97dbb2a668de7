#pragma once
// Location fragility: how cut off one place becomes as the edges carrying its shortest paths fail.
#include <cstdint>
#include <utility>
#include <vector>

#include "core/geometry.hpp"

namespace tarvik {

class ArrayGraph;
struct ContractionResult;

// Shared with the progressive analysis. Values other than 1 and 2 run the greedy-fragility order.
enum class SelectionStrategy : std::int32_t {
    GREEDY_FRAGILITY = 0,
    GREEDY_BETWEENNESS = 1,
    MONTE_CARLO = 2,
};

struct LocationFragilityConfig {
    Coord center{};
    double radius_meters = 80467.0;
    std::uint32_t angular_bins = 8;
    float removal_fraction = 0.1f;  // single precision on purpose: the removal count depends on it
    std::uint32_t sample_count = 200;
    SelectionStrategy strategy = SelectionStrategy::MONTE_CARLO;
    std::uint32_t monte_carlo_runs = 20;
    std::uint32_t betweenness_samples = 100;  // 0: every node is a source
    std::uint64_t seed = 42;
};

struct LocationKLevel {
    std::uint32_t k = 0;
    double mean_isolation_risk = 0.0;
    double std_isolation_risk = 0.0;
    double p50 = 0.0;
    double p90 = 0.0;
    double mean_disconnected_frac = 0.0;
    double mean_distance_inflation = 0.0;
    std::vector<double> run_values;
};

struct LocationFragilityResult {
    double isolation_risk = 0.0;
    std::vector<LocationKLevel> curve;  // k = K, K - 1, ..., 0
    double auc_normalized = 0.0;
    double baseline_isolation_risk = 0.0;
    double directional_coverage = 0.0;
    std::vector<double> directional_fragility;
    double directional_asymmetry = 0.0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> removal_sequence;  // input-graph ids
    SelectionStrategy strategy_used = SelectionStrategy::MONTE_CARLO;
    std::uint32_t reachable_nodes = 0;
    std::uint32_t sp_edges_total = 0;
    std::uint32_t sp_edges_removed = 0;
    std::uint32_t subgraph_nodes = 0;
    std::uint32_t subgraph_edges = 0;
};

// Raises std::invalid_argument (message starting "location_fragility: ") for a hierarchy of another
// graph (check_hierarchy_matches), angular_bins 0 or above 65536 (kMaxAngularBins), monte_carlo_runs above 1048576
// (kMaxMonteCarloRuns), a non-finite removal_fraction or radius_meters, a center or radius whose
// area octagon has a non-finite vertex, and negative arc weights in the area.
LocationFragilityResult location_fragility(const ArrayGraph& graph, const ContractionResult& ch,
                                           const LocationFragilityConfig& config);

// The checks of location_fragility that need no graph (the tiled analysis runs them before its loop).
void check_location_config(const char* fn, const LocationFragilityConfig& config);

// Number of shortest-path edges removed at the deepest level: the ceiling of total x fraction taken
// in single precision, at most `total`, at least 1; a negative product of -1 or less removes all.
// `fraction` must be finite.
std::uint32_t location_removal_count(std::uint32_t total, float fraction);

// Compass sector of `p` seen from `from`: the initial great-circle bearing, clockwise from north,
// divided into `bins` (>= 1) equal sectors, sector 0 starting due north.
std::uint32_t direction_bin(Coord from, Coord p, std::uint32_t bins);

}  // namespace tarvik
