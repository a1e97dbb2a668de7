// Native-only parts of progressive removal: the candidate filter, sampler options and precomputed
// betweenness that Python cannot set, and the working set of pair samples and state scores.
#include <optional>
#include <unordered_set>

#include "ch/contraction.hpp"
#include "ch/shortcut_index.hpp"
#include "hook.hpp"
#include "scenario/progressive.hpp"
#include "scenario/progressive_context.hpp"

using namespace tarvik;

namespace {

EdgeFilter allowing(const std::optional<std::vector<std::uint32_t>>& edges) {
    if (!edges) return {};
    auto keep = std::make_shared<std::unordered_set<std::uint32_t>>(edges->begin(), edges->end());
    return EdgeFilter([keep](std::uint32_t e) { return keep->count(e) != 0; });
}

}  // namespace

TARVIK_HOOK(progressive) {
    // The analysis with the hidden options: `allowed` becomes edge_filter (subgraph CSR edges it
    // keeps), `sampler` the sampler options with `sampler_allowed` as their own filter, and
    // `betweenness` the precomputed edge scores.
    m.def(
        "progressive_native",
        [](const ArrayGraph& g, const ContractionResult& ch, const ShortcutIndex& idx,
           const ProgressiveFragilityConfig& config, std::optional<std::vector<std::uint32_t>> allowed,
           std::optional<SamplerConfig> sampler, std::optional<std::vector<std::uint32_t>> sampler_allowed,
           std::optional<std::vector<double>> betweenness) {
            ProgressiveFragilityConfig copy = config;
            copy.edge_filter = allowing(allowed);
            if (sampler) {
                copy.sampler_config = *sampler;
                copy.sampler_config->edge_filter = allowing(sampler_allowed);
            }
            BetweennessResult scores;
            if (betweenness) {
                scores.edge_scores = *betweenness;
                copy.precomputed_betweenness = &scores;
            }
            py::gil_scoped_release release;
            return progressive_fragility(g, ch, idx, copy);
        },
        py::arg("graph"), py::arg("ch"), py::arg("shortcut_index"), py::arg("config"), py::arg("allowed") = py::none(),
        py::arg("sampler") = py::none(), py::arg("sampler_allowed") = py::none(),
        py::arg("betweenness") = py::none());
    // (samples as (s, t, baseline), sources, baseline rows)
    m.def("progressive_context", [](const ArrayGraph& g, std::uint32_t od_count, std::uint64_t seed) {
        const progressive::StrategyContext ctx = progressive::build_context(g, od_count, seed);
        std::vector<std::tuple<std::uint32_t, std::uint32_t, double>> samples;
        for (const auto& s : ctx.samples) samples.emplace_back(s.source, s.target, s.baseline_distance);
        return py::make_tuple(samples, ctx.sources, ctx.baseline_distances);
    });
    m.def("progressive_state_score", [](const std::vector<double>& baselines, const std::vector<double>& current) {
        std::vector<progressive::OdSample> samples;
        for (double b : baselines) samples.push_back({0, 1, b});
        return progressive::state_score(samples, current);
    });
}
