#pragma once
// A restarted Lanczos run of the eigen-solver that goes in rounds and measures its own rate: where its
// leading Ritz pair stands when a round ends without it, whether that pair has parted from the rest of
// the space, and how fast its residual decays per step once that decay means something.
#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "metrics/fiedler/common.hpp"

namespace tarvik::fiedler {

// The eigenvalues of a symmetric tridiagonal matrix (a Lanczos run's H), ascending, with the last
// component of each one's unit eigenvector: all a Ritz pair's residual needs, without the eigenvectors
// themselves (implicit QL steps with Wilkinson's shift, the rotations applied to the last row alone: a
// few times cheaper than the whole decomposition, which on a small graph cost an eighth of the call).
// Not ok where a value takes more than 30 steps.
struct TridiagonalValues {
    Eigen::VectorXd values, last;
    bool ok = false;
};

inline TridiagonalValues tridiagonal_values(const Eigen::MatrixXd& h) {
    TridiagonalValues out;
    const Eigen::Index n = h.rows();
    if (n == 0 || h.cols() != n) return out;
    Eigen::VectorXd d = h.diagonal(), e = Eigen::VectorXd::Zero(n), z = Eigen::VectorXd::Zero(n);
    if (n > 1) e.head(n - 1) = 0.5 * (h.diagonal(-1) + h.diagonal(1));
    z[n - 1] = 1.0;
    for (Eigen::Index l = 0; l < n; ++l) {
        int steps = 0;
        Eigen::Index m = l;
        do {
            for (m = l; m < n - 1; ++m) {
                const double dd = std::abs(d[m]) + std::abs(d[m + 1]);
                if (std::abs(e[m]) <= std::numeric_limits<double>::epsilon() * dd) break;
            }
            if (m == l) break;
            if (steps++ == 30) return out;
            double g = (d[l + 1] - d[l]) / (2.0 * e[l]);
            double r = std::sqrt(g * g + 1.0);
            g = d[m] - d[l] + e[l] / (g + std::copysign(r, g));
            double s = 1.0, c = 1.0, p = 0.0;
            Eigen::Index i = m - 1;
            for (; i >= l; --i) {
                double f = s * e[i];
                const double b = c * e[i];
                e[i + 1] = r = std::sqrt(f * f + g * g);
                if (r == 0.0) {
                    d[i + 1] -= p;
                    e[m] = 0.0;
                    break;
                }
                s = f / r;
                c = g / r;
                g = d[i + 1] - p;
                r = (d[i] - g) * s + 2.0 * c * b;
                d[i + 1] = g + (p = s * r);
                g = c * r - b;
                f = z[i + 1];
                z[i + 1] = s * z[i] + c * f;
                z[i] = c * z[i] - s * f;
            }
            if (r == 0.0 && i >= l) continue;
            d[l] -= p;
            e[l] = g;
            e[m] = 0.0;
        } while (m != l);
    }
    std::vector<Eigen::Index> order(static_cast<std::size_t>(n));
    std::iota(order.begin(), order.end(), Eigen::Index{0});
    std::sort(order.begin(), order.end(), [&](Eigen::Index a, Eigen::Index b) { return d[a] < d[b]; });
    out.values.resize(n);
    out.last.resize(n);
    for (Eigen::Index k = 0; k < n; ++k) {
        out.values[k] = d[order[static_cast<std::size_t>(k)]];
        out.last[k] = z[order[static_cast<std::size_t>(k)]];
    }
    out.ok = std::all_of(out.values.begin(), out.values.end(), [](double v) { return std::isfinite(v); });
    return out;
}

// `Solver` is one of the eigen-solver's symmetric runs (on an operator, or shift-invert), seeking one
// value, the largest.
template <class Solver>
class MeasuredRun : public Solver {
public:
    using Solver::Solver;

