#pragma once
// lambda_2 by the exact factor of the grounded Laplacian: shift-invert over it, then, where that
// stalls, the isolation by inertia.
#include <functional>
#include <limits>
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

// How the machine's speed has changed since the expectations were priced (a shared machine may run a
// product at half speed for a second or two, where a call as a whole slows by far less): it times
// products with the Laplacian of a GAUGE_SIDE x GAUGE_SIDE grid, small enough to stay in the caches
// (some 250 KiB, made with the gauge: kept beyond the call, it would sit on top of the heap and keep
// what the call freed beneath it), whatever the graph. Its readings allocate nothing.
class SpeedGauge {
public:
    static constexpr Eigen::Index GAUGE_SIDE = 64;
    static constexpr Eigen::Index GAUGE_ENTRIES = GAUGE_SIDE * GAUGE_SIDE + 4 * GAUGE_SIDE * (GAUGE_SIDE - 1);
    // Seconds the gauge's work takes now. Empty: the quickest of ten products with the grid (tests
    // stage their own).
    using Timer = std::function<double()>;
    explicit SpeedGauge(Timer timer = {});
    // A reading as the expectations are priced; the quickest of those made counts (one before and one
    // after the work they are priced by: a slow spell is priced in only where it covers both readings,
    // and so the work between; else the bound stands).
    void price();
    // A reading now: the quickest reading made since the pricing over the pricing's, at most 1 (NaN
    // where the pricing has no reading). A reading that is not positive and finite tells nothing.
    double speed();

private:
    double read();
    Timer timer_;
    SparseMatrix grid_;
    Eigen::VectorXd ones_, y_;
    double priced_ = std::numeric_limits<double>::infinity(), quickest_ = std::numeric_limits<double>::infinity();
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
