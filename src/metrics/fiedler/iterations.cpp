#include "metrics/fiedler/iterations.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "metrics/fiedler/shift_invert.hpp"

namespace tarvik::fiedler {

namespace {

// Restarts of the short space, one solve each (it keeps two vectors and adds one), before it hands on
// to the full space on the same preconditioner: it makes at most half as many solves as the full space
// before its first test, and answers within them where lambda_4 / lambda_2 is above about 100 (ten
// digits in the five solves after its first four; the last restart's solve goes untested). Else it
// hands on, and on each preconditioner the two together cost at most one and a half times the full
// space.
constexpr Eigen::Index TRIAL_SHORT_RESTARTS = (KRYLOV_SPACE + 1) / 2 - (SHORT_KRYLOV_SPACE + 1);
// Relative residual of each conjugate-gradient solve: two orders below the Ritz tolerance, so the
// inexact solves do not show in lambda_2.
constexpr double SOLVE_TOLERANCE = 1e-12;
// Initial diagonal shift of the incomplete factor when it broke down with its own (after an unshifted
// attempt, 1e-3 doubled up to 0.256: ten attempts in all): a shift of this order keeps every pivot
// positive, at the price of more iterations.
constexpr double IC_RETRY_SHIFT = 0.5;

}  // namespace

ConjugateGradients::ConjugateGradients(const SparseMatrix& grounded, const Ldlt::Ordering& ordering, detail::FiedlerLimits& limits,
                                       const Meter& meter, bool diagonal_first)
    : grounded_(grounded), ordering_(ordering), probe_(random_signs(grounded.rows(), 1)) {
    probe_.array() -= probe_.mean();
    ++limits.preconditioners;
    jacobi_.setTolerance(SOLVE_TOLERANCE);
    jacobi_.compute(as_rows(grounded));
    jacobi_step_ = step_work(grounded);
    jacobi_.preconditioner().meter(&meter);
    jacobi_first_ = true;
    if (!diagonal_first) price(limits, meter);
}

void ConjugateGradients::price(detail::FiedlerLimits& limits, const Meter& meter) {
    incomplete_tried_ = true;
    const double incomplete_work = make_incomplete(limits, meter, true);
    if (std::isfinite(incomplete_work))
        jacobi_.setMaxIterations(static_cast<Eigen::Index>(std::max(1.0, std::floor(incomplete_work / jacobi_step_) - 1.0)));
    const double before = meter.clock();
    const Eigen::VectorXd x = jacobi_.solve(probe_);  // an expression: evaluated only when assigned
    // Stopped at the incomplete factor's price, below the cap a run's solve has, it ran short of a
    // solve; at that cap, which only a failing solve reaches, longer than any solve that answers.
    const bool short_of_a_solve = std::isfinite(incomplete_work) && jacobi_.iterations() < 2 * grounded_.rows();
    const double probe = std::max(meter.clock() - before, 0.0);
    jacobi_probe_ = (jacobi_.info() == Eigen::Success || short_of_a_solve) ? probe : 0.0;
    jacobi_first_ = jacobi_.info() == Eigen::Success && !limits.staged_failed_probes;
    limits.diagonal_first = jacobi_first_;
    jacobi_.setMaxIterations(2 * grounded_.rows());  // Eigen's default
}

std::optional<FiedlerEstimate> ConjugateGradients::fiedler(const SparseMatrix& laplacian, detail::FiedlerLimits& limits,
                                                           const Meter& meter, const std::function<bool()>& exact_beside,
                                                           const StartVector* start) {
    // The exact factor that made the incomplete one needless has given up since: both are priced.
    if (!incomplete_tried_ && exact_beside && !exact_beside()) price(limits, meter);
    std::optional<FiedlerEstimate> e;
    if (jacobi_first_) e = fiedler_by_shift_invert(jacobi_, laplacian, limits, meter, TRIAL_SHORT_RESTARTS, start, jacobi_probe_);
    if (!e && !incomplete_tried_) {
        incomplete_tried_ = true;
        make_incomplete(limits, meter, false);
    }
    if (!e && incomplete_)
        e = fiedler_by_shift_invert(*incomplete_, laplacian, limits, meter, TRIAL_SHORT_RESTARTS, start, incomplete_probe_);
    if (!e && !jacobi_first_)
        e = fiedler_by_shift_invert(jacobi_, laplacian, limits, meter, TRIAL_SHORT_RESTARTS, start, jacobi_probe_);
    return e;
}

double ConjugateGradients::make_incomplete(detail::FiedlerLimits& limits, const Meter& meter, bool probe) {
    const SymmetricRows rows = as_rows(grounded_);
    for (const double shift : {0.0, IC_RETRY_SHIFT}) {
        ++limits.preconditioners;
        incomplete_.emplace();
        incomplete_->setTolerance(SOLVE_TOLERANCE);
        if (shift > 0.0) incomplete_->preconditioner().setInitialShift(shift);
        incomplete_->preconditioner().use_ordering(ordering_);
        meter.charge();
        incomplete_->compute(rows);
        if (incomplete_->info() == Eigen::Success && !staged_breakdown(limits)) break;
        incomplete_.reset();
    }
    if (!incomplete_) return std::numeric_limits<double>::infinity();
    incomplete_step_ = step_work(grounded_, *incomplete_);
    incomplete_->preconditioner().meter(&meter);
    if (!probe) return std::numeric_limits<double>::infinity();
    const double before = meter.clock();
    const Eigen::VectorXd x = incomplete_->solve(probe_);  // an expression: evaluated only when assigned
    incomplete_probe_ = incomplete_->info() == Eigen::Success ? std::max(meter.clock() - before, 0.0) : 0.0;
    if (incomplete_->info() != Eigen::Success || limits.staged_failed_probes) return std::numeric_limits<double>::infinity();
    return solve_work(incomplete_->iterations(), incomplete_step_);
}

double incomplete_flops(const SparseMatrix& grounded, const Ldlt::Ordering& ordering) {
    const int* position = ordering.indices().data();
    double squares = 0.0;
    for (int j = 0; j < grounded.outerSize(); ++j) {
        double column = 1.0;
        for (SparseMatrix::InnerIterator it(grounded, j); it; ++it) column += position[it.row()] > position[j];
        squares += column * column;
    }
    return squares;
}

}  // namespace tarvik::fiedler
