/*
 * Exposes the distance comparison, the edge-removal helper and two route fragility searches to
 * Python as thin lambdas that convert native results into tuples and lists. Both searches run with
 * the GIL released, so Python objects are built only once it is held again.
 */
#include "fragility/route_fragility.hpp"
#include "fragility/validators.hpp"
#include "hook.hpp"

using namespace tarvik;

TARVIK_HOOK(fragility_validators) {
    // Feeds (tested, reference) comparisons into one report; returns its five fields.
    m.def("compare_distances", [](const std::vector<std::pair<double, double>>& pairs, double tolerance) {
        // Starts fresh on each call and accumulates over the pairs, so an empty list returns the
        // report's initial values.
        FragilityValidationReport rep;
        for (const auto& [x, r] : pairs) compare_distances(rep, x, r, tolerance);
        return py::make_tuple(rep.passed, rep.pairs_tested, rep.edges_tested, rep.mismatches, rep.max_absolute_error);
    });
    m.def("graph_without_edge", [](const ArrayGraph& g, std::uint32_t u, std::uint32_t v) {
        const ArrayGraph c = graph_without_edge(g, u, v);
        return py::make_tuple(c.offsets, c.targets, c.weights, c.has_coordinates());
    });
    // The answers of trees that span the graph from the start: (primary distance, path, [(source,
    // target, replacement distance, ratio)]).
    m.def("route_fragility_whole_graph", [](const ContractionResult& ch, const ShortcutIndex& idx, const ArrayGraph& g,
                                            std::uint32_t s, std::uint32_t t) {
        // Declared outside the block so the result outlives the GIL release, which must end before
        // the list below is built.
        FragilityResult r;
        {
            py::gil_scoped_release release;
            r = route_fragility_whole_graph(ch, idx, g, s, t);
        }
        py::list entries;
        for (const EdgeFragility& e : r.edge_fragilities)
            entries.append(py::make_tuple(e.source, e.target, e.replacement_distance, e.fragility_ratio));
        return py::make_tuple(r.primary_distance, r.primary_path, entries);
    });
    m.def("route_fragility_rounds", [](const ContractionResult& ch, const ShortcutIndex& idx, const ArrayGraph& g,
                                       std::uint32_t s, std::uint32_t t) {
        // Can last until the return, because pybind11 converts the native result after the lambda
        // has exited and this guard has retaken the GIL.
        py::gil_scoped_release release;
        return route_fragility_rounds(ch, idx, g, s, t);
    });
}
