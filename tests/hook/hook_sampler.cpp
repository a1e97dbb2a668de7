/*
 * Runs the edge sampler with class labels and an edge filter added to a copy of the caller's
 * configuration, and exposes the midpoint of a single edge.
 */
#include <optional>

#include "hook.hpp"
#include "spatial/edge_sampler.hpp"

using namespace tarvik;

TARVIK_HOOK(spatial_sampler) {
    // The sampler with the two options Python cannot set: class labels and an edge filter.
    m.def(
        "sample_with",
        [](const ArrayGraph& g, const SamplerConfig& cfg, std::optional<std::vector<std::uint8_t>> labels,
           const EdgeFilter* filter, bool pairs) -> py::object {
            SamplerConfig c = cfg;
            // The configuration receives only the address of this object, so it is declared
            // outside the if and stays alive through the sampling calls.
            EdgeCategoryLabels lab;
            if (labels) {
                lab.categories = *labels;
                c.class_labels = &lab;
            }
            // None arrives as a null pointer and leaves the filter already in cfg.
            if (filter) c.edge_filter = *filter;
            EdgeSampler s(g);
            if (pairs) return py::cast(s.sample_pairs(c));
            return py::cast(s.sample(c));
        },
        py::arg("graph"), py::arg("config"), py::arg("labels") = py::none(), py::arg("edge_filter") = py::none(),
        py::arg("pairs") = false);
    m.def("edge_midpoint", [](const ArrayGraph& g, std::uint32_t e) {
        const Coord c = EdgeSampler(g).edge_midpoint(e);
        return py::make_tuple(c.lat, c.lon);
    });
}
