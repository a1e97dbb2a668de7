#pragma once
// Shift-invert at 0 on the grounded Laplacian, on any solver of it: the exact factor's, or the
// iterations' with either preconditioner.
#include <Eigen/Dense>
#include <Spectra/SymEigsShiftSolver.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include "metrics/fiedler.hpp"
#include "metrics/fiedler/common.hpp"
#include "metrics/fiedler/inertia.hpp"
#include "metrics/fiedler/measured_run.hpp"
#include "metrics/fiedler/scheduler.hpp"
#include "metrics/graph_matrices.hpp"

namespace tarvik::fiedler {

// Thrown by a solve once a run has taken the time it was given: the run stops there, as if it had used
// its restarts.
struct TimeUp : std::exception {};

// Shift-invert at shift 0 for a connected graph's Laplacian, on the complement of the ones vector
// (where L is invertible): the operator is the pseudo-inverse, whose largest eigenvalue 1 / lambda_2
// stands well apart from 1 / lambda_3 exactly when lambda_2 is tiny, which is where a Lanczos run
// on sigma I - L stalls. A small negative shift instead would leave 1 / |shift| on top and squeeze
// every other eigenvalue together below it. Grounding node 0 (adding 1 to its diagonal entry,
// wherever the reordering by degree put it) makes the matrix positive definite; for a right-hand
// side orthogonal to the ones vector the grounded solve solves L x = b (summing its rows gives x = 0
// at that node), and centring it gives the pseudo-inverse's answer. `Solver` is the exact factor
// (Ldlt) or a preconditioned iteration, set up on the grounded Laplacian. Each solve ends a step of the
// schedule (an iteration ends each of its own too). Where lambda_2 can also be isolated by `inertia`, once
// one of its counts has priced the isolation, no solve begins where the run has gone on past that
// price since it last decided, by its rate, to go on: the rate was wrong.
template <class Solver>
class GroundedLaplacianSolve {
public:
    using Scalar = double;

    // `renewing`, where given: a last vector left there far better than one of residual `from` (that
    // the run began from) ends the run (Renewed).
    GroundedLaplacianSolve(const Solver& grounded, detail::FiedlerLimits& limits, const Meter& meter,
                           const Inertia* inertia = nullptr, const StartVector* renewing = nullptr, double from = 1.0)
        : solver_(grounded), n_(grounded.rows()), limits_(limits), meter_(meter), inertia_(inertia),
          renewing_(renewing), from_(from), first_solve_(limits.solves), began_(inertia ? meter.clock() : 0.0),
          decided_(began_) {}

    // Seconds a step of this run takes on average, by the method's clock reading `now` (its solve, and
    // the eigen-solver's work on its basis).
    double per_step(double now) const { return (now - began_) / solves(); }
    // Seconds spent apart from the run (the isolation's counts and run), and the solves made there,
    // are not its own, nor do they count against the price since it last decided to go on.
    void set_aside(double seconds, std::uint32_t solves = 0) {
        began_ += seconds;
        decided_ += seconds;
        first_solve_ += solves;
    }
    // The run decided, at the method's clock reading `now`, to go on.
    void decided(double now) { decided_ = now; }
    // The run first tests its Ritz pair after `solves` solves (its start takes two, each vector after
    // it one, until its space is full): it tells the schedule the least it still needs, the solves left
    // until then times the least a solve takes as far as it knows (`*quickest`, which it keeps at half
    // its quickest solve yet: a later solve may be quicker, on a right-hand side nearer an eigenvector
    // or in a faster spell of the machine; the runs of one method share it), at its start and after
    // each solve. A method that runs only because another could not get its memory stops as soon as
    // that least passes the memory bound, not at the bound (a solve of the 300 x 300 grid's iterations
    // takes about 1 s).
    void tests_after(Eigen::Index solves, double* quickest) {
        tests_after_ = solves;
        quickest_ = quickest;
        tell_least();
    }
    // Only shift 0 is meaningful here (the grounding is exact there alone), and the factorisation
    // is made for it.
    void set_shift(double) {}
    Eigen::Index rows() const { return n_; }
    Eigen::Index cols() const { return n_; }

