/*
 * Turns candidate vectors into checked estimates of lambda_2, makes seeded random sign vectors,
 * stages failures for tests and holds a start vector that threads can exchange. An estimate is
 * computed afresh from the vector and the Laplacian, so it does not depend on what a solver
 * reported. One mutex guards all of StartVector's fields, but each call locks separately: spread()
 * or better_last() may already reflect a later offer than the vector a preceding take() returned.
 */
#include "metrics/fiedler/common.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>

#include "core/random.hpp"
#include "metrics/fiedler/scheduler.hpp"

namespace tarvik::fiedler {

namespace {

// Neumaier's compensated sum: the rounding of each addition is kept apart and added back at the end,
// so that a sum of n terms is off by a few units of its own size rather than about sqrt(n) units of
// its terms' (on a hypercube of 524,288 nodes, a plain sum put the quotient below lambda_2, which no
// Rayleigh quotient can be).
class CompensatedSum {
public:
    void add(double x) {
        const double t = sum_ + x;
        // The low digits lost are those of the smaller operand, so the larger is subtracted from t
        // first. With sum_ = 1e16 and x = 1, t rounds to 1e16 and the 1 lands in compensation_.
        compensation_ += std::abs(sum_) >= std::abs(x) ? (sum_ - t) + x : (x - t) + sum_;
        sum_ = t;
    }
    double value() const { return sum_ + compensation_; }

private:
    double sum_ = 0.0;
    double compensation_ = 0.0;
};

}  // namespace

void staged_failure(detail::FiedlerLimits& limits) {
    const std::uint32_t run = limits.runs++;
    if (limits.staged_threads_without_heap && on_thread_of_its_own()) throw std::bad_alloc();
    // Shifting a 32-bit mask by 32 or more is undefined, so later runs never throw from the mask.
    if (run >= 32 || ((limits.throwing_runs >> run) & 1u) == 0) return;
    if (limits.out_of_memory) throw std::bad_alloc();
    throw std::runtime_error("TridiagEigen: eigen decomposition failed");
}

bool staged_breakdown(detail::FiedlerLimits& limits) {
    if (limits.broken_incomplete_factors == 0) return false;
    --limits.broken_incomplete_factors;
    return true;
}

std::optional<FiedlerEstimate> rayleigh_estimate(const SparseMatrix& laplacian, Eigen::VectorXd x, double bound) {
    CompensatedSum total;
    for (Eigen::Index i = 0; i < x.size(); ++i) total.add(x[i]);
    // Constants lie in the Laplacian's null space: left in, they would enlarge the norm but not
    // the cut and pull the quotient down. On a single edge, (3, 1) becomes (1, -1), giving 4 / 2 =
    // 2.
    x.array() -= total.value() / static_cast<double>(x.size());
    CompensatedSum squares, cut;
    for (Eigen::Index i = 0; i < x.size(); ++i) squares.add(x[i] * x[i]);
    const double norm2 = squares.value();
    // Written negated so that NaN is rejected too; an empty or constant vector ends here.
    if (!(norm2 > 0.0) || !std::isfinite(norm2)) return std::nullopt;
    for (int j = 0; j < laplacian.outerSize(); ++j)
        for (SparseMatrix::InnerIterator it(laplacian, j); it; ++it)
            if (it.row() > j) {
                const double d = x[it.row()] - x[j];
                // Each edge is taken once, from below the diagonal, where entries are negative.
                // Summing squares avoids the cancellation of x'Lx.
                cut.add(-it.value() * d * d);
            }
    const double lambda2 = cut.value() / norm2;
    if (!(lambda2 > 0.0 && lambda2 <= bound * (1.0 + 1e-12))) return std::nullopt;
    const double residual = (laplacian * x - lambda2 * x).norm() / std::sqrt(norm2);
    return FiedlerEstimate{lambda2, std::move(x), residual};
}

Eigen::VectorXd random_signs(Eigen::Index n, std::uint64_t seed) {
    Eigen::VectorXd x(n);
    rng::Engine rng(seed);
    for (Eigen::Index i = 0; i < n; ++i) x[i] = rng::rademacher(rng);
    return x;
}

void StartVector::offer(const Eigen::VectorXd& v, double residual, double spread, bool last) {
    if (!usable_start(v)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    vector_ = v;
    // An unusable residual counts as 1.0, the same value take() reports when it has no vector of
    // the requested size.
    residual_ = std::isfinite(residual) && residual >= 0.0 ? residual : 1.0;
    spread_ = std::isfinite(spread) && spread > 0.0 ? spread : 0.0;
    // Sticky: a later ordinary offer replaces the vector but does not clear the mark.
    last_ = last_ || last;
}

double StartVector::spread() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return spread_;
}

bool StartVector::better_last(double residual) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_ && residual_ < FAR_BETTER * residual;
}

Eigen::VectorXd StartVector::take(Eigen::Index n, double* residual) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (residual) *residual = vector_.size() == n ? residual_ : 1.0;
    return vector_.size() == n ? vector_ : Eigen::VectorXd();
}

double largest_degree_plus_one(const SparseMatrix& laplacian) {
    double sigma = 0.0;
    for (int i = 0; i < laplacian.outerSize(); ++i) sigma = std::max(sigma, laplacian.coeff(i, i));
    return sigma + 1.0;
}

}  // namespace tarvik::fiedler
