#include "fragility/validators.hpp"
#include "hook.hpp"

using namespace tarvik;

TARVIK_HOOK(fragility_validators) {
    // Feeds (tested, reference) comparisons into one report; returns its five fields.
    m.def("compare_distances", [](const std::vector<std::pair<double, double>>& pairs, double tolerance) {
        FragilityValidationReport rep;
        for (const auto& [x, r] : pairs) compare_distances(rep, x, r, tolerance);
        return py::make_tuple(rep.passed, rep.pairs_tested, rep.edges_tested, rep.mismatches, rep.max_absolute_error);
    });
    m.def("graph_without_edge", [](const ArrayGraph& g, std::uint32_t u, std::uint32_t v) {
        const ArrayGraph c = graph_without_edge(g, u, v);
        return py::make_tuple(c.offsets, c.targets, c.weights, c.has_coordinates());
    });
}
