#pragma once
// A restarted Lanczos run of the eigen-solver that goes in rounds and measures its own rate: where its
// leading Ritz pair stands when a round ends without it, whether that pair has parted from the rest of
// the space, and how fast its residual decays per step once that decay means something.
#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "metrics/fiedler/common.hpp"

namespace tarvik::fiedler {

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
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> h(this->m_fac.matrix_H());
        const Eigen::Index top = h.eigenvalues().size() - 1;
        if (h.info() != Eigen::Success || top < 0) return {};
        const double value = std::abs(h.eigenvalues()[top]);
        if (!(value > 0.0)) return {};
        return {value, std::abs(h.eigenvectors()(top, top)) * this->m_fac.f_norm() / value};
    }
    // The Ritz value `k` places below the top one (0: the top one; -infinity where there is none).
    double ritz_value(Eigen::Index k) const {
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> h(this->m_fac.matrix_H());
        const Eigen::Index top = h.eigenvalues().size() - 1;
        if (h.info() != Eigen::Success || top - k < 0) return -std::numeric_limits<double>::infinity();
        return h.eigenvalues()[top - k];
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
        const Eigen::VectorXd v = this->m_fac.matrix_V().col(0);
        this->init(v.data());
    }
    // Whether the top Ritz value stands apart from every other of the space: an eigenvalue of the
    // operator lies within each Ritz value's residual of it, and their intervals do not meet, unless
    // the other is within `margin` of the top one, relative, and as close to an eigenvalue (a multiple
    // lambda_2, whose copies any vector may mix). Before they part, the run's rate tells of the
    // cluster, not of lambda_2 alone, and its answer may be a neighbour's.
    bool parted(double margin) const {
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> h(this->m_fac.matrix_H());
        const Eigen::Index top = h.eigenvalues().size() - 1;
        if (h.info() != Eigen::Success || top < 1) return false;
        const double f = this->m_fac.f_norm();
        const double value = h.eigenvalues()[top];
        const double reach = std::abs(h.eigenvectors()(top, top)) * f;
        for (Eigen::Index k = 0; k < top; ++k) {
            const double other = h.eigenvalues()[k], other_reach = std::abs(h.eigenvectors()(top, k)) * f;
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
