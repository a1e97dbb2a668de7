#include "metrics/fiedler.hpp"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>
#include <functional>
#include <new>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/team_size.hpp"
#include "metrics/fiedler/common.hpp"
#include "metrics/fiedler/factor.hpp"
#include "metrics/fiedler/iterations.hpp"
#include "metrics/fiedler/lanczos.hpp"
#include "metrics/fiedler/scheduler.hpp"
#include "metrics/graph_matrices.hpp"
#include "metrics/sparse_factor.hpp"

namespace tarvik {

// Above the dense size three methods seek lambda_2: a Lanczos run on sigma I - L, shift-invert by
// conjugate gradients, and, where the exact factor fits the memory budget, shift-invert over it with
// lambda_2 isolated by inertia where that stalls. What is known before the work puts one first; the
// others follow at a bounded share of its running time only where it runs past what was expected of
// it (see Race), and the first that converges wins. Every answer passes the same test, so whichever
// wins the value is lambda_2 within that test; which wins, and so the last digits, may differ from run
// to run.

namespace fiedler {

namespace {

// Connectivity of the undirected view, by union-find over the arcs: a graph that is connected only
// through arcs pointing towards some node is still in one piece for the Laplacian.
bool weakly_connected(const ArrayGraph& graph) {
    const std::uint32_t n = graph.node_count();
    std::vector<std::uint32_t> parent(n);
    std::iota(parent.begin(), parent.end(), 0u);
    auto find = [&](std::uint32_t x) {
        while (parent[x] != x) {
            parent[x] = parent[parent[x]];
            x = parent[x];
        }
        return x;
    };
    std::uint32_t components = n;
    for (std::uint32_t u = 0; u < n; ++u)
        for (std::uint32_t v : graph.outgoing_targets(u)) {
            const std::uint32_t a = find(u), b = find(v);
            if (a != b) {
                parent[std::max(a, b)] = std::min(a, b);
                --components;
            }
        }
    return components == 1;
}

// The order of the Laplacian's rows and columns by decreasing length (degree), ties in node order:
// Q, with Q L Q^-1 the reordered Laplacian. Rows of equal length next to each other let the
// products' inner loops run the same count row after row.
Ldlt::Ordering by_degree(const SparseMatrix& laplacian) {
    const int n = static_cast<int>(laplacian.rows());
    std::vector<int> order(static_cast<std::size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    const int* outer = laplacian.outerIndexPtr();
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return outer[a + 1] - outer[a] > outer[b + 1] - outer[b]; });
    Ldlt::Ordering q(n);
    for (int k = 0; k < n; ++k) q.indices()[order[static_cast<std::size_t>(k)]] = k;
    return q;
}

SparseMatrix reordered(const SparseMatrix& a, const Ldlt::Ordering& q) {
    SparseMatrix b(a.rows(), a.cols());
    b = a.twistedBy(q);
    b.makeCompressed();
    return b;
}

// Threads the methods may run on at once: one inside a parallel region that can start no team of its
// own, else the cap of the library's parallel regions.
int race_threads(const detail::FiedlerLimits& limits) {
    if (limits.threads > 0) return limits.threads;
    if (omp_get_active_level() >= omp_get_max_active_levels()) return 1;
    return max_team_threads();
}

// Adds what a method counted to the caller's record.
void add_counts(detail::FiedlerLimits& into, const detail::FiedlerLimits& from) {
    into.factorisations += from.factorisations;
    into.inertia_factorisations += from.inertia_factorisations;
    into.runs += from.runs;
    into.lanczos_runs += from.lanczos_runs;
    into.lanczos_iterations += from.lanczos_iterations;
    into.preconditioners += from.preconditioners;
    into.diagonal_first = into.diagonal_first || from.diagonal_first;
    into.solves += from.solves;
    into.short_solves += from.short_solves;
    into.hand_on_solves += from.hand_on_solves;
    into.floor_solves = std::max(into.floor_solves, from.floor_solves);
}

// The share of what the factor costs to its first test that a short Lanczos run may take before it,
// for the chance to answer at once: an eighth, half the followers' share, since it buys speed, not certainty.
constexpr double PROBE_SHARE = FOLLOWER_SHARE / 2.0;

struct Method {
    detail::FiedlerMethod method;
    double expected;  // seconds expected of it where it leads, from what is known before the work; 0: unknown
    std::function<std::optional<FiedlerEstimate>(detail::FiedlerLimits&, const Meter&)> run;
    // False where it lacks what it needs (the ordering, or a factor within the budget) and returns
    // nothing, or rethrows the ordering's want of memory, as soon as it runs.
    bool may_answer = true;
    double bytes = 0.0;  // about the most memory it holds at once, beyond what is made before the methods
    double answer_expected = 0.0;  // seconds to its soonest answer, where known (else `expected`)
};

// What the MemoryError of a call says where a method that ran out of memory bounded the others: about
// how much more memory it needs than the memory caps leave (the room read now, the methods' memory
// freed), or what it needs in all where no cap is set.
std::string short_of_memory_message(const Method& method) {
    const char* name = method.method == detail::FiedlerMethod::factor       ? "the exact factor"
                       : method.method == detail::FiedlerMethod::iterations ? "shift-invert by conjugate gradients"
                                                                            : "the Lanczos run";
    const double mib = 1024.0 * 1024.0;
    const double room = memory_room();
    const bool capped = std::isfinite(room);
    const double more = capped ? method.bytes - std::max(room, 0.0) : method.bytes;
    return "algebraic_connectivity: out of memory: " + std::string(name) + " needs about " +
           std::to_string(static_cast<long long>(std::ceil(std::max(more, mib) / mib))) + " MiB" +
           (capped && more > 0.0 ? " more than the memory limit leaves" : "") +
           ", and the methods that need less would take more than " +
           std::to_string(static_cast<int>(MEMORY_BOUND_FACTOR)) + " times as long";
}

// A want of memory with the call's own message: Python's MemoryError.
class OutOfMemory : public std::bad_alloc {
public:
    explicit OutOfMemory(std::string what) : what_(std::make_shared<const std::string>(std::move(what))) {}
    const char* what() const noexcept override { return what_->c_str(); }

private:
    std::shared_ptr<const std::string> what_;
};

// Runs the methods in their order of preference under the schedule (see run_schedule), each with a
// record of its own whose staged failures count its own runs and solves; their counts are added to
// `limits`. The winner's estimate, or nothing where every method failed or one proved that none can
// answer. std::bad_alloc where none answers and one ran out of memory (OutOfMemory, saying how much
// more it needs, where that bounded the others).
std::optional<FiedlerEstimate> race(const std::vector<Method>& methods, detail::FiedlerLimits& limits,
                                    Race::Speed speed = {}) {
    if (methods.empty()) return std::nullopt;
    // Each method's record: the caller's settings and staged failures, its own counts.
    detail::FiedlerLimits staged = limits;
    staged.factorisations = staged.inertia_factorisations = staged.runs = staged.lanczos_runs = 0;
    staged.lanczos_iterations = staged.preconditioners = staged.solves = staged.hand_on_solves = 0;
    staged.threads_made = staged.run_again = staged.repriced = 0;
    staged.diagonal_first = staged.isolated = staged.certified = staged.priced_by_count = staged.lead_passed = false;
    std::vector<detail::FiedlerLimits> records(methods.size(), staged);
    std::vector<std::optional<FiedlerEstimate>> answers(methods.size());
    Plan plan;
    for (const Method& m : methods) {
        plan.expected.push_back(limits.staged_expected >= 0.0 ? limits.staged_expected : m.expected);
        plan.may_answer.push_back(m.may_answer);
        plan.answer_expected.push_back(m.answer_expected);
    }
    plan.threads = race_threads(limits);
    plan.in_turn = limits.in_turn;
    plan.staged_thread_failures = limits.staged_thread_failures;
    plan.speed = std::move(speed);
    if (limits.staged_clock_rate > 0.0 || limits.staged_uneven_clocks) {
        using Wall = std::chrono::steady_clock;
        const Wall::time_point origin = Wall::now();
        const double rate = limits.staged_clock_rate > 0.0 ? limits.staged_clock_rate : 1.0;
        const bool uneven = limits.staged_uneven_clocks;
        plan.clock = [origin, rate, uneven](std::size_t m) {
            const double wall = std::chrono::duration<double>(Wall::now() - origin).count();
            const double jumps = uneven ? std::floor(wall / (0.05 * static_cast<double>(m + 1))) : 0.0;
            return rate * wall + 0.1 * jumps;
        };
    }
    const Result result = run_schedule(plan, [&](std::size_t m, const Meter& meter) {
        try {
            answers[m] = methods[m].run(records[m], meter);
        } catch (const Unresolvable&) {
            return Outcome::none_can_answer;
        }
        return answers[m] ? Outcome::answered : Outcome::failed;
    });
    limits.threads_made += static_cast<std::uint32_t>(result.threads_made);
    limits.run_again += static_cast<std::uint32_t>(result.run_again);
    limits.repriced += static_cast<std::uint32_t>(result.repriced);
    limits.lead_passed = limits.lead_passed || result.lead_passed;
    for (const detail::FiedlerLimits& r : records) add_counts(limits, r);
    if (!result.winner) {
        if (result.memory_error && !result.concluded) {
            if (result.short_of_memory) {
                // The room the message reads is what is left once the methods' free memory is back.
                give_back_free_memory();
                throw OutOfMemory(short_of_memory_message(methods[*result.short_of_memory]));
            }
            std::rethrow_exception(result.memory_error);
        }
        return std::nullopt;
    }
    const std::size_t winner = *result.winner;
    limits.method = methods[winner].method;
    limits.isolated = records[winner].isolated;
    limits.certified = records[winner].certified;
    limits.priced_by_count = records[winner].priced_by_count;
    return std::move(answers[winner]);
}

}  // namespace

}  // namespace fiedler

