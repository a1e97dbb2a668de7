#pragma once
// Origin-destination pairs spread over trip lengths: distance strata learned from a pilot sample,
// each filled to a quota, long trips weighted up.
#include <cstdint>
#include <utility>
#include <vector>

#include "ch/contraction.hpp"
#include "core/graph.hpp"

namespace tarvik {

struct SamplingConfig {
    std::uint32_t total_samples = 1000;
    std::uint32_t distance_strata = 10;    // fewer when the pilot holds fewer distances
    double long_distance_weight = 3.0;     // quota weight of a long stratum (others weigh 1.0)
    double long_distance_threshold = 0.0;  // 0: the pilot's 70th percentile (from 10 distances on)
    std::uint64_t seed = 42;
    // Picking weight per node; used only with exactly one entry per node, else picks are uniform.
    std::vector<double> node_weights;
};

// Pairs of distinct nodes with a finite hierarchy distance, shortest stratum first and, within a
// stratum, in acceptance order; at most total_samples of them (fewer when a stratum cannot be
// filled within 20 attempts per pair). invalid_argument "stratified_sample: ..." for a hierarchy
// of another graph, for total_samples above 16777216 (kMaxSampledPairs), for long strata whose
// weights cannot form quotas (long_distance_weight negative, NaN, infinite, or zero with every
// stratum long), and for node weights that are negative, not finite or all zero.
std::vector<std::pair<std::uint32_t, std::uint32_t>> stratified_sample(const ArrayGraph& graph,
                                                                       const ContractionResult& ch,
                                                                       SamplingConfig config = {});

}  // namespace tarvik
