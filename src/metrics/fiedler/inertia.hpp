#pragma once
// lambda_2 isolated by inertia: the counts of eigenvalues below a shift that factors of L - sigma I
// give, bisection on them, and inverse iteration at the bracket's lower end.
#include <Eigen/Core>

#include <limits>
#include <memory>
#include <optional>

#include "metrics/fiedler.hpp"
#include "metrics/fiedler/common.hpp"
#include "metrics/fiedler/scheduler.hpp"
#include "metrics/graph_matrices.hpp"
#include "metrics/sparse_factor.hpp"

namespace tarvik::fiedler {

// Factors of L - sigma I, made without pivoting on the ordering of the exact factor, whose negative
// pivots count the Laplacian's eigenvalues below sigma (Sylvester's law of inertia): where there is
// one (the 0 of the ones vector), sigma <= lambda_2; where there are more, lambda_2 < sigma. Whatever
// the clustering of the eigenvalues above lambda_2, bisection on sigma isolates it, and inverse
// iteration at the bracket's lower end, where lambda_2 - sigma is tiny against lambda_3 - sigma,
// finds its vector in a few solves.
class Inertia {
public:
    // The factor the run that asks holds, on the same ordering, which near() lets go while it is tried
    // and makes again where it does not answer: `factor` of `matrix`, with the multiply-adds of a
    // factorisation of its pattern and of a step of that run (a solve and the work on its basis).
    struct CallersFactor {
        Ldlt* factor = nullptr;
        const SparseMatrix* matrix = nullptr;
        double factorisation_work = 0.0;
        double step_work = 0.0;
    };

    // `factorisation`: the seconds a factorisation of the same pattern took, which price the
    // isolation until a count of its own has been timed, and tell where timing one could pay.
    Inertia(const Ldlt& ordering, const SparseMatrix& laplacian, detail::FiedlerLimits& limits, const Meter& meter,
            double factorisation, CallersFactor callers);

    // The count of the factor of L - sigma I, and the size of the perturbation E for which it is the
    // exact count of L - sigma I + E: the Laplacian's eigenvalues within that size of sigma may lie on
    // either side of it.
    struct Count {
        Eigen::Index below = 0;  // eigenvalues below sigma
        double error = 0.0;
    };
    // The least error a count at sigma is given: four units of rounding of L - sigma I's largest
    // eigenvalue.
    double least_error(double sigma) const { return 4.0 * std::numeric_limits<double>::epsilon() * (norm_ + sigma); }

    // Where the count can be trusted at all; the factor is kept until the next count (or until it is
    // let go, see measure). Each count whose factorisation ran to its end is timed, without the
    // symbolic analysis a factor has before its first count.
    std::optional<Count> count(double sigma);

    // A run that could leave lambda_2 to this isolation tells it `estimate`, its estimate of lambda_2,
    // and `run_left`, the seconds its rate says it still needs, before it asks the price. Where the run
    // needs longer than the least the isolation could take (half a factorisation for each halving
    // below the estimate; where it needs less, it goes on whatever a count found), one halving of the
    // bracket below the estimate is made and timed, so that the halvings still to come are priced at
    // what one of them took here; a count that did not run to its end is tried once more. A count that
    // can be trusted is kept in the bracket, whatever the run does next: it holds whether or not the
    // estimate bounds lambda_2. One that cannot is not: the estimate need not bound lambda_2, so sigma
    // need not lie far above it. Its factor is not kept either: the run holds one already, and no more
    // than two are held at once.
    void measure(double estimate, double run_left);
    bool timed() const { return count_seconds_ >= 0.0; }
    // A count at sigma = value (1 - CERTIFY_MARGIN), just below a value that bounds lambda_2 from
    // above, where its rounding is below value - sigma: below == 1 proves the value lambda_2's to
    // 5e-10. Nothing where such a count cannot be made (lambda_2 tiny against the largest degree) or
    // is untrusted.
    std::optional<Count> count_just_below(double value, double& sigma);

    // Seconds the isolation would take from here, with a step of the run that asks taking `step`
    // seconds: the halvings that take the bracket below the run's estimate to its width, one count
    // more (the lower end's factor made again, or the bisection starting above the estimate), and the
    // least inverse iteration, two steps of the block, each solve priced as a step of the run (the
    // block's own work on its vectors goes with it). Until a count has been timed, the bound's
    // halvings at the factorisation's own time, each with two steps.
    double price(double step) const;

    // lambda_2, isolated by bisection below `upper` (an upper bound on it, or a point where the count
    // found it below), from the bracket the counts made so far left, and read from the vector inverse
    // iteration finds at the bracket's lower end. The bisection stops at ISOLATION_WIDTH, or at the
    // rounding of its counts, past which they are noise. A count that cannot be trusted leaves the
    // bracket as it was, and the next is made lower in it; once a lower end is found and the count
    // lies within a factor of two of it, a few of them in a row end the bisection. The
    // quotient is taken only within the bracket widened by that rounding, so that a vector of lambda_3
    // is not, and only where its residual passes the test of every other answer, or is down to the
    // rounding of a product with L, where lambda_2 is that small against the largest degree. Where the
    // quotient does not settle, but the bracket widened by the rounding lies within half the 1e-9 a
    // value is promised to, the last quotient that passed those tests is taken: it is lambda_2's to that.
    std::optional<FiedlerEstimate> isolate(double upper);

