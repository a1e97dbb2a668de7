#pragma once
// lambda_2 by the exact factor of the grounded Laplacian: shift-invert over it, then, where that
// stalls, the isolation by inertia.
#include <optional>

#include "metrics/fiedler.hpp"
#include "metrics/fiedler/common.hpp"
#include "metrics/fiedler/scheduler.hpp"
#include "metrics/graph_matrices.hpp"
#include "metrics/sparse_factor.hpp"

namespace tarvik::fiedler {

// Seconds a multiply-add of a product with `matrix` takes here: the quickest of three products, after
// one that warms the caches (a product the system interrupted would count its pause).
double multiply_add_seconds(const SparseMatrix& matrix, const Meter& meter);

// How the machine's speed has changed since the gauge was made (a shared machine may run a product at
// half speed for a second or two): it times products with the Laplacian of a GAUGE_SIDE x GAUGE_SIDE
// grid, small enough to stay in the caches (some 250 KiB), whatever the graph; timing allocates nothing.
class SpeedGauge {
public:
    static constexpr Eigen::Index GAUGE_SIDE = 64;
    SpeedGauge();
    // Times the block again: the quickest timing yet over the first, at most 1.
    double speed();

private:
    // Seconds of the quickest of several products, after one that warms the caches.
    double time();
    SparseMatrix block_;
    Eigen::VectorXd x_, y_;
    double first_ = 0.0, quickest_ = 0.0;
};

// Multiply-adds of a step of a run over an exact factor of `entries` entries below the diagonal of n
// columns: a solve, a pass down and up the factor whose entries cost about three of a product's each
// (as in the iterations' steps), and the work on the basis.
double factor_step_work(double entries, Eigen::Index n);

// lambda_2 by the exact factor of the ordering `ordering` holds, which a count found the index can
// hold. Shift-invert at 0 goes first, for no longer than isolating lambda_2 by inertia would take, as
// one of its counts, timed after a round that leaves the run needing longer than the isolation could
// take at least, prices it: where the run's rate says it needs longer, lambda_2 has neighbours too
// close for its Krylov space to part in that time, and the isolation is the cheaper. After each round
// the run tells the schedule the time it projects. An answer the run did not part from its nearest
// neighbour is in doubt: it is proved by one more factorisation just below it, where the rounding of
// that factor is smaller than the margin (lambda_2 not tiny against the largest degree); where that
// finds lambda_2 lower still (the run converged on a neighbour), the isolation goes on below it.
// Unresolvable where the isolation proves no method can part lambda_2 from its neighbours.
// Its shift-invert run begins from `start`'s vector, where given.
std::optional<FiedlerEstimate> fiedler_by_factor(const Ldlt& ordering, const SparseMatrix& grounded, const SparseMatrix& laplacian,
                                                 detail::FiedlerLimits& limits, const Meter& meter,
                                                 const StartVector* start = nullptr);

}  // namespace tarvik::fiedler
