#include "metrics/fiedler/inertia.hpp"

#include <Eigen/Dense>
#include <Spectra/SymEigsSolver.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <utility>

#include "metrics/fiedler/measured_run.hpp"

namespace tarvik::fiedler {

namespace {

// Relative width of the bracket inertia isolates lambda_2 in before inverse iteration finds its vector:
// below the 1e-10 a value is proved to, so that the iteration, whose error shrinks by (lambda_2 -
// shift) / (lambda_3 - shift) a solve, gains ten digits in a few solves wherever lambda_3 stands 1e-9
// of lambda_2 apart, and where it does not, any vector of the cluster has a quotient within it.
constexpr double ISOLATION_WIDTH = 1e-11;
// Halvings of the bracket that take it from [0, upper bound] to that width: log2(1 / width), 37, when
// the bound is within a factor of two of lambda_2, as a quotient near convergence is. They price the
// isolation for the shift-invert run that goes before it until one of its counts has been timed.
constexpr int ISOLATION_STEPS = 37;
// Most halvings: past 128 a double's bracket holds no further digits whatever the bound was.
constexpr int MAX_BISECTIONS = 128;
// Counts in a row that cannot be trusted, once lambda_2 has a lower end and the bracket lies within a
// factor of two of it, before the bisection stops.
constexpr int MAX_UNTRUSTED_COUNTS = 4;
// After a count that cannot be trusted, the next is made this fraction of the way from the bracket's
// lower end to that count's sigma: lower, where L - sigma I has fewer negative eigenvalues to grow a
// factor made without pivoting, and off the point where the last one may have met a vanishing pivot
// (on a complete graph of n nodes, every integer sigma below n meets one). The golden section's
// smaller part: no power of two, so that it never lands on a point the halvings make.
constexpr double RETREAT = 0.381966011250105;
// Where the counts' rounding stopped the bisection and inverse iteration cannot part the eigenvalues
// left within it, the cluster's relative width, rounding / lambda_2, under which no other method can
// part them either: a restarted Krylov run gains its ten digits (log(1 / RITZ_TOLERANCE)) in about
// that many times 1 / sqrt(gap) steps, and one of RESTARTS restarts of half a space each makes 10,000
// steps, which part a relative gap of 5.3e-6 at best.
constexpr double KRYLOV_STEPS = RESTARTS * (KRYLOV_SPACE / 2.0);
const double UNRESOLVABLE_WIDTH = std::pow(std::log(1.0 / RITZ_TOLERANCE) / KRYLOV_STEPS, 2.0);
// Half the 1e-9, relative, a value is promised to: a bracket that narrow holds lambda_2 and any quotient
// taken within it to that.
constexpr double PROMISED_WIDTH = 5e-10;
// Counts made to time the isolation while shift-invert over the factor runs, where one does not run to
// its end.
constexpr int TIMING_ATTEMPTS = 2;
// Steps of inverse iteration at the bracket's lower end before it gives up, and the vectors it
// iterates at once: lambda_2 and its nearest neighbours, of which the least Ritz value picks lambda_2.
constexpr int INVERSE_STEPS = 12;
constexpr Eigen::Index ISOLATION_BLOCK = 4;
// How far below a run's estimate of lambda_2, relative, near() looks for a lower end at least, the
// counts it makes for one, and the restarts of its Lanczos run: within a hundredth of lambda_2 that
// run's space parts a cluster of neighbours as close as 1e-4 in a few restarts.
constexpr double NEAR_GAP = 1e-3;
constexpr int NEAR_COUNTS = 3;
constexpr Eigen::Index NEAR_RESTARTS = 10;

// The inverse of L - lo I on the complement of the ones vector, from its factor: its largest
// eigenvalue is 1 / (lambda_2 - lo), the ones vector's (-1 / lo) left out. Each solve ends a step of
// the schedule.
class ShiftedInverse {
public:
    using Scalar = double;
    ShiftedInverse(const Ldlt& factor, Eigen::Index n, const Meter& meter, detail::FiedlerLimits& limits)
        : factor_(factor), n_(n), meter_(meter), limits_(limits) {}
    Eigen::Index rows() const { return n_; }
    Eigen::Index cols() const { return n_; }
    void perform_op(const double* x_in, double* y_out) const {
        Eigen::Map<const Eigen::VectorXd> x(x_in, n_);
        Eigen::Map<Eigen::VectorXd> y(y_out, n_);
        const Eigen::VectorXd b = x.array() - x.mean();
        y = factor_.solve(b);
        meter_.charge();
        ++limits_.solves;
        y.array() -= y.mean();
    }

private:
    const Ldlt& factor_;
    Eigen::Index n_;
    const Meter& meter_;
    detail::FiedlerLimits& limits_;
};

// Largest backward error of a solve with a factor of L - sigma I, relative to the size of the matrix
// and the solution, whose pivots are then counted: the factor is made without pivoting, and where it
// grows (sigma far above lambda_2, where L - sigma I has many negative eigenvalues) its count is not
// trusted.
constexpr double INERTIA_BACKWARD_ERROR = 1e-10;

}  // namespace

Inertia::Inertia(const Ldlt& ordering, const SparseMatrix& laplacian, detail::FiedlerLimits& limits, const Meter& meter,
                 double factorisation, CallersFactor callers)
    : laplacian_(laplacian), limits_(limits), meter_(meter), norm_(2.0 * largest_degree_plus_one(laplacian)),
      factorisation_(factorisation), ordering_(ordering), callers_(callers.factor && callers.matrix ? callers : CallersFactor{}) {}

std::optional<Inertia::Count> Inertia::count(double sigma) {
    meter_.charge();
    ++limits_.inertia_factorisations;
    // What the counts need is made at the first: a run that answers makes none.
    if (probe_.size() == 0) {
        ordered_ = ordering_.ordered_like(laplacian_);
        probe_ = random_signs(laplacian_.rows(), 3);
    }
    if (!analysed_[1]) {
        factors_[1] = std::make_unique<Ldlt>();
        factors_[1]->order_as(ordering_);
        factors_[1]->analyze();
        analysed_[1] = true;
    }
    const double began = meter_.clock();
    const std::optional<Count> c = counted(sigma);
    if (factors_[1]->info() == Eigen::Success) count_seconds_ = std::max(meter_.clock() - began, 0.0);
    return c;
}

void Inertia::measure(double estimate, double run_left) {
    estimate_ = estimate;
    if (timed() || attempts_ >= TIMING_ATTEMPTS || !(estimate > 0.0) || !std::isfinite(estimate) ||
        !(run_left > 0.5 * factorisation_ * least_halvings(estimate)))
        return;
    ++attempts_;
    bisect(estimate);
    // An untrusted timing count is no reason for the isolation to start lower: it starts afresh.
    untrusted_at_ = 0.0;
    untrusted_ = 0;
    for (int k = 0; k < 2; ++k) release(k);
    limits_.priced_by_count = timed();
}

double Inertia::price(double step) const {
    const double predicted = ISOLATION_STEPS * (factorisation_ + 2.0 * step);
    if (!timed()) return predicted;
    const double hi = std::min(hi_, estimate_);
    const double isolation = isolation_cost(lo_ < hi ? lo_ : 0.0, hi, rounding_, count_seconds_, step);
    return std::isfinite(isolation) ? isolation : predicted;
}

double Inertia::isolation_cost(double lo, double hi, double rounding, double count, double step) const {
    const double halvings = std::ceil(std::log2((hi - lo) / std::max(ISOLATION_WIDTH * hi, rounding)));
    if (!std::isfinite(halvings)) return std::numeric_limits<double>::infinity();
    const double inverse = 2.0 * static_cast<double>(ISOLATION_BLOCK) * step;
    return (std::max(halvings, 0.0) + 1.0) * count + inverse;
}

std::optional<FiedlerEstimate> Inertia::isolate(double upper) {
    hi_ = std::min(hi_, upper);
    for (int step = 0; step < MAX_BISECTIONS; ++step) {
        if (found_ && hi_ - lo_ <= std::max(ISOLATION_WIDTH * hi_, rounding_)) break;
        if (!bisect(hi_)) break;
    }
    if (!found_) return std::nullopt;
    // The lower end's factor was let go where no count has moved it since: it is made again.
    if (!analysed_[0]) {
        const std::optional<Count> c = count(lo_);
        if (!c || c->below != 1) return std::nullopt;
        keep_counted();
    }
    const double lo = lo_, hi = hi_, rounding = rounding_;
    // The bracket is known only to the counts' rounding, which may pass the gap to lambda_3 (a fan
    // of 100,001 nodes: 3e-9 apart, counted to 1e-9), and a vector mixed from the cluster's passes any
    // residual test there. So a block of vectors is iterated at the lower end, and the least Ritz
    // value of L on it taken: it converges on lambda_2, whichever of the cluster lies nearest the
    // shift. It is taken once it holds to ISOLATION_WIDTH from one step to the next.
    const Ldlt& at_lo = *factors_[0];
    const double bound = 0.5 * norm_;
    const double residual_floor = 16.0 * std::numeric_limits<double>::epsilon() * norm_;
    const Eigen::Index n = laplacian_.rows();
    const Eigen::Index width = std::min<Eigen::Index>(ISOLATION_BLOCK, n - 1);
    Eigen::MatrixXd x(n, width);
    for (Eigen::Index j = 0; j < width; ++j) x.col(j) = random_signs(n, 5 + static_cast<std::uint64_t>(j));
    const SymmetricRows rows = as_rows(laplacian_);
    std::optional<FiedlerEstimate> last, held;
    for (int step = 0; step < INVERSE_STEPS; ++step) {
        Eigen::MatrixXd y(n, width);
        for (Eigen::Index j = 0; j < width; ++j) {
            x.col(j).array() -= x.col(j).mean();
            y.col(j) = at_lo.solve(x.col(j));
            meter_.charge();
            ++limits_.solves;
        }
        if (!y.allFinite()) return std::nullopt;
        for (Eigen::Index j = 0; j < width; ++j) y.col(j).array() -= y.col(j).mean();
        const Eigen::HouseholderQR<Eigen::MatrixXd> qr(y);
        const Eigen::MatrixXd basis = qr.householderQ() * Eigen::MatrixXd::Identity(n, width);
        const Eigen::MatrixXd h = basis.transpose() * (rows * basis);
        const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> ritz(0.5 * (h + h.transpose()));
        if (ritz.info() != Eigen::Success) return std::nullopt;
        std::optional<FiedlerEstimate> e = rayleigh_estimate(laplacian_, basis * ritz.eigenvectors().col(0), bound);
        if (e && e->residual <= std::max(PRECISE_RESIDUAL * e->value, residual_floor) && e->value >= lo - rounding &&
            e->value <= hi + rounding) {
            if (last && std::abs(e->value - last->value) <= ISOLATION_WIDTH * e->value) return e;
            held = e;
            last = std::move(e);
        } else {
            last.reset();
        }
        x = basis;
    }
    // The counts' rounding stopped the bisection, and the eigenvalues left within it are too close for
    // inverse iteration to part. Where the bracket, widened by that rounding, lies within the 1e-9 a
    // value is promised to, any quotient within it that passed the residual test is lambda_2's to that;
    // else, where the cluster lies within UNRESOLVABLE_WIDTH of lambda_2, no method can part it.
    if (held && hi - lo <= std::max(rounding, ISOLATION_WIDTH * hi) && (hi + rounding) - (lo - rounding) <= PROMISED_WIDTH * lo)
        return held;
    unresolvable_ = hi - lo <= rounding && rounding > ISOLATION_WIDTH * hi && rounding <= UNRESOLVABLE_WIDTH * lo;
    return std::nullopt;
}

std::optional<Inertia::Count> Inertia::count_just_below(double value, double& sigma) {
    sigma = value * (1.0 - CERTIFY_MARGIN);
    if (least_error(sigma) >= value - sigma) return std::nullopt;
    const std::optional<Count> c = count(sigma);
    if (!c || c->error >= value - sigma) return std::nullopt;
    return c;
}

std::optional<FiedlerEstimate> Inertia::near(double estimate, double residual) {
    if (near_tried_ || limits_.staged_without_near || !(estimate > 0.0) || !std::isfinite(estimate) ||
        !(residual >= 0.0) || !std::isfinite(residual))
        return std::nullopt;
    near_tried_ = true;
    // Where its factors or its run cannot have their memory, the caller's run goes on as it would have
    // without: it holds the only factor then, as it does wherever this did not answer.
    std::optional<FiedlerEstimate> e;
    try {
        e = near_at_lower_end(estimate, residual);
    } catch (const std::bad_alloc&) {
    }
    for (int k = 0; k < 2; ++k) release(k);
    if (e) {
        limits_.isolated = true;
        return e;
    }
    // The caller's factor, where it was let go, is made again, as it was made: the same matrix on the
    // same ordering. Where memory runs out now, the caller's method runs out of it.
    if (callers_let_go_) {
        callers_let_go_ = false;
        meter_.charge();
        ++limits_.factorisations;
        if (limits_.staged_remade_out_of_memory) throw std::bad_alloc();
        callers_.factor->analyze();
        callers_.factor->factorize(*callers_.matrix);
        if (callers_.factor->info() != Eigen::Success) throw std::runtime_error("the factor could not be made again");
    }
    return std::nullopt;
}

std::optional<FiedlerEstimate> Inertia::near_at_lower_end(double estimate, double residual) {
    double gap = std::max(2.0 * residual, NEAR_GAP);
    // No count can be made below the estimate and above what the bracket knows already.
    if (!(gap < 1.0) || !(std::min(estimate, hi_) * (1.0 - gap) > lo_)) return std::nullopt;
    if (callers_.factor) {
        // Two counts (the lower end and the proof) and the run at its cap, against the isolation by
        // counts from the bracket at hand, in multiply-adds: what is tried does not hang on timing.
        const double hi = std::min(estimate, hi_);
        const double count = callers_.factorisation_work, step = callers_.step_work;
        const double run_cap = static_cast<double>(KRYLOV_SPACE) + static_cast<double>(NEAR_RESTARTS * KRYLOV_SPACE) / 2.0;
        if (!(2.0 * count + run_cap * step < isolation_cost(lo_, hi, std::max(rounding_, least_error(hi)), count, step)))
            return std::nullopt;
        // The caller's factor gives its entries back until this is done.
        callers_.factor->let_go();
        callers_let_go_ = true;
    }
    // A lower end: a count just below the estimate that finds lambda_2 above it.
    double lo = -1.0;
    for (int k = 0; k < NEAR_COUNTS && gap < 1.0; ++k, gap *= 4.0) {
        const double sigma = std::min(estimate, hi_) * (1.0 - gap);
        if (!(sigma > lo_)) break;
        const std::optional<Count> c = count(sigma);
        if (!c) return std::nullopt;
        rounding_ = std::max(rounding_, c->error);
        if (c->below == 1) {
            lo_ = lo = sigma;
            keep_counted();
            found_ = true;
            break;
        }
        hi_ = std::min(hi_, sigma);
    }
    if (!(lo > 0.0)) return std::nullopt;
    const Eigen::Index n = laplacian_.rows();
    ShiftedInverse op(*factors_[0], n, meter_, limits_);
    std::optional<FiedlerEstimate> e = unless_thrown([&]() -> std::optional<FiedlerEstimate> {
        staged_failure(limits_);
        MeasuredRun<Spectra::SymEigsSolver<ShiftedInverse>> solver(op, 1, std::min<Eigen::Index>(n, KRYLOV_SPACE));
        solver.init();
        solver.compute(Spectra::SortRule::LargestAlge, NEAR_RESTARTS, RITZ_TOLERANCE, Spectra::SortRule::LargestAlge);
        if (solver.info() != Spectra::CompInfo::Successful || !(solver.eigenvalues()[0] > 0.0)) return std::nullopt;
        std::optional<FiedlerEstimate> found = rayleigh_estimate(laplacian_, solver.eigenvectors().col(0), 0.5 * norm_);
        if (found) found->apart = solver.parted(APART_MARGIN);
        return found;
    });
    if (!e || !precise(*e) || e->value < lo - rounding_) return std::nullopt;
    hi_ = std::min(hi_, e->value + rounding_);
    // lambda_2 lies at or below the quotient, and one count just below it proves it lies no lower.
    // Even parted, the run's top value is lambda_2's only where lambda_2 lies above lo, which the count
    // there proves only up to its rounding: lambda_2 within that below lo would leave lambda_3 on top.
    // The lower end's factor goes first.
    release(0);
    double sigma = 0.0;
    const std::optional<Count> c = count_just_below(e->value, sigma);
    if (!c) return std::nullopt;
    rounding_ = std::max(rounding_, c->error);
    if (c->below != 1) {
        hi_ = std::min(hi_, sigma);
        return std::nullopt;
    }
    lo_ = sigma;
    keep_counted();
    e->apart = true;
    limits_.certified = true;
    return e;
}

double Inertia::least_halvings(double estimate) const {
    return std::max(std::log2(0.5 * estimate / std::max(ISOLATION_WIDTH * estimate, least_error(estimate))), 0.0);
}

void Inertia::keep_counted() {
    std::swap(factors_[0], factors_[1]);
    std::swap(analysed_[0], analysed_[1]);
}

void Inertia::release(int k) {
    factors_[k].reset();
    analysed_[k] = false;
}

std::optional<Inertia::Count> Inertia::counted(double sigma) {
    Ldlt& f = *factors_[1];
    f.factorize_ordered(ordered_, -sigma);
    const std::uint32_t k = limits_.inertia_factorisations - 1;
    if (f.info() != Eigen::Success || limits_.unreliable_inertia || (k < 32 && (limits_.untrusted_counts >> k) & 1u))
        return std::nullopt;
    const Eigen::VectorXd& d = f.vectorD();
    if (!d.allFinite()) return std::nullopt;
    // The backward error on a random right-hand side, |E x| / |x| for the solution x, estimates
    // |E| (ten times it, and never below four units of rounding of L's largest eigenvalue). A
    // factor that grew (sigma far above lambda_2) counts at random, and is not used.
    const Eigen::VectorXd x = f.solve(probe_);
    const double residual = (probe_ - (laplacian_ * x - sigma * x)).norm();
    const double norm = x.norm();
    if (!(norm > 0.0) || !(residual <= INERTIA_BACKWARD_ERROR * ((norm_ + sigma) * norm + probe_.norm())))
        return std::nullopt;
    Count c{(d.array() < 0.0).count(), std::max(10.0 * residual / norm, least_error(sigma))};
    // sigma > 0 lies above the 0 of the ones vector: a count of none lost that eigenvalue's sign.
    if (c.below == 0) return std::nullopt;
    return c;
}

bool Inertia::bisect(double upper) {
    const double hi = std::min(hi_, upper);
    double sigma = 0.5 * (lo_ + hi);
    if (untrusted_at_ > lo_ && untrusted_at_ <= hi) sigma = lo_ + RETREAT * (untrusted_at_ - lo_);
    if (!(sigma > lo_ && sigma < hi)) return false;
    const std::optional<Count> c = count(sigma);
    if (!c) {
        untrusted_at_ = sigma;
        return !(found_ && sigma <= 2.0 * lo_ && ++untrusted_ > MAX_UNTRUSTED_COUNTS);
    }
    untrusted_ = 0;
    untrusted_at_ = 0.0;
    rounding_ = std::max(rounding_, c->error);
    if (c->below == 1) {
        lo_ = sigma;
        keep_counted();
        found_ = true;
    } else {
        hi_ = sigma;
    }
    return true;
}

}  // namespace tarvik::fiedler