    void perform_op(const double* x_in, double* y_out) const {
        if (renewing_ && renewing_->better_last(from_)) throw Renewed{};
        if (inertia_ && inertia_->timed()) {
            const double now = meter_.clock();
            if (now - decided_ > inertia_->price(per_step(now))) throw TimeUp();
        }
        Eigen::Map<const Eigen::VectorXd> x(x_in, n_);
        Eigen::Map<Eigen::VectorXd> y(y_out, n_);
        const Eigen::VectorXd b = x.array() - x.mean();
        const double before = quickest_ ? meter_.clock() : 0.0;
        y = solver_.solve(b);
        meter_.charge();
        // A solve that fell short ends the run at once, rather than after every restart.
        if (solver_.info() != Eigen::Success || ++limits_.solves == limits_.failing_solve) {
            ++limits_.short_solves;
            throw std::runtime_error("algebraic_connectivity: a solve fell short of its tolerance");
        }
        y.array() -= y.mean();
        if (quickest_) {
            *quickest_ = std::min(*quickest_, 0.5 * std::max(meter_.clock() - before, 0.0));
            ++made_;
            tell_least();
        }
    }

private:
    double solves() const { return static_cast<double>(std::max<std::uint32_t>(limits_.solves - first_solve_, 1)); }
    void tell_least() const {
        const Eigen::Index left = std::max<Eigen::Index>(tests_after_ - made_, 0);
        limits_.floor_solves = std::max(limits_.floor_solves, limits_.solves + static_cast<std::uint32_t>(left));
        meter_.at_least(std::isfinite(*quickest_) ? static_cast<double>(left) * *quickest_ : 0.0);
    }

