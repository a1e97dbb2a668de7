#include "metrics/fiedler.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "metrics/fiedler/common.hpp"
#include "metrics/fiedler/factor.hpp"
#include "metrics/fiedler/iterations.hpp"
#include "metrics/fiedler/lanczos.hpp"
#include "metrics/fiedler/scheduler.hpp"
#include "metrics/graph_matrices.hpp"
#include "metrics/sparse_factor.hpp"

namespace tarvik {

// Above the dense size three methods race, each on a thread of its own where the thread budget allows:
// a Lanczos run on sigma I - L, shift-invert by conjugate gradients, and, where the exact factor fits
// the memory budget, shift-invert over it with lambda_2 isolated by inertia where that stalls. No
// method's cost is predicted: the first that converges wins and stops the others (see Race). Every
// answer passes the same test, so whichever wins the value is lambda_2 within that test; which wins,
// and so the last digits, may differ from run to run.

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

// The fill-reducing ordering of the grounded Laplacian in node order (carried to the rows in order
// of length), made once, by the first method that needs it: the exact factor and the incomplete one.
// A method that asks while another makes it hands its thread over until it is made.
class SharedOrdering {
public:
    SharedOrdering(SparseMatrix grounded, const Ldlt::Ordering& q)
        : grounded_(std::move(grounded)), q_(q) {}

    const Ldlt& get(const Meter& meter) {
        meter.charge();
        for (;;) {
            int expected = NONE;
            if (state_.compare_exchange_strong(expected, MAKING)) break;
            if (expected == MADE) return ldlt_;
            meter.park_until([this] { return state_.load() != MAKING; });
        }
        try {
            ldlt_.order(grounded_, q_);
        } catch (...) {
            state_ = NONE;  // the next to ask makes it again
            meter.wake();
            throw;
        }
        state_ = MADE;
        meter.wake();
        return ldlt_;
    }

private:
    enum : int { NONE, MAKING, MADE };
    SparseMatrix grounded_;
    const Ldlt::Ordering& q_;
    std::atomic<int> state_{NONE};
    Ldlt ldlt_;
};

}  // namespace

}  // namespace fiedler