    // The leading Ritz value of the space the last compute ended on, and its residual relative to it,
    // as the solver's own test measures it (infinite where it cannot tell).
    struct Top {
        double value = 0.0;
        double residual = std::numeric_limits<double>::infinity();
    };
    Top top() const {
        const TridiagonalValues h = tridiagonal_values(this->m_fac.matrix_H());
        const Eigen::Index top = h.values.size() - 1;
        if (!h.ok || top < 0) return {};
        const double value = std::abs(h.values[top]);
        if (!(value > 0.0)) return {};
        return {value, std::abs(h.last[top]) * this->m_fac.f_norm() / value};
    }
    // The Ritz value `k` places below the top one (0: the top one; -infinity where there is none).
    double ritz_value(Eigen::Index k) const {
        const TridiagonalValues h = tridiagonal_values(this->m_fac.matrix_H());
        const Eigen::Index top = h.values.size() - 1;
        if (!h.ok || top - k < 0) return -std::numeric_limits<double>::infinity();
        return h.values[top - k];
    }
    // The leading Ritz vector of the space the last compute ended on (empty where it cannot tell).
    Eigen::VectorXd top_vector() const {
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> h(this->m_fac.matrix_H());
        const Eigen::Index top = h.eigenvalues().size() - 1;
        if (h.info() != Eigen::Success || top < 0) return {};
        return this->m_fac.matrix_V() * h.eigenvectors().col(top);
    }
    // A fresh start from the first vector of the factorisation the last compute ended on: the start
    // its restarts filtered, from which the same space grows again. The eigen-solver's compute, called
    // again as it stands, would extend that vector by the residual of the whole factorisation, not of
    // its first step, and build a space whose Ritz values are no eigenvalues' (on a small world of
    // 30,000 nodes it "converged" between lambda_2 and lambda_3). The compute after it makes a space of
    // steps again before it restarts.
    void start_afresh() {
        const Eigen::VectorXd v = filtered_start();
        this->init(v.data());
    }
    // That start: the first vector of the factorisation the last compute ended on.
    Eigen::VectorXd filtered_start() const { return this->m_fac.matrix_V().col(0); }
    // Whether the top Ritz value stands apart from every other of the space: an eigenvalue of the
    // operator lies within each Ritz value's residual of it, and their intervals do not meet, unless
    // the other is within `margin` of the top one, relative, and as close to an eigenvalue (a multiple
    // lambda_2, whose copies any vector may mix). Before they part, the run's rate tells of the
    // cluster, not of lambda_2 alone, and its answer may be a neighbour's.
    bool parted(double margin) const {
        const TridiagonalValues h = tridiagonal_values(this->m_fac.matrix_H());
        const Eigen::Index top = h.values.size() - 1;
        if (!h.ok || top < 1) return false;
        const double f = this->m_fac.f_norm();
        const double value = h.values[top];
        const double reach = std::abs(h.last[top]) * f;
        for (Eigen::Index k = 0; k < top; ++k) {
            const double other = h.values[k], other_reach = std::abs(h.last[k]) * f;
            const bool same = other >= (1.0 - margin) * value && std::max(reach, other_reach) <= margin * value;
            if (!same && value - reach <= other + other_reach) return false;
        }
        return true;
    }
};

// The rate of a run that goes in rounds, read round by round: the decay of its leading residual per
// step. It is read only once it means something: once the top Ritz value has parted from the rest, or
// where a round decays no faster than twice the one before (a pair that never parts, as a cluster of
// lambda_2's does, or a run slowing down). Before, the run decays at the pair's rate, which speeds up
// as they part.
class RoundRate {
public:
    // A round ended, the run having made `steps` steps in all, `again` of them in this round a fresh
    // start's repeat of a space (they gain nothing, and the rate leaves them out), its leading residual
    // now `residual`, its top Ritz value `parted` or not.
    void after_round(double residual, std::uint32_t steps, std::uint32_t again, bool parted) {
        const std::uint32_t made = steps - steps_;
        decay_ = std::log(residual_ / residual) / static_cast<double>(std::max<std::uint32_t>(made, again + 1) - again);
        const bool settled = decay_ > 0.0 && last_decay_ > 0.0 && decay_ <= 2.0 * last_decay_;
        read_ = decay_ > 0.0 && (settled || parted);
        needed_ = decay_ > 0.0 ? std::log(residual / RITZ_TOLERANCE) / decay_ : std::numeric_limits<double>::infinity();
        residual_ = residual;
        last_decay_ = decay_;
        steps_ = steps;
    }
    // Whether the last round's rate means something.
    bool read() const { return read_; }
    // Steps the run still needs at the last round's rate (infinite where it did not decay).
    double needed() const { return needed_; }
    // The restarts of the next round: MEASURED_RESTARTS until a rate is read; then those the rate says
    // are needed (a restart makes about half a space of steps), and one more, so that the run is not
    // started afresh, a space of steps each time, while it goes as its rate says; at most `most`.
    Eigen::Index next_round(Eigen::Index most) const {
        Eigen::Index round = MEASURED_RESTARTS;
        if (read_) {
            const double more = std::ceil(needed_ / (static_cast<double>(KRYLOV_SPACE) / 2.0)) + 1.0;
            if (more > static_cast<double>(round))
                round = static_cast<Eigen::Index>(std::min(more, static_cast<double>(most)));
        }
        return std::min(round, most);
    }

private:
    double residual_ = 1.0;  // of a random start, against its own size
    double last_decay_ = 0.0;
    double decay_ = 0.0;
    double needed_ = std::numeric_limits<double>::infinity();
    std::uint32_t steps_ = 0;
    bool read_ = false;
};

}  // namespace tarvik::fiedler
