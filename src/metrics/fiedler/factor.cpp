#include "metrics/fiedler/factor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "metrics/fiedler/inertia.hpp"
#include "metrics/fiedler/lanczos.hpp"
#include "metrics/fiedler/shift_invert.hpp"

namespace tarvik::fiedler {

namespace {

// Seconds of the quickest of `times` products y = rows x, after one that warms the caches (a product
// the system interrupted would count its pause). Allocates nothing.
double quickest_product(const SymmetricRows& rows, const Eigen::VectorXd& x, Eigen::VectorXd& y, int times,
                        const Meter& meter) {
    y.noalias() = rows * x;
    double quickest = std::numeric_limits<double>::infinity();
    for (int k = 0; k < times; ++k) {
        const double before = meter.clock();
        y.noalias() = rows * x;
        quickest = std::min(quickest, std::max(meter.clock() - before, 0.0));
    }
    return quickest;
}

bool valid(double seconds) { return seconds > 0.0 && std::isfinite(seconds); }

}  // namespace

double multiply_add_seconds(const SparseMatrix& matrix, const Meter& meter) {
    const Eigen::VectorXd x = Eigen::VectorXd::Ones(matrix.rows());
    Eigen::VectorXd y(matrix.rows());
    return quickest_product(as_rows(matrix), x, y, 3, meter) /
           static_cast<double>(std::max<Eigen::Index>(matrix.nonZeros(), 1));
}

SpeedGauge::SpeedGauge(Timer timer) : timer_(std::move(timer)) {
    if (timer_) return;
    const Eigen::Index side = GAUGE_SIDE, n = side * side;
    std::vector<Eigen::Triplet<double, Eigen::Index>> entries;
    entries.reserve(static_cast<std::size_t>(GAUGE_ENTRIES));
    for (Eigen::Index i = 0; i < n; ++i) {
        const Eigen::Index row = i / side, column = i % side;
        double degree = 0.0;
        for (const Eigen::Index j : {row > 0 ? i - side : -1, row + 1 < side ? i + side : -1, column > 0 ? i - 1 : -1,
                                     column + 1 < side ? i + 1 : -1})
            if (j >= 0) {
                entries.emplace_back(i, j, -1.0);
                degree += 1.0;
            }
        entries.emplace_back(i, i, degree);
    }
    grid_.resize(n, n);
    grid_.setFromTriplets(entries.begin(), entries.end());
    ones_ = Eigen::VectorXd::Ones(n);
    y_ = Eigen::VectorXd::Zero(n);
}

double SpeedGauge::read() {
    if (timer_) return timer_();
    // Some twenty microseconds each: enough of them that one the system did not interrupt is among them.
    return quickest_product(as_rows(grid_), ones_, y_, 10, Meter());
}

void SpeedGauge::price() {
    const double seconds = read();
    if (valid(seconds)) priced_ = std::min(priced_, seconds);
}

double SpeedGauge::speed() {
    const double seconds = read();
    if (valid(seconds)) quickest_ = std::min(quickest_, seconds);
    if (!valid(priced_)) return std::numeric_limits<double>::quiet_NaN();
    return std::min(quickest_ / priced_, 1.0);
}

double factor_step_work(double entries, Eigen::Index n) {
    return 3.0 * 2.0 * (entries + static_cast<double>(n)) + lanczos_basis_work(n);
}

std::optional<FiedlerEstimate> fiedler_by_factor(const Ldlt& ordering, const SparseMatrix& grounded, const SparseMatrix& laplacian,
                                                 detail::FiedlerLimits& limits, const Meter& meter,
                                                 const StartVector* start) {
    const Eigen::Index n = laplacian.rows();
    meter.charge();
    ++limits.factorisations;
    auto ldlt = std::make_unique<Ldlt>();
    ldlt->order_as(ordering);
    ldlt->analyze();
    const double began = meter.clock();
    ldlt->factorize(grounded);
    if (ldlt->info() != Eigen::Success) return std::nullopt;
    // The inertia's factorisations take as long as this one: the same pattern, the same ordering.
    const double factorisation = std::max(meter.clock() - began, 0.0);

    // A factorisation's multiply-adds: about half the sum of its squared column counts (read from the
    // factor made, which the factor past the budget has no count of).
    const auto& lower = ldlt->matrixL().nestedExpression();
    double factorisation_work = 0.0;
    for (Eigen::Index j = 0; j < n; ++j) {
        const double column = static_cast<double>(lower.outerIndexPtr()[j + 1] - lower.outerIndexPtr()[j]) + 1.0;
        factorisation_work += 0.5 * column * column;
    }
    const double step_work = factor_step_work(static_cast<double>(lower.nonZeros()), n);
    Inertia inertia(ordering, laplacian, limits, meter, factorisation, {ldlt.get(), &grounded, factorisation_work, step_work});
    bool stalled = false;
    std::optional<FiedlerEstimate> e =
        shift_invert_run(*ldlt, laplacian, limits, meter, KRYLOV_SPACE, RESTARTS, stalled, start, &inertia);
    double upper = largest_degree_plus_one(laplacian);
    if (e && limits.staged_inflation > 0.0) e->value *= 1.0 + limits.staged_inflation;
    if (e) {
        // The answer is in doubt only where the run did not part it from its nearest neighbour (or a
        // test stages one on a neighbour): elsewhere its Ritz values tell it is lambda_2's.
        if (e->apart && !(limits.staged_inflation > 0.0)) return e;
        double sigma = 0.0;
        const std::optional<Inertia::Count> c = inertia.count_just_below(e->value, sigma);
        if (!c) return e;
        if (c->below == 1) {
            limits.certified = true;
            return e;
        }
        upper = sigma + c->error;
    } else if (ldlt->info() == Eigen::Success) {
        // The bracket starts at the best quotient at hand, not far above lambda_2, where the factor
        // without pivoting may break down: two steps of inverse iteration from a random vector (where
        // the factor, let go while the isolation below an estimate ran, could not be made again, at
        // the bound).
        Eigen::VectorXd x = random_signs(n, 1);
        for (int step = 0; step < 2; ++step) {
            x.array() -= x.mean();
            x = ldlt->solve(x);
            meter.charge();
            ++limits.solves;
        }
        if (const std::optional<FiedlerEstimate> q = rayleigh_estimate(laplacian, x, upper)) upper = q->value;
    }
    // Whether the run stalled or failed, inertia isolates lambda_2; the grounded factor goes first, so
    // that no more than two factors are held at once.
    inertia.forget_callers_factor();
    ldlt.reset();
    e = inertia.isolate(upper);
    limits.isolated = e.has_value();
    if (!e && inertia.unresolvable()) throw Unresolvable{};
    return e;
}

}  // namespace tarvik::fiedler
