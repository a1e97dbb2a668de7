#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "core/graph.hpp"
#include "hook.hpp"
#include "metrics/fiedler.hpp"
#include "metrics/fiedler/factor.hpp"
#include "metrics/fiedler/measured_run.hpp"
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
    // (ok, eigenvalues ascending, last component of each one's unit eigenvector) of the symmetric
    // tridiagonal matrix with diagonal `diagonal` and off-diagonal `off` (one shorter), as a Lanczos
    // run's Ritz pairs read it.
    m.def("tridiagonal_values", [](const std::vector<double>& diagonal, const std::vector<double>& off) {
        const Eigen::Index n = static_cast<Eigen::Index>(diagonal.size());
        if (off.size() + 1 != diagonal.size()) throw py::value_error("tridiagonal_values: off must be one shorter");
        Eigen::MatrixXd h = Eigen::MatrixXd::Zero(n, n);
        for (Eigen::Index i = 0; i < n; ++i) h(i, i) = diagonal[static_cast<std::size_t>(i)];
        for (Eigen::Index i = 0; i + 1 < n; ++i) h(i, i + 1) = h(i + 1, i) = off[static_cast<std::size_t>(i)];
        const fiedler::TridiagonalValues t = fiedler::tridiagonal_values(h);
        std::vector<double> values(t.values.data(), t.values.data() + t.values.size());
        std::vector<double> last(t.last.data(), t.last.data() + t.last.size());
        return py::make_tuple(t.ok, values, last);
    });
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
    // round; `near` false leaves out the isolation against a shift just below that run's estimate, and
    // with `remade_out_of_memory` the factor it lets go runs out of memory where it is made again;
    // `clock_rate`, where positive, runs each method's clock that many times as fast as the wall's, and
    // `uneven_clocks` makes them jump ahead now and then, as a busy machine makes them;
    // `bettered_start`, where positive, leaves the start vector a vector at that fraction of the residual
    // the iterations' short space began from once that space stalls, as a Lanczos run beside may;
    // `in_turn` runs the methods one after another, each to its end, in the order above, so that which
    // answers does not hang on their times (else they run in the order the schedule prefers, which
    // `first` names); the thread of the schedule's method k + 1 (in that order, of those that race)
    // cannot be started where bit k of `failed_threads` is set; `expected`, where not negative, is what
    // is expected of every method (0: the others may follow the first at once); with
    // `threads_without_heap` every eigen-solver run on a thread made for its method runs out of memory.
    m.def(
        "fiedler_trace",
        [](const ArrayGraph& g, std::int64_t factor_entries_per_input, std::uint32_t broken_incomplete_factors,
           std::uint32_t throwing_runs, bool out_of_memory, double lanczos_tolerance_floor,
           std::uint32_t staged_factor_entries, std::uint32_t failing_solve, bool failed_probes,
           const std::vector<std::string>& methods, int threads, bool unreliable_inertia,
           std::uint32_t untrusted_counts, double inflation,
           double estimate, bool in_turn, std::uint32_t failed_threads, double expected, bool threads_without_heap, bool near,
           double clock_rate, bool uneven_clocks, bool remade_out_of_memory, double bettered_start) {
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
            limits.staged_expected = expected;
            limits.staged_threads_without_heap = threads_without_heap;
            limits.staged_without_near = !near;
            limits.staged_remade_out_of_memory = remade_out_of_memory;
            limits.staged_clock_rate = clock_rate;
            limits.staged_uneven_clocks = uneven_clocks;
            limits.staged_bettered_start = bettered_start;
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
            trace["short_solves"] = limits.short_solves;
            trace["hand_on_solves"] = limits.hand_on_solves;
            trace["floor_solves"] = limits.floor_solves;
            trace["threads_made"] = limits.threads_made;
            trace["run_again"] = limits.run_again;
            trace["repriced"] = limits.repriced;
            trace["lead_passed"] = limits.lead_passed;
            return trace;
        },
        py::arg("graph"), py::arg("factor_entries_per_input") = 64, py::arg("broken_incomplete_factors") = 0,
        py::arg("throwing_runs") = 0, py::arg("out_of_memory") = false,
        py::arg("lanczos_tolerance_floor") = detail::FiedlerLimits{}.lanczos_tolerance_floor,
        py::arg("staged_factor_entries") = 0, py::arg("failing_solve") = 0, py::arg("failed_probes") = false,
        py::arg("methods") = std::vector<std::string>{"lanczos", "iterations", "factor"}, py::arg("threads") = 0,
        py::arg("unreliable_inertia") = false,
        py::arg("untrusted_counts") = 0, py::arg("inflation") = 0.0, py::arg("estimate") = 0.0, py::arg("in_turn") = false,
        py::arg("failed_threads") = 0, py::arg("expected") = -1.0, py::arg("threads_without_heap") = false,
        py::arg("near") = true, py::arg("clock_rate") = 0.0, py::arg("uneven_clocks") = false,
        py::arg("remade_out_of_memory") = false, py::arg("bettered_start") = 0.0);
}

