#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "core/graph.hpp"
#include "hook.hpp"
#include "metrics/fiedler.hpp"
#include "metrics/fiedler/scheduler.hpp"
#include "metrics/graph_matrices.hpp"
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
    // The value and the methods tried, with failures staged: `methods` lists the methods that race
    // ("lanczos", "iterations", "factor"; the factor past the budget goes with "factor"), on `threads`
    // threads at once (0: the library's cap); `broken_incomplete_factors` incomplete factors report a
    // breakdown; each method's eigen-solver run k + 1 throws where bit k of `throwing_runs` is set
    // (std::bad_alloc with `out_of_memory`); `lanczos_tolerance_floor` raises the Lanczos runs' floor;
    // `failed_probes` makes neither probe solve converge; `staged_factor_entries` is added to the
    // factor's count; each method's shift-invert solve `failing_solve` (from 1) falls short of its
    // tolerance; `unreliable_inertia` fails the check of every factorisation of L - sigma I, and
    // `untrusted_counts` that of count k + 1 where bit k is set;
    // `inflation` raises the exact factor's shift-invert answer by that fraction, as if on a neighbour,
    // and puts it in doubt, so that it is proved where the rounding allows;
    // `estimate`, where positive, is the estimate of lambda_2 that run hands inertia after each
    // round;
    // `in_turn` runs the methods one after another, each to its end, in the order above, so that which
    // answers does not hang on their times (else they run in the order the schedule prefers, which
    // `first` names); the thread of the schedule's method k + 1 (in that order, of those that race)
    // cannot be started where bit k of `failed_threads` is set.
    m.def(
        "fiedler_trace",
        [](const ArrayGraph& g, std::int64_t factor_entries_per_input, std::uint32_t broken_incomplete_factors,
           std::uint32_t throwing_runs, bool out_of_memory, double lanczos_tolerance_floor,
           std::uint32_t staged_factor_entries, std::uint32_t failing_solve, bool failed_probes,
           const std::vector<std::string>& methods, int threads, bool unreliable_inertia,
           std::uint32_t untrusted_counts, double inflation,
           double estimate, bool in_turn, std::uint32_t failed_threads) {
            static const char* const names[] = {"none", "lanczos", "iterations", "factor", "factor past the budget"};
            detail::FiedlerLimits limits;
            limits.factor_entries_per_input = factor_entries_per_input;
            limits.lanczos_tolerance_floor = lanczos_tolerance_floor;
            limits.staged_failed_probes = failed_probes;
            limits.staged_factor_entries = staged_factor_entries;
            limits.failing_solve = failing_solve;
            limits.broken_incomplete_factors = broken_incomplete_factors;
            limits.throwing_runs = throwing_runs;
            limits.out_of_memory = out_of_memory;
            limits.unreliable_inertia = unreliable_inertia;
            limits.untrusted_counts = untrusted_counts;
            limits.staged_inflation = inflation;
            limits.staged_estimate = estimate;
            limits.threads = threads;
            limits.in_turn = in_turn;
            limits.staged_thread_failures = failed_threads;
            limits.methods = 0;
            for (const std::string& name : methods) {
                int bit = 1;
                while (bit < 4 && name != names[bit]) ++bit;
                if (bit == 4) throw py::value_error("fiedler_trace: unknown method " + name);
                limits.methods |= 1u << (bit - 1);
            }
            const double value = detail::algebraic_connectivity(g, limits);
            py::dict trace;
            trace["value"] = value;
            trace["method"] = names[static_cast<int>(limits.method)];
            trace["first"] = names[static_cast<int>(limits.first)];
            trace["isolated"] = limits.isolated;
            trace["certified"] = limits.certified;
            trace["priced_by_count"] = limits.priced_by_count;
            trace["factorisations"] = limits.factorisations;
            trace["inertia_factorisations"] = limits.inertia_factorisations;
            trace["runs"] = limits.runs;
            trace["lanczos_runs"] = limits.lanczos_runs;
            trace["preconditioners"] = limits.preconditioners;
            trace["diagonal_first"] = limits.diagonal_first;
            trace["lanczos_iterations"] = limits.lanczos_iterations;
            trace["solves"] = limits.solves;
            trace["hand_on_solves"] = limits.hand_on_solves;
            return trace;
        },
        py::arg("graph"), py::arg("factor_entries_per_input") = 64, py::arg("broken_incomplete_factors") = 0,
        py::arg("throwing_runs") = 0, py::arg("out_of_memory") = false,
        py::arg("lanczos_tolerance_floor") = detail::FiedlerLimits{}.lanczos_tolerance_floor,
        py::arg("staged_factor_entries") = 0, py::arg("failing_solve") = 0, py::arg("failed_probes") = false,
        py::arg("methods") = std::vector<std::string>{"lanczos", "iterations", "factor"}, py::arg("threads") = 0,
        py::arg("unreliable_inertia") = false,
        py::arg("untrusted_counts") = 0, py::arg("inflation") = 0.0, py::arg("estimate") = 0.0, py::arg("in_turn") = false,
        py::arg("failed_threads") = 0);
}

TARVIK_HOOK(metrics_fiedler_schedule) {
    // Fake methods under the schedule the Fiedler methods run in, each on a clock of its own that it
    // advances by `step` seconds a step, so that what each is charged does not hang on the machine.
    // Method m answers once it has run work[m] (infinite: never; negative: it fails after -work[m]),
    // is expected to take expected[m] where it leads, and from its first step projects claims[m] less
    // its running time (where claims[m] is positive). Methods in order of preference on `threads`
    // threads at once, followers at `share` (0: in turn). The winner (None where none answered), each
    // method's running time, and whether a projection passed the lead.
    m.def(
        "fiedler_schedule",
        [](const std::vector<double>& work, const std::vector<double>& expected, const std::vector<double>& claims,
           int threads, double share, double step) {
            const std::size_t n = work.size();
            if (expected.size() != n || claims.size() != n || !(step > 0.0))
                throw py::value_error("fiedler_schedule: one work, expectation and claim a method, and a positive step");
            std::unique_ptr<std::atomic<double>[]> clocks(new std::atomic<double>[n]);
            for (std::size_t k = 0; k < n; ++k) clocks[k] = 0.0;
            fiedler::Race race(n, threads, share, [&](std::size_t k) { return clocks[k].load(); });
            for (std::size_t k = 0; k < n; ++k) race.expect(k, expected[k]);
            {
                py::gil_scoped_release release;
                fiedler::run_on_threads(race, n, 0, [&](std::size_t k) {
                    try {
                        race.start(k);
                        for (;;) {
                            clocks[k] = clocks[k].load() + step;
                            race.charge(k);
                            const double t = race.clock(k);
                            if (claims[k] > 0.0) race.project(k, std::max(claims[k] - t, 0.0));
                            if (work[k] >= 0.0 && t >= work[k]) {
                                race.answer(k);
                                break;
                            }
                            if (work[k] < 0.0 && t >= -work[k]) break;
                        }
                    } catch (const fiedler::Overtaken&) {
                    }
                    race.finish(k);
                });
            }
            py::list times;
            for (std::size_t k = 0; k < n; ++k) times.append(race.running_time(k));
            py::dict out;
            out["winner"] = race.winner() ? py::cast(*race.winner()) : py::none();
            out["lead_passed"] = race.lead_passed();
            out["times"] = times;
            return out;
        },
        py::arg("work"), py::arg("expected"), py::arg("claims"), py::arg("threads") = 1,
        py::arg("share") = fiedler::FOLLOWER_SHARE, py::arg("step") = 1e-3);
}
