#include "core/graph.hpp"
#include "hook.hpp"
#include "metrics/graph_matrices.hpp"
#include "metrics/fiedler.hpp"
#include "metrics/spectral.hpp"

using namespace tarvik;

namespace {

// (dense matrix, stored (row, col) positions) so tests can see explicit zeros.
py::tuple export_matrix(const SparseMatrix& a) {
    py::array_t<double> dense({static_cast<py::ssize_t>(a.rows()), static_cast<py::ssize_t>(a.cols())});
    auto d = dense.mutable_unchecked<2>();
    for (py::ssize_t i = 0; i < d.shape(0); ++i)
        for (py::ssize_t j = 0; j < d.shape(1); ++j) d(i, j) = 0.0;
    std::vector<std::pair<int, int>> stored;
    for (int c = 0; c < a.outerSize(); ++c)
        for (SparseMatrix::InnerIterator it(a, c); it; ++it) {
            d(it.row(), it.col()) = it.value();
            stored.emplace_back(static_cast<int>(it.row()), static_cast<int>(it.col()));
        }
    return py::make_tuple(dense, stored);
}

}  // namespace

TARVIK_HOOK(metrics_matrices) {
    m.def("build_adjacency", [](const ArrayGraph& g) { return export_matrix(build_adjacency(g)); });
    m.def("build_laplacian", [](const ArrayGraph& g) { return export_matrix(build_laplacian(g)); });
}

TARVIK_HOOK(metrics_fiedler) {
    // (value, factorisations made) with the factor budget set to `factor_entries_per_input`.
    m.def("algebraic_connectivity_within", [](const ArrayGraph& g, std::int64_t factor_entries_per_input) {
        detail::FiedlerLimits limits;
        limits.factor_entries_per_input = factor_entries_per_input;
        const double value = detail::algebraic_connectivity(g, limits);
        return py::make_tuple(value, limits.factorisations);
    });
}

TARVIK_HOOK(metrics_fiedler_trace) {
    // The value and the methods tried, with failures staged: `broken_incomplete_factors` incomplete
    // factors report a breakdown, eigen-solver run k + 1 throws where bit k of `throwing_runs` is set
    // (std::bad_alloc with `out_of_memory`); `lanczos_tolerance_floor` raises the Lanczos runs' floor;
    // `short_space` starts shift-invert by iterations in the short space whatever the Lanczos run
    // showed; `lanczos_first` makes the Lanczos run go first whatever the probes predict;
    // `failed_probes` makes neither probe solve converge; `staged_factor_entries` is added to the
    // factor's count; shift-invert solve `failing_solve` (from 1, over every run) falls short of its
    // tolerance.
    m.def(
        "fiedler_trace",
        [](const ArrayGraph& g, std::int64_t factor_entries_per_input, std::uint32_t broken_incomplete_factors,
           std::uint32_t throwing_runs, bool out_of_memory, double lanczos_tolerance_floor,
           bool short_space, std::uint32_t staged_factor_entries, std::uint32_t failing_solve, bool lanczos_first,
           bool failed_probes) {
            detail::FiedlerLimits limits;
            limits.factor_entries_per_input = factor_entries_per_input;
            limits.lanczos_tolerance_floor = lanczos_tolerance_floor;
            limits.staged_short_space = short_space;
            limits.staged_lanczos_first = lanczos_first;
            limits.staged_failed_probes = failed_probes;
            limits.staged_factor_entries = staged_factor_entries;
            limits.failing_solve = failing_solve;
            limits.broken_incomplete_factors = broken_incomplete_factors;
            limits.throwing_runs = throwing_runs;
            limits.out_of_memory = out_of_memory;
            const double value = detail::algebraic_connectivity(g, limits);
            py::dict trace;
            trace["value"] = value;
            trace["factorisations"] = limits.factorisations;
            trace["runs"] = limits.runs;
            trace["lanczos_runs"] = limits.lanczos_runs;
            trace["preconditioners"] = limits.preconditioners;
            trace["diagonal_first"] = limits.diagonal_first;
            trace["shift_invert_first"] = limits.shift_invert_first;
            trace["lanczos_iterations"] = limits.lanczos_iterations;
            trace["solves"] = limits.solves;
            trace["hand_on_solves"] = limits.hand_on_solves;
            return trace;
        },
        py::arg("graph"), py::arg("factor_entries_per_input") = 64, py::arg("broken_incomplete_factors") = 0,
        py::arg("throwing_runs") = 0, py::arg("out_of_memory") = false,
        py::arg("lanczos_tolerance_floor") = detail::FiedlerLimits{}.lanczos_tolerance_floor,
        py::arg("short_space") = false,
        py::arg("staged_factor_entries") = 0, py::arg("failing_solve") = 0, py::arg("lanczos_first") = false,
        py::arg("failed_probes") = false);
}
