/*
 * Gives Python the synthetic graph generators and the check of a CHQuery against its graph. The
 * report class sits in an earlier block than the functions; the blocks for Graph and CHQuery run
 * in between, so all the types that validate names are registered before it.
 */
#include <string>

#include "ch/query.hpp"
#include "python/bindings.hpp"
#include "synthetic/generators.hpp"
#include "synthetic/validation.hpp"

namespace tarvik::py_bind {

void bind_block_02(py::module_& m) {
    py::class_<ValidationReport>(m, "ValidationReport")
        .def_readonly("passed", &ValidationReport::passed)
        .def_readonly("pairs_tested", &ValidationReport::pairs_tested)
        .def_readonly("mismatches", &ValidationReport::mismatches)
        .def_readonly("max_absolute_error", &ValidationReport::max_absolute_error)
        .def("__repr__", [](const ValidationReport& r) {
            // A passing run over 10000 pairs prints "ValidationReport(passed=True, tested=10000,
            // mismatches=0)". The leading std::string is needed because two string literals cannot
            // be joined with +.
            return std::string("ValidationReport(passed=") + (r.passed ? "True" : "False") +
                   ", tested=" + std::to_string(r.pairs_tested) + ", mismatches=" + std::to_string(r.mismatches) +
                   ")";
        });
}

void bind_block_05(py::module_& m) {
    m.def(
        "validate",
        [](const ArrayGraph& graph, const CHQuery& ch_query, const std::string& mode, std::uint32_t pairs) {
            ValidationConfig cfg;
            cfg.mode = parse_validation_mode(mode);
            cfg.pairs = pairs;
            // Seed, tolerance and the stop flag are fixed here and cannot be set from Python; only
            // mode and pairs can.
            cfg.seed = 42;
            cfg.tolerance = 1e-6;
            cfg.stop_on_first_mismatch = false;
            return validate_ch(graph, ch_query, cfg);
        },
        py::arg("graph").none(false), py::arg("ch_query").none(false), py::arg("mode") = "sampled",
        py::arg("pairs") = 10000);
    m.def("make_grid_graph", &make_grid_graph, py::arg("rows"), py::arg("cols"));
    // Calls that leave out the seed all use 42, so vary it explicitly to ask for different graphs.
    m.def("make_random_graph", &make_random_graph, py::arg("n"), py::arg("m"), py::arg("min_w") = 1.0,
          py::arg("max_w") = 100.0, py::arg("seed") = 42);
    m.def("make_tree_with_bridges", &make_tree_with_bridges, py::arg("n"), py::arg("extra_edges"),
          py::arg("seed") = 42);
}

}  // namespace tarvik::py_bind