namespace detail {

using namespace fiedler;

double algebraic_connectivity(const ArrayGraph& graph, FiedlerLimits& limits) {
    // The caller's thread makes the runtime's exception state before anything is allocated.
    make_exception_state();
    const std::uint32_t n = graph.node_count();
    if (n < 2) return 0.0;
    if (!weakly_connected(graph)) return 0.0;
    SparseMatrix laplacian = build_laplacian(graph);

    if (n <= DENSE_LIMIT) {
        const double lambda2 = dense_eigenvalues(laplacian)[1];
        return lambda2 > 0.0 ? lambda2 : 0.0;
    }

    // Node 0 is grounded. Every method works on the rows in order of length; the factor's ordering is
    // made in node order, here, before any method: the exact factor and the incomplete one need it, and
    // the count on it tells what the exact factor costs. Where it cannot get its memory, the Lanczos run,
    // which needs least, is left.
    auto racing = [&](FiedlerMethod m) { return (limits.methods >> (static_cast<int>(m) - 1)) & 1u; };
    const Ldlt::Ordering q = by_degree(laplacian);
    std::optional<Ldlt> ldlt;
    std::exception_ptr unordered;
    if (racing(FiedlerMethod::factor) || racing(FiedlerMethod::iterations)) try {
        SparseMatrix in_node_order = laplacian;
        in_node_order.coeffRef(0, 0) += 1.0;
        ldlt.emplace();
        ldlt->order(in_node_order, q);
    } catch (const std::bad_alloc&) {
        ldlt.reset();
        unordered = std::current_exception();
    }
    laplacian = reordered(laplacian, q);
    SparseMatrix grounded = laplacian;
    grounded.coeffRef(q.indices()[0], q.indices()[0]) += 1.0;
    // The factor's memory stays linear in the input: at most factor_entries_per_input entries for each
    // node and each edge (an entry of the Laplacian's lower triangle), saturating at what the index holds.
    const double input = static_cast<double>(laplacian.nonZeros() + n) / 2.0;
    const double per_input = static_cast<double>(std::max<std::int64_t>(limits.factor_entries_per_input, 0));
    const std::int64_t budget = per_input * input >= static_cast<double>(MAX_FACTOR_ENTRIES)
                                    ? MAX_FACTOR_ENTRIES
                                    : static_cast<std::int64_t>(per_input * input);
    const std::int64_t within_budget = budget - limits.staged_factor_entries;
    auto ordered = [&]() -> const Ldlt& {
        if (!ldlt) std::rethrow_exception(unordered);
        return *ldlt;
    };

    // What is known before the work: the factor's count, timed, and the time of a multiply-add of a
    // product. The factor's expected time is that of its factorisation (the count's walk, then about
    // half the sum of its squared column counts in multiply-adds) and of the steps of a full-space run
    // before its first test: a solve, a pass down and up the factor whose entries cost about three of a
    // product's each (as in the iterations' steps), and the work on the basis. The Lanczos run's is
    // that of its cap where it follows; where it leads, the time until it first reads its rate.
    const Meter alone;
    // Under a memory cap, a memory bound is priced again as the methods run under it by how the
    // machine's speed has changed since (see REPRICE_GROWTH): gauged as the product is timed, and again
    // then. Not on a graph smaller than the gauge's grid: its expectations lie mostly far below the
    // bound's floor, and the gauge would cost it more than its product's timing.
    std::optional<SpeedGauge> gauge;
    if (std::isfinite(memory_room()) && laplacian.nonZeros() >= SpeedGauge::GAUGE_ENTRIES) {
        try {
            gauge.emplace();
            gauge->price();
        } catch (const std::bad_alloc&) {
            gauge.reset();
        }
    }
    const double multiply_add = multiply_add_seconds(laplacian, alone);
    if (gauge) gauge->price();
    Ldlt::Count count;
    double walk = 0.0;
    if (ldlt && racing(FiedlerMethod::factor)) {
        const double before = alone.clock();
        count = ldlt->count_factor(within_budget);
        walk = alone.clock() - before;
    }
    const double factorisation = walk + 0.5 * count.flops * multiply_add;
    const double factor_step = factor_step_work(static_cast<double>(count.entries), n) * multiply_add;
    const double factor_seconds = factorisation + static_cast<double>(KRYLOV_SPACE + 2) * factor_step;
    // What is expected of it as the leader: the time until it first measures its rate, its factorisation
    // and a first round (a space, then half a space a restart).
    const double factor_expected =
        factorisation + (static_cast<double>(KRYLOV_SPACE) * (1.0 + MEASURED_RESTARTS / 2.0) + 1.0) * factor_step;
    double lanczos_seconds = lanczos_cap_work(laplacian) * multiply_add;
    // The factor goes first where it fits the budget and costs no more than a Lanczos run may. Else the
    // Lanczos run goes first: it needs no set-up, its rate, once its residual is below its bound on
    // lambda_2 (within two rounds on most graphs), tells whether the others join, where its rates say
    // its cap falls short it gives up for them (a power-law graph, whose hubs spread the spectrum),
    // and where past twice what was expected of it its residual is not, it passes the lead and follows
    // (a long path hung off a graph, or a long 3-D torus). The shift-invert runs begin from the vector
    // it leaves.
    const bool factor_first = racing(FiedlerMethod::factor) && count.within && factor_seconds <= lanczos_seconds;
    const double product_seconds = (static_cast<double>(laplacian.nonZeros()) + lanczos_basis_work(n)) * multiply_add;
    // Where the factor would go first and a short Lanczos run costs at most PROBE_SHARE of what the
    // factor costs to its first test, that run is made first: where lambda_2 stands apart against the shift (a
    // complete graph, say, whose factor is dense) it answers for a fraction of the factor's price. Its
    // rate is not read: a Lanczos run's first products gain digits faster than the rest.
    if (factor_first && !limits.in_turn && racing(FiedlerMethod::lanczos) &&
        static_cast<double>(LANCZOS_PROBE_PRODUCTS) * product_seconds <= PROBE_SHARE * factor_seconds) {
        const LanczosProbe probe = lanczos_probe(laplacian, limits);
        if (probe.answer) {
            limits.first = limits.method = FiedlerMethod::lanczos;
            return probe.answer->value;
        }
    }
    // Leading, the Lanczos run is expected to read its rate after LANCZOS_EXPECTED_PRODUCTS products.
    if (!factor_first) lanczos_seconds = LANCZOS_EXPECTED_PRODUCTS * product_seconds;
    // About the most memory each holds at once: a Krylov basis and a few vectors more; the iterations'
    // incomplete factor (the grounded Laplacian's lower triangle, 12 bytes an entry, made beside a copy),
    // and the vectors of the conjugate gradients; the exact factor (12 bytes an entry and 40 a column),
    // and where it isolates lambda_2, two factors, an ordered copy of the Laplacian and a block of
    // vectors in place of the run's factor and basis.
    const double vector_bytes = 8.0 * static_cast<double>(n);
    const double basis_bytes = static_cast<double>(KRYLOV_SPACE + 4) * vector_bytes;
    const double lower_bytes = 12.0 * static_cast<double>(laplacian.nonZeros() + n) / 2.0;
    const double factor_bytes = 12.0 * static_cast<double>(count.entries) + 40.0 * static_cast<double>(n);
    const double lanczos_bytes = basis_bytes;
    const double iterations_bytes = 2.0 * lower_bytes + basis_bytes + 6.0 * vector_bytes;
    const double factor_method_bytes =
        std::max(factor_bytes + basis_bytes, 2.0 * factor_bytes + 2.0 * lower_bytes + 16.0 * vector_bytes);
    // Where a Lanczos run leaves its vector, the shift-invert runs begin.
    StartVector start;
    std::vector<Method> methods;
    if (racing(FiedlerMethod::lanczos))
        methods.push_back({FiedlerMethod::lanczos, lanczos_seconds, [&](FiedlerLimits& l, const Meter& meter) {
                               return fiedler_by_shifted_lanczos(laplacian, l, meter, &start);
                           }, true, lanczos_bytes});
    if (racing(FiedlerMethod::iterations))
        methods.push_back({FiedlerMethod::iterations, 0.0, [&](FiedlerLimits& l, const Meter& meter) {
                               const Ldlt& ordering = ordered();
                               // Where the exact factor runs beside and takes at most twice the multiply-adds
                               // of the incomplete one (little fill: cliques, trees, paths), its method
                               // makes its factor for at most about twice the incomplete one's cost and
                               // solves in one pass where these iterations would make several: the
                               // incomplete factor is made only where the diagonal fails. Its count
                               // stops early: a factor of at most 2 F multiply-adds (the sum of its
                               // squared column counts) has at most sqrt(2 F n) entries.
                               const auto factor = std::find_if(methods.begin(), methods.end(), [](const Method& x) {
                                   return x.method == FiedlerMethod::factor;
                               });
                               const bool exact = factor != methods.end() &&
                                                  meter.alongside(static_cast<std::size_t>(factor - methods.begin())) && [&] {
                                   const double most = 2.0 * incomplete_flops(grounded, ordering.ordering_permutation());
                                   const double entries = std::sqrt(most * static_cast<double>(grounded.rows()));
                                   const Ldlt::Count c = ordering.count_factor(
                                       std::min<std::int64_t>(within_budget, static_cast<std::int64_t>(std::min(entries, 9e18))));
                                   meter.charge();
                                   return c.within && c.flops <= most;
                               }();
                               ConjugateGradients cg(grounded, ordering.ordering_permutation(), l, meter, exact);
                               const std::size_t at = static_cast<std::size_t>(factor - methods.begin());
                               return cg.fiedler(laplacian, l, meter, [&] { return !exact || meter.alongside(at); },
                                                 &start);
                           },
                           ldlt.has_value(), iterations_bytes});
    // The factor takes part where it fits the budget.
    if (racing(FiedlerMethod::factor))
        methods.push_back({FiedlerMethod::factor, factor_expected,
                           [&](FiedlerLimits& l, const Meter& meter) -> std::optional<FiedlerEstimate> {
                               const Ldlt& ordering = ordered();
                               if (!count.within) return std::nullopt;
                               // A factorisation cannot be stopped once begun: behind another method it
                               // waits until its share holds it.
                               meter.wait_for_others(factorisation);
                               return fiedler_by_factor(ordering, grounded, laplacian, l, meter, &start);
                           },
                           ldlt.has_value() && count.within, factor_method_bytes, factor_seconds});
    // In the order of preference; in turn, tests name the method that answers by the order above.
    if (!limits.in_turn) {
        const auto at = [&](FiedlerMethod m) {
            return std::find_if(methods.begin(), methods.end(), [&](const Method& x) { return x.method == m; });
        };
        if (factor_first) std::rotate(methods.begin(), at(FiedlerMethod::factor), methods.end());
    }
    if (!methods.empty()) limits.first = methods.front().method;
    Race::Speed speed;
    if (gauge) speed = [&gauge] { return gauge->speed(); };
    if (std::optional<FiedlerEstimate> e = race(methods, limits, std::move(speed))) return e->value;

    // Every method that raced has failed. The factor past the budget, where the index can hold it, is
    // slow but exact (past the index, its entries alone would take 25 GB).
    if (racing(FiedlerMethod::factor) && ldlt) {
        // One count tells both whether the factor was past the budget and whether the index holds it.
        const Ldlt::Count whole = ldlt->count_factor(MAX_FACTOR_ENTRIES - limits.staged_factor_entries);
        if (whole.within && whole.entries > within_budget) {
            const std::vector<Method> past{{FiedlerMethod::factor_past_budget, 0.0, [&](FiedlerLimits& l, const Meter& meter) {
                                                return fiedler_by_factor(*ldlt, grounded, laplacian, l, meter);
                                            }}};
            if (std::optional<FiedlerEstimate> e = race(past, limits)) return e->value;
        }
    }
    throw std::runtime_error("algebraic_connectivity: no method converged on this connected graph of " +
                             std::to_string(n) + " nodes");
}

}  // namespace detail

double algebraic_connectivity(const ArrayGraph& graph) {
    detail::FiedlerLimits limits;
    try {
        return detail::algebraic_connectivity(graph, limits);
    } catch (const std::bad_alloc&) {
        // Everything the call made is freed by now.
        fiedler::give_back_free_memory();
        throw;
    }
}

}  // namespace tarvik