    const Solver& solver_;
    Eigen::Index n_;
    detail::FiedlerLimits& limits_;
    const Meter& meter_;
    const Inertia* inertia_;
    const StartVector* renewing_;
    double from_;
    std::uint32_t first_solve_;
    double began_;
    double decided_;
    Eigen::Index tests_after_ = 0;
    mutable Eigen::Index made_ = 0;
    double* quickest_ = nullptr;
};

// Spectra's shift-invert run, in rounds that measure their rate (see MeasuredRun). Its top Ritz value
// is 1 / lambda_2's estimate, which lies above lambda_2 but for the solves' rounding.
template <class Op>
using ShiftInvertRun = MeasuredRun<Spectra::SymEigsShiftSolver<Op>>;

// Where a run stopped short: the start its restarts filtered (see MeasuredRun::start_afresh), from
// which the next run begins, and the residual of the start it began from, against which a vector left
// since is far better or not (Renewed where it is a last one; else the next run begins from it).
struct LeftVector {
    Eigen::VectorXd vector;
    double began_from = 1.0;
};

// lambda_2 of a connected graph's Laplacian (n > 2) from the prepared grounded Laplacian, in a Krylov
// space of `krylov_space` vectors restarted at most `restarts` times, begun from `start`'s vector where
// given (else a random one), read from the Ritz vector. Where
// lambda_2 can also be isolated by `inertia`, the run takes no longer than the isolation would, and
// goes in rounds of MEASURED_RESTARTS restarts, or as many as its rate says it needs, that measure its
// own rate, the decay of its residual per solve, and the time a step takes; after a round that leaves
// it needing longer than the isolation could take at least, the isolation times one of its own
// counts. Once they say the steps still needed take longer than the isolation, the run stops there,
// and the isolation goes on from the bracket that count left; after every other round it tells the
// schedule the time it projects. Nothing when a solve or the eigen-solver fails; `stalled` tells a run
// that only used up its restarts or its time, or gave up on its rate, every solve exact, from one that
// failed. `left`, where given: a vector left there begins the run in place of `start`'s, unless `start`
// has since been left one below a hundredth of the residual that run began from; a run that used up
// its restarts leaves there the start they filtered. `quickest`, where given (a run without `inertia`):
// the least a solve on `grounded` takes, in seconds, as far as is known (infinite: not known), which
// the run lowers to its quickest solve.
template <class Solver>
std::optional<FiedlerEstimate> shift_invert_run(const Solver& grounded, const SparseMatrix& laplacian,
                                                detail::FiedlerLimits& limits, const Meter& meter,
                                                Eigen::Index krylov_space, Eigen::Index restarts, bool& stalled,
                                                const StartVector* start, Inertia* inertia = nullptr,
                                                LeftVector* left = nullptr, double* quickest = nullptr) {
    stalled = false;
    return unless_thrown([&]() -> std::optional<FiedlerEstimate> {
        staged_failure(limits);
        const Eigen::Index n = grounded.rows();
        double taken_residual = 1.0;
        Eigen::VectorXd v = start ? start->take(n, &taken_residual) : Eigen::VectorXd();
        if (left) {
            const bool bettered = v.size() == n && taken_residual < StartVector::FAR_BETTER * left->began_from;
            if (left->vector.size() == n && !bettered) {
                v = std::move(left->vector);
                taken_residual = left->began_from;
            }
            left->vector.resize(0);
        }
        // A run over the factor, which prices its own isolation, is not begun again.
        GroundedLaplacianSolve<Solver> op(grounded, limits, meter, inertia, inertia ? nullptr : start,
                                          v.size() == n ? taken_residual : 1.0);
        ShiftInvertRun<GroundedLaplacianSolve<Solver>> solver(op, 1, std::min(n, krylov_space), 0.0);
        // A run over the factor may be answered sooner by its isolation, which needs none of its solves.
        if (!inertia && quickest) op.tests_after(std::min(n, krylov_space) + 1, quickest);
        if (v.size() == n)
            solver.init(v.data());
        else
            solver.init();
        std::uint32_t first_solve = limits.solves;
        try {
            if (!inertia) {
                solver.compute(Spectra::SortRule::LargestAlge, restarts, RITZ_TOLERANCE, Spectra::SortRule::LargestAlge);
            } else {
                // Each round after the first starts afresh from the start the last one filtered. A
                // round's rate is read only once it means something: once the top Ritz value has parted
                // from the next, or where a round decays no faster than twice the one before (a pair
                // that never parts, as a cluster of lambda_2's does, or a run slowing down). Before, the
                // run decays at the pair's rate, which speeds up as they part. Until a rate is read the
                // run goes on, for no longer than the isolation's price, after which the backstop stops
                // it.
                RoundRate rate;
                Eigen::Index round = MEASURED_RESTARTS;
                for (Eigen::Index made = 0; made < restarts;) {
                    std::uint32_t again = 0;
                    if (made > 0) {
                        solver.start_afresh();
                        again = static_cast<std::uint32_t>(std::min(krylov_space, n));
                    }
                    round = std::min(round, restarts - made);
                    made += round;
                    solver.compute(Spectra::SortRule::LargestAlge, round, RITZ_TOLERANCE, Spectra::SortRule::LargestAlge);
                    if (solver.info() != Spectra::CompInfo::NotConverging) break;
                    const auto top = solver.top();
                    const bool parted = solver.parted(0.0);
                    rate.after_round(top.residual, limits.solves - first_solve, again, parted);
                    const double estimate = top.value > 0.0 ? 1.0 / top.value : std::numeric_limits<double>::infinity();
                    // Where the top Ritz pair has not parted from the rest, lambda_2 may lie in a cluster,
                    // which a Lanczos run against a shift just below the estimate parts in a few
                    // restarts: it is tried once, as soon as the run sees that.
                    if (!parted) {
                        const double began = meter.clock();
                        const std::uint32_t solves_before = limits.solves;
                        std::optional<FiedlerEstimate> e = inertia->near(estimate, top.residual);
                        op.set_aside(meter.clock() - began, limits.solves - solves_before);
                        first_solve += limits.solves - solves_before;
                        if (e) return e;
                    }
                    const double measuring = meter.clock();
                    const double per_step = op.per_step(measuring);
                    // Whether timing a count could pay is told by the round's rate even before it is read.
                    const double rate_left = rate.needed() * per_step;
                    const double run_left = rate.read() ? rate_left : std::numeric_limits<double>::infinity();
                    inertia->measure(limits.staged_estimate > 0.0 ? limits.staged_estimate : estimate, rate_left);
                    const double measured = meter.clock();
                    op.set_aside(measured - measuring);
                    const double price = inertia->price(per_step);
                    if (rate.read()) {
                        if (!(run_left <= price)) {
                            stalled = true;
                            return std::nullopt;
                        }
                        op.decided(measured);
                    }
                    round = rate.next_round(restarts);
                    meter.project(rate.read() ? run_left : 2.0 * price);
                }
            }
        } catch (const TimeUp&) {
            stalled = true;
            return std::nullopt;
        }
        if (solver.info() != Spectra::CompInfo::Successful) {
            stalled = solver.info() == Spectra::CompInfo::NotConverging;
            if (stalled && left) {
                left->vector = solver.filtered_start();
                if (!usable_start(left->vector)) left->vector.resize(0);
                left->began_from = taken_residual;
            }
            return std::nullopt;
        }
        // The graph is connected: lambda_2 is positive, and anything else is a failed run.
        const double lambda2 = solver.eigenvalues()[0];
        if (!(lambda2 > 0.0) || !std::isfinite(lambda2)) return std::nullopt;
        // One more solve, a step of inverse iteration, shrinks the Ritz vector's error along each
        // eigenvector by lambda_2 / lambda_i: most where the quotient on L weighs it most. The run's
        // test bounds the residual of the pseudo-inverse, which hardly sees those components. Of the
        // two quotients the smaller is the nearer.
        const Eigen::VectorXd ritz = solver.eigenvectors().col(0);
        Eigen::VectorXd next(n);
        GroundedLaplacianSolve<Solver>(grounded, limits, meter).perform_op(ritz.data(), next.data());
        const double bound = largest_degree_plus_one(laplacian);
        const bool apart = solver.parted(APART_MARGIN);
        std::optional<FiedlerEstimate> direct = rayleigh_estimate(laplacian, ritz, bound);
        std::optional<FiedlerEstimate> stepped = rayleigh_estimate(laplacian, std::move(next), bound);
        if (!direct || (stepped && stepped->value < direct->value)) direct = std::move(stepped);
        if (direct) direct->apart = apart;
        return direct;
    });
}

// Whether the short space may answer within its trial, by what a Lanczos run that left its vector in
// `start` told of lambda_4 / lambda_2: once its two vectors hold those of lambda_2 and lambda_3, each
// solve shrinks the error by lambda_2 / lambda_4 at least. Where that takes it past the full space's
// first test it is not tried (a 3-regular graph with a leaf on every node: lambda_4 1 % above
// lambda_2). Nothing told: it is tried.
inline bool short_space_may_answer(const StartVector* start) {
    const double spread = start ? start->spread() : 0.0;
    if (!(spread > 1.0)) return true;
    const double solves = static_cast<double>(SHORT_KRYLOV_SPACE + 1) + std::log(1.0 / RITZ_TOLERANCE) / std::log(spread);
    return solves < static_cast<double>(KRYLOV_SPACE + 1);
}

// Shift-invert in the short space restarted at most `short_restarts` times, then in the full space;
// in the full space at once where `short_restarts` is 0. The first run begins from `start`'s vector,
// where given (a random start where it holds none). A short space that does not converge hands on to
// the full one, on the same solver: lambda_2 has close neighbours there, which three vectors would
// only stall on to the end of their restarts. The full space begins where the short one stopped, from
// the start its restarts filtered, and so keeps what they gained: on a heavy-tailed random graph of
// 78,000 nodes it answers at its first test, after 22 solves, where from the start it took 32, the
// short space's 10 in vain. Where the Lanczos run has meanwhile left `start` a vector far better than
// the short space began from (below a hundredth of its residual, as a last one must be to begin
// again), the full space begins from that one instead. Not from the short space's top Ritz vector:
// from that, nearly an eigenvector, the full space's first test passed a value 1e-6 off (a path of
// 40,000 nodes hanging off a random graph). `probe_seconds`: a probe's solve on `grounded` took that
// long, or ran that long short of its end (0: none was timed); the runs take a quarter of it for the
// least a solve of theirs takes until they time their own (on a 150 x 150 grid a probe from random
// signs took 1.4 times a run's solve, and an 8-core virtual machine's speed varied 1.8-fold from one
// spell to the next). The least the runs tell holds for them alone: once they end, the method is not
// held to it.
template <class Solver>
std::optional<FiedlerEstimate> fiedler_by_shift_invert(const Solver& grounded, const SparseMatrix& laplacian,
                                                       detail::FiedlerLimits& limits, const Meter& meter,
                                                       Eigen::Index short_restarts, const StartVector* start,
                                                       double probe_seconds = 0.0) {
    double quickest = probe_seconds > 0.0 ? 0.25 * probe_seconds : std::numeric_limits<double>::infinity();
    struct FloorCleared {
        const Meter& meter;
        ~FloorCleared() {
            try {
                meter.at_least(0.0);
            } catch (...) {
            }
        }
    } cleared{meter};
    // Where the Lanczos run leaves its last vector, far better than the one these runs began from, while
    // they go on, they begin again from it (it leaves one at most): after its cap on a 3-regular graph of
    // 10,000 nodes with a leaf on every node it is within 2e-9, where the runs had begun from its second
    // round's, within 2e-3.
    for (;;) {
        try {
            bool stalled = false;
            LeftVector trial;
            if (short_restarts > 0 && short_space_may_answer(start)) {
                if (std::optional<FiedlerEstimate> e = shift_invert_run(grounded, laplacian, limits, meter,
                                                                        SHORT_KRYLOV_SPACE, short_restarts, stalled, start, nullptr, &trial,
                                                                        &quickest))
                    return e;
                if (!stalled) return std::nullopt;
                limits.hand_on_solves = limits.solves;
                if (limits.staged_bettered_start > 0.0 && start) {
                    // Staged: a Lanczos run leaves a better vector while the short space runs (the one
                    // `start` holds, else a random one, at that fraction of the residual the short space
                    // began from). `start` is never a const object: the schedule shares it, and offers
                    // to it under its lock.
                    Eigen::VectorXd v = start->take(grounded.rows());
                    if (v.size() != grounded.rows()) v = random_signs(grounded.rows(), 2);
                    const_cast<StartVector*>(start)->offer(v, limits.staged_bettered_start * trial.began_from,
                                                           start->spread());
                }
            }
            return shift_invert_run(grounded, laplacian, limits, meter, KRYLOV_SPACE, RESTARTS, stalled, start, nullptr, &trial,
                                    &quickest);
        } catch (const Renewed&) {
        }
    }
}

}  // namespace tarvik::fiedler