namespace detail {

using namespace fiedler;

double algebraic_connectivity(const ArrayGraph& graph, FiedlerLimits& limits) {
    const std::uint32_t n = graph.node_count();
    if (n < 2) return 0.0;
    if (!weakly_connected(graph)) return 0.0;
    SparseMatrix laplacian = build_laplacian(graph);

    if (n <= DENSE_LIMIT) {
        const double lambda2 = dense_eigenvalues(laplacian)[1];
        return lambda2 > 0.0 ? lambda2 : 0.0;
    }

    // Node 0 is grounded. Every method works on the rows in order of length; the factor's ordering is
    // made in node order, by the first method that needs it.
    SparseMatrix grounded = laplacian;
    grounded.coeffRef(0, 0) += 1.0;
    const Ldlt::Ordering q = by_degree(laplacian);
    SharedOrdering ordering(std::move(grounded), q);
    laplacian = reordered(laplacian, q);
    grounded = laplacian;
    grounded.coeffRef(q.indices()[0], q.indices()[0]) += 1.0;
    // The factor's memory stays linear in the input: at most factor_entries_per_input entries for each
    // node and each edge (an entry of the Laplacian's lower triangle), saturating at what the index holds.
    const double input = static_cast<double>(laplacian.nonZeros() + n) / 2.0;
    const double per_input = static_cast<double>(std::max<std::int64_t>(limits.factor_entries_per_input, 0));
    const std::int64_t budget = per_input * input >= static_cast<double>(MAX_FACTOR_ENTRIES)
                                    ? MAX_FACTOR_ENTRIES
                                    : static_cast<std::int64_t>(per_input * input);
    const std::int64_t within_budget = budget - limits.staged_factor_entries;

    auto racing = [&](FiedlerMethod m) { return (limits.methods >> (static_cast<int>(m) - 1)) & 1u; };
    std::vector<Method> methods;
    // The factor's place in the race, after the others that race (past them where it does not race).
    const std::size_t factor_slot = static_cast<std::size_t>(racing(FiedlerMethod::lanczos) + racing(FiedlerMethod::iterations)) +
                                    (racing(FiedlerMethod::factor) ? 0 : 1);
    if (racing(FiedlerMethod::lanczos))
        methods.push_back({FiedlerMethod::lanczos, [&](FiedlerLimits& l, const Meter& meter) {
                               return fiedler_by_shifted_lanczos(laplacian, l, meter);
                           }});
    if (racing(FiedlerMethod::iterations))
        methods.push_back({FiedlerMethod::iterations, [&](FiedlerLimits& l, const Meter& meter) {
                               const Ldlt& ldlt = ordering.get(meter);
                               // Where the exact factor races and takes at most twice the multiply-adds
                               // of the incomplete one (little fill: cliques, trees, paths), its method
                               // makes its factor for at most about twice the incomplete one's cost and
                               // solves in one pass where these iterations would make several: the
                               // incomplete factor is made only where the diagonal fails. Its count
                               // stops early: a factor of at most 2 F multiply-adds (the sum of its
                               // squared column counts) has at most sqrt(2 F n) entries.
                               const bool exact = meter.alongside(factor_slot) && [&] {
                                   const double most = 2.0 * incomplete_flops(grounded, ldlt.ordering_permutation());
                                   const double entries = std::sqrt(most * static_cast<double>(grounded.rows()));
                                   const Ldlt::Count count = ldlt.count_factor(
                                       std::min<std::int64_t>(within_budget, static_cast<std::int64_t>(std::min(entries, 9e18))));
                                   meter.charge();
                                   return count.within && count.flops <= most;
                               }();
                               ConjugateGradients cg(grounded, ldlt.ordering_permutation(), l, meter, exact);
                               return cg.fiedler(laplacian, l, meter);
                           }});
    // The factor takes part where it fits the budget.
    if (racing(FiedlerMethod::factor))
        methods.push_back({FiedlerMethod::factor, [&](FiedlerLimits& l, const Meter& meter) -> std::optional<FiedlerEstimate> {
                               const Ldlt& ldlt = ordering.get(meter);
                               const double before = meter.clock();
                               const Ldlt::Count count = ldlt.count_factor(within_budget);
                               const double walk = meter.clock() - before;
                               meter.charge();
                               if (!count.within) return std::nullopt;
                               // The factorisation walks the same elimination tree for each row as the count
                               // did, then makes its multiply-adds, about half the sum of its squared column
                               // counts, each of the kind of a product's.
                               meter.wait_for_others(walk + 0.5 * count.flops * multiply_add_seconds(laplacian, meter));
                               return fiedler_by_factor(ldlt, grounded, laplacian, l, meter);
                           }});
    if (std::optional<FiedlerEstimate> e = race(methods, limits)) return e->value;

    // Every method that raced has failed. The factor past the budget, where the index can hold it, is
    // slow but exact (past the index, its entries alone would take 25 GB).
    if (racing(FiedlerMethod::factor)) {
        // One count tells both whether the factor was past the budget and whether the index holds it.
        const Ldlt& ldlt = ordering.get(Meter{});
        const Ldlt::Count whole = ldlt.count_factor(MAX_FACTOR_ENTRIES - limits.staged_factor_entries);
        if (whole.within && whole.entries > within_budget) {
            const std::vector<Method> alone{{FiedlerMethod::factor_past_budget, [&](FiedlerLimits& l, const Meter& meter) {
                                                 return fiedler_by_factor(ldlt, grounded, laplacian, l, meter);
                                             }}};
            if (std::optional<FiedlerEstimate> e = race(alone, limits)) return e->value;
        }
    }
    throw std::runtime_error("algebraic_connectivity: no method converged on this connected graph of " +
                             std::to_string(n) + " nodes");
}

}  // namespace detail

double algebraic_connectivity(const ArrayGraph& graph) {
    detail::FiedlerLimits limits;
    return detail::algebraic_connectivity(graph, limits);
}

}  // namespace tarvik