TARVIK_HOOK(metrics_fiedler_schedule) {
    // Fake methods under the schedule the Fiedler methods run in, each on a clock of its own that it
    // advances by `step` seconds a step, so that what each is charged does not hang on the machine.
    // Method m answers once it has run work[m] (infinite: never; negative: it fails after -work[m]),
    // is expected to take expected[m] where it leads, and from its first step (or once it has run
    // claims_from[m]) projects claims[m] less its running time (where claims[m] is positive; with
    // `claims_once`, at that step only); where floors[m] is not 0, from its first step it says it needs
    // at least floors[m] less its running time (held against the memory bound alone; with
    // `floors_once`, at that step only). Where out_of_memory[m] is not negative it runs out
    // of memory once it has run that long, on any thread, or with `own_thread_only` only on a thread
    // made for it (with `out_of_memory_once`, only the first time). Where `speeds` is not empty, a memory
    // bound is re-priced by them, read in turn each time it is due (the last again once they run out),
    // each reading taking a millisecond of wall time.
    // Methods in order of preference on `threads` threads at once, followers at their
    // share (`share` 0: in turn); the thread of method k + 1 cannot be made where bit k of
    // `failed_threads` is set. The winner (None where none answered), each method's running time in
    // all, whether a projection passed the lead, for each method the leader's running time when a
    // thread of its own was made for it (None where none was), whether the call ends in a want of
    // memory, the method whose want of memory bounded the others where the bound stopped one (None
    // else), the methods run again alone after they were crowded out of memory, how many times a
    // memory bound was re-priced, and the most readings of `speeds` made at once.
    m.def(
        "fiedler_schedule",
        [](const std::vector<double>& work, const std::vector<double>& expected, const std::vector<double>& claims,
           int threads, double share, double step, std::uint32_t failed_threads, std::vector<double> out_of_memory,
           bool own_thread_only, std::vector<double> claims_from, bool out_of_memory_once, bool claims_once,
           std::vector<double> floors, bool floors_once, std::vector<double> speeds) {
            const std::size_t n = work.size();
            std::vector<char> ran_out(n, 0), claimed(n, 0), floored(n, 0);
            if (out_of_memory.empty()) out_of_memory.assign(n, -1.0);
            if (claims_from.empty()) claims_from.assign(n, 0.0);
            if (floors.empty()) floors.assign(n, 0.0);
            if (expected.size() != n || claims.size() != n || out_of_memory.size() != n || claims_from.size() != n ||
                floors.size() != n || !(step > 0.0))
                throw py::value_error("fiedler_schedule: one work, expectation and claim a method, and a positive step");
            if (share != 0.0 && share != fiedler::FOLLOWER_SHARE)
                throw py::value_error("fiedler_schedule: share is the followers' share or 0");
            std::unique_ptr<std::atomic<double>[]> clocks(new std::atomic<double>[n]);
            for (std::size_t k = 0; k < n; ++k) clocks[k] = 0.0;
            fiedler::Plan plan;
            plan.expected = expected;
            plan.threads = threads;
            plan.in_turn = share == 0.0;
            plan.staged_thread_failures = failed_threads;
            plan.clock = [&](std::size_t k) { return clocks[k].load(); };
            std::atomic<std::size_t> speeds_read{0};
            std::atomic<int> reading{0}, most_at_once{0};
            if (!speeds.empty())
                plan.speed = [&] {
                    const int now = ++reading;
                    int most = most_at_once.load();
                    while (now > most && !most_at_once.compare_exchange_weak(most, now)) {
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    --reading;
                    return speeds[std::min<std::size_t>(speeds_read++, speeds.size() - 1)];
                };
            fiedler::Result result;
            {
                py::gil_scoped_release release;
                result = fiedler::run_schedule(plan, [&](std::size_t k, const fiedler::Meter& meter) {
                    for (;;) {
                        const double t = meter.clock();
                        if (out_of_memory[k] >= 0.0 && t >= out_of_memory[k] &&
                            (!own_thread_only || fiedler::on_thread_of_its_own()) &&
                            !(out_of_memory_once && ran_out[k])) {
                            ran_out[k] = 1;
                            throw std::bad_alloc();
                        }
                        clocks[k] = clocks[k].load() + step;
                        meter.charge();
                        const double now = meter.clock();
                        if (claims[k] > 0.0 && now >= claims_from[k] && !(claims_once && claimed[k])) {
                            claimed[k] = 1;
                            meter.project(std::max(claims[k] - now, 0.0));
                        }
                        if (floors[k] != 0.0 && !(floors_once && floored[k])) {
                            floored[k] = 1;
                            meter.at_least(floors[k] - now);
                        }
                        if (work[k] >= 0.0 && now >= work[k]) return fiedler::Outcome::answered;
                        if (work[k] < 0.0 && now >= -work[k]) return fiedler::Outcome::failed;
                    }
                });
            }
            py::list made_at;
            for (double at : result.thread_made_at) made_at.append(std::isnan(at) ? py::none() : py::cast(at));
            py::dict out;
            out["winner"] = result.winner ? py::cast(*result.winner) : py::none();
            out["lead_passed"] = result.lead_passed;
            out["times"] = result.running_time;
            out["threads_made_at"] = made_at;
            out["out_of_memory"] = static_cast<bool>(result.memory_error);
            out["short_of_memory"] = result.short_of_memory ? py::cast(*result.short_of_memory) : py::none();
            out["run_again"] = result.run_again;
            out["repriced"] = result.repriced;
            out["speeds_at_once"] = most_at_once.load();
            return out;
        },
        py::arg("work"), py::arg("expected"), py::arg("claims"), py::arg("threads") = 1,
        py::arg("share") = fiedler::FOLLOWER_SHARE, py::arg("step") = 1e-3, py::arg("failed_threads") = 0,
        py::arg("out_of_memory") = std::vector<double>{}, py::arg("own_thread_only") = false,
        py::arg("claims_from") = std::vector<double>{}, py::arg("out_of_memory_once") = false,
        py::arg("claims_once") = false, py::arg("floors") = std::vector<double>{},
        py::arg("floors_once") = false, py::arg("speeds") = std::vector<double>{});
}

TARVIK_HOOK(metrics_fiedler_speed_gauge) {
    // The gauge of the machine's speed with its readings staged: `priced` made as the expectations are
    // priced, then `readings` each read as the bound is re-priced. What each of the latter tells. With
    // `real`, the gauge times its own work: two readings as priced, then one for each of `readings`.
    m.def(
        "fiedler_speed_gauge",
        [](const std::vector<double>& priced, const std::vector<double>& readings, bool real) {
            std::size_t next = 0;
            std::vector<double> staged = priced;
            staged.insert(staged.end(), readings.begin(), readings.end());
            fiedler::SpeedGauge gauge = real ? fiedler::SpeedGauge() : fiedler::SpeedGauge([&] { return staged.at(next++); });
            for (std::size_t k = 0; k < (real ? 2 : priced.size()); ++k) gauge.price();
            std::vector<double> told;
            for (std::size_t k = 0; k < readings.size(); ++k) told.push_back(gauge.speed());
            return told;
        },
        py::arg("priced"), py::arg("readings"), py::arg("real") = false);
}
