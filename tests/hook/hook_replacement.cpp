/*
 * Lets Python run the stratified sampler with a weight per node: the hook copies its plain
 * arguments into a sampling configuration, leaving other fields at their defaults, and returns the
 * sampler's result.
 */
#include "area/stratified_sampling.hpp"
#include "hook.hpp"

using namespace tarvik;

TARVIK_HOOK(replacement) {
    // The sampler with the native-only node weights.
    m.def("stratified_sample_weighted", [](const ArrayGraph& g, const ContractionResult& ch, std::uint32_t total,
                                           std::uint32_t strata, std::uint64_t seed, std::vector<double> weights) {
        SamplingConfig cfg;
        cfg.total_samples = total;
        cfg.distance_strata = strata;
        cfg.seed = seed;
        cfg.node_weights = std::move(weights);
        return stratified_sample(g, ch, cfg);
    });
}
