#pragma once
// Draws subsets of a graph's edges (CSR edge indices) by one of five strategies, repeatably from a
// seed. Unusable options fall back to the uniform strategy instead of failing.
#include <cstdint>
#include <utility>
#include <vector>

#include "core/edge_filter.hpp"
#include "core/geometry.hpp"
#include "core/graph.hpp"

namespace tarvik {

enum class SamplingStrategy : std::int32_t {
    UNIFORM_RANDOM = 0,
    STRATIFIED_BY_CLASS = 1,
    IMPORTANCE_WEIGHTED = 2,
    SPATIALLY_STRATIFIED = 3,
    CLUSTER_DISPERSED = 4,
};

struct SamplerConfig {
    SamplingStrategy strategy = SamplingStrategy::UNIFORM_RANDOM;
    std::uint32_t target_count = 100;
    std::vector<double> weights;                        // importance per CSR edge; missing ones count 0
    const EdgeCategoryLabels* class_labels = nullptr;   // not owned; missing labels are class 255
    bool proportional = true;
    std::uint32_t grid_rows = 10;
    std::uint32_t grid_cols = 10;
    double min_spacing_m = 500.0;
    EdgeFilter edge_filter;                             // empty: every edge is a candidate
    std::uint64_t seed = 42;
};

class EdgeSampler {
public:
    // The graph is not owned and must outlive the sampler.
    explicit EdgeSampler(const ArrayGraph& graph) : graph_(graph) {}

    std::vector<std::uint32_t> sample(const SamplerConfig& cfg) const;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sample_pairs(const SamplerConfig& cfg) const;
    // Plain mean of the endpoint coordinates in degrees; (0, 0) without coordinates.
    Coord edge_midpoint(std::uint32_t edge) const;

    // Strategies; called with a non-empty candidate list and a target_count of at least 1.
    std::vector<std::uint32_t> sample_uniform(const SamplerConfig& cfg, const std::vector<std::uint32_t>& cand) const;
    std::vector<std::uint32_t> sample_stratified(const SamplerConfig& cfg, const std::vector<std::uint32_t>& cand) const;
    std::vector<std::uint32_t> sample_importance(const SamplerConfig& cfg, const std::vector<std::uint32_t>& cand) const;
    std::vector<std::uint32_t> sample_spatial(const SamplerConfig& cfg, const std::vector<std::uint32_t>& cand) const;
    std::vector<std::uint32_t> sample_dispersed(const SamplerConfig& cfg, const std::vector<std::uint32_t>& cand) const;

private:
    std::uint32_t edge_source(std::uint32_t edge) const;

    const ArrayGraph& graph_;
};

}  // namespace tarvik