    // lambda_2 by a Lanczos run on the inverse of L - lo I, for a lower end lo just below `estimate`, a
    // run's estimate of lambda_2 (below it by twice `residual`, its Ritz pair's relative residual, at
    // least NEAR_GAP of it; lower, four times as far, where a count finds lambda_2 below that):
    // lambda_2's neighbours, which lie together against 0, stand apart against lo (a node joined to
    // every node of a 300 x 300 grid, whose lambda_2 and lambda_4 lie 1e-4 apart: some 30 solves, where
    // shift-invert at 0 stalled after hundreds). Its answer is proved by one count just below it, as
    // the factor's shift-invert answers in doubt are, and is marked apart. Tried once: nothing where no lower
    // end is found, the run does not converge within NEAR_RESTARTS, or the count cannot prove it; the
    // counts made stay in the bracket, their factors let go. Where the caller's factor is known, it is
    // tried only where its two counts and its run at its cap take fewer multiply-adds than the
    // isolation by counts would from the bracket at hand (a fan of 1,000,000 nodes: 120 steps, each a
    // solve and the work on a space of 20 vectors of a million, where the counts cost a few solves
    // each), and, while it is tried, that factor gives its entries back, so that one factor
    // is held at once (beside its own and the caller's Krylov spaces the caller's made the peak of a
    // call on a joined mesh), and is made again, after its own have been let go, where it does not
    // answer.
    std::optional<FiedlerEstimate> near(double estimate, double residual);
    // The caller's factor is gone: near() no longer lets it go.
    void forget_callers_factor() { callers_ = {}; }
    // After an isolation that found nothing: whether it proved that no method can part lambda_2 from
    // its neighbours, which lie closer than the counts' rounding and within 5.3e-6 of it, relative.
    bool unresolvable() const { return unresolvable_; }

private:
    // Halvings from half of `estimate` (positive, finite) to the width the bisection stops at: the
    // fewest an isolation below it makes.
    double least_halvings(double estimate) const;
    // What the isolation costs from the bracket [lo, hi], counted to `rounding`, where a count costs
    // `count` and a step of inverse iteration `step` (seconds, or multiply-adds: see price); infinite
    // where the bracket tells no count of halvings.
    double isolation_cost(double lo, double hi, double rounding, double count, double step) const;
    // near() but for its letting the factors go, and making the caller's again.
    std::optional<FiedlerEstimate> near_at_lower_end(double estimate, double residual);

    // The factor counted last is the one at the bracket's lower end.
    void keep_counted();
    // Factor `k` gives its memory back (an analysed factor holds its whole pattern, and every factor a
    // copy of the ordered matrix).
    void release(int k);

    // The count at sigma on factors_[1], after its analysis.
    std::optional<Count> counted(double sigma);

    // One count in the bracket between its lower end and the least of its upper end and `upper`, at
    // its middle, or, after a count that could not be trusted, RETREAT of the way from the lower end
    // to that count: false where the bracket holds no further digits, or where too many counts in a
    // row, within a factor of two of the lower end, could not be trusted. A count that cannot be
    // trusted says nothing of the side of lambda_2 its sigma lies on (the factor made without pivoting
    // grows far above lambda_2, and meets a vanishing pivot wherever a leading block of L - sigma I is
    // singular, below lambda_2 too): it leaves the bracket as it was. Far above a lower end such
    // counts are expected, and not held against the bisection.
    bool bisect(double upper);

    const SparseMatrix& laplacian_;
    detail::FiedlerLimits& limits_;
    const Meter& meter_;
    double norm_;                          // a bound on the largest eigenvalue of L: twice the largest degree + 1
    double factorisation_;                 // seconds of a factorisation of the pattern
    Ldlt::OrderedMatrix ordered_;          // L, ordered as the factor is (made with the first count)
    Eigen::VectorXd probe_;                // the check's right-hand side (made with the first count)
    const Ldlt& ordering_;                 // the ordering every factor is made on
    CallersFactor callers_;
    bool callers_let_go_ = false;          // near() let the caller's factor go
    // At the bracket's lower end (where analysed_[0]: measure lets it go), and the one counted last.
    std::unique_ptr<Ldlt> factors_[2];
    bool analysed_[2] = {false, false};    // where not, there is no factor
    // The bracket: lambda_2 >= lo_ (once found_) and < hi_, to within rounding_, the largest error of
    // the counts that made it.
    double lo_ = 0.0;
    double hi_ = std::numeric_limits<double>::infinity();
    double rounding_ = 0.0;
    bool found_ = false;
    int untrusted_ = 0;
    double untrusted_at_ = 0.0;            // sigma of the last count, where it could not be trusted
    bool unresolvable_ = false;
    double count_seconds_ = -1.0;          // the last finished count's time; negative before the first
    int attempts_ = 0;                     // counts measure made to time one
    double estimate_ = std::numeric_limits<double>::infinity();  // the run's estimate of lambda_2
    bool near_tried_ = false;
};

}  // namespace tarvik::fiedler
