#pragma once
// Shift-invert by conjugate gradients on the grounded Laplacian, preconditioned by an incomplete
// factor or by the diagonal, whichever a probe solve finds the cheaper.
#include <Eigen/IterativeLinearSolvers>
#include <Eigen/OrderingMethods>

#include <functional>
#include <limits>
#include <optional>

#include "metrics/fiedler.hpp"
#include "metrics/fiedler/common.hpp"
#include "metrics/fiedler/scheduler.hpp"
#include "metrics/graph_matrices.hpp"
#include "metrics/sparse_factor.hpp"

namespace tarvik::fiedler {

// An incomplete Cholesky factor that keeps each column's entry count: memory and time per iteration
// stay linear in the edge count, and on a path or tree hanging off the graph the factor is exact,
// which is where plain iterations crawl. It takes the fill-reducing ordering already made for the
// exact factor's count (the minimum-degree ordering of the matrix in node order, carried to its rows
// in order of length) instead of making it again, which on a random graph of 200,000 nodes costs more
// than a second.
class IncompleteFactor : public Eigen::IncompleteCholesky<double, Eigen::Lower, Eigen::AMDOrdering<int>> {
public:
    void use_ordering(const PermutationType& ordering) { ordering_ = &ordering; }

    template <class Matrix>
    void compute(const Matrix& a) {
        if (ordering_ && ordering_->size() == a.rows()) {
            m_perm = *ordering_;
            m_L.resize(a.rows(), a.cols());
            m_analysisIsOk = true;
            m_isInitialized = true;
            m_info = Eigen::Success;
        } else {
            analyzePattern(a);
        }
        ordering_ = nullptr;  // used once: a later compute makes its own
        factorize(a);
    }

private:
    const PermutationType* ordering_ = nullptr;
};

// A preconditioner that ends a step of the schedule at each conjugate-gradient iteration (one application
// of it each, and one before the first): a method whose solve is under way when another wins stops
// within an iteration, not at the end of a solve of thousands.
template <class Preconditioner>
class Metered : public Preconditioner {
public:
    void meter(const Meter* meter) { meter_ = meter; }
    template <class Rhs>
    auto solve(const Eigen::MatrixBase<Rhs>& b) const {
        if (meter_) meter_->charge();
        return Preconditioner::solve(b);
    }

private:
    const Meter* meter_ = nullptr;
};

// Conjugate gradients on the grounded Laplacian, preconditioned by the incomplete factor.
using PreconditionedSolve = Eigen::ConjugateGradient<RowMajorMatrix, Eigen::Lower | Eigen::Upper, Metered<IncompleteFactor>>;
// Where the incomplete factor breaks down even with the shifts it tries itself (a node joined to a
// large share of the others drains its pivot through the dropped fill), the diagonal alone still
// preconditions, in memory linear in the node count.
using JacobiSolve = Eigen::ConjugateGradient<RowMajorMatrix, Eigen::Lower | Eigen::Upper, Metered<Eigen::DiagonalPreconditioner<double>>>;

// Shift-invert by conjugate gradients. Both preconditioners are set up (the incomplete factor only
// once the diagonal has failed, where the exact factor makes it needless) and priced by one solve of
// the same right-hand side: the incomplete factor's (exact on a path or a tree hanging off the graph, where
// plain iterations crawl), then the diagonal's, stopped once it has cost as much. Every run takes the
// cheaper; the other is the fallback. An incomplete factor that breaks down is tried again with a
// larger shift, then left out. The set-up and the probes run on this method's clock; `meter` must
// outlive it.
class ConjugateGradients {
public:
    // `ordering` is the fill-reducing ordering of `grounded`, P with P A P^T the ordered matrix; both
    // must outlive this. `diagonal_first`: the incomplete factor is made only where the diagonal's runs
    // fail.
    ConjugateGradients(const SparseMatrix& grounded, const Ldlt::Ordering& ordering, detail::FiedlerLimits& limits,
                       const Meter& meter, bool diagonal_first);

    // `exact_beside`, where given, tells whether the exact factor still runs beside: where it has
    // given up, the incomplete factor a diagonal first left out is made and priced before the runs.
    // Each run begins from `start`'s vector, where given.
    std::optional<FiedlerEstimate> fiedler(const SparseMatrix& laplacian, detail::FiedlerLimits& limits,
                                           const Meter& meter, const std::function<bool()>& exact_beside = {},
                                           const StartVector* start = nullptr);

private:
    // Prices both preconditioners by one probe solve each, the incomplete factor made first, and takes
    // the cheaper first.
    void price(detail::FiedlerLimits& limits, const Meter& meter);

    // The incomplete factor, tried again with a larger shift where it breaks down, and with `probe` the
    // work of its probe solve (infinite where there is no factor, the probe fails or is not made).
    double make_incomplete(detail::FiedlerLimits& limits, const Meter& meter, bool probe);

    // One step: the product with the grounded Laplacian, the preconditioner, and the five vector
    // updates. The incomplete factor adds two triangular solves, and its scaling and permutation both
    // ways; an entry of a triangular solve costs about three of a product's, each step waiting on the
    // one before (2.3-3.5 times, measured on random and preferential-attachment graphs of 50,000 to
    // 100,000 nodes).
    static double step_work(const SparseMatrix& grounded) {
        return static_cast<double>(grounded.nonZeros()) + 6.0 * static_cast<double>(grounded.rows());
    }
    static double step_work(const SparseMatrix& grounded, const PreconditionedSolve& cg) {
        return step_work(grounded) + 3.0 * 2.0 * static_cast<double>(cg.preconditioner().matrixL().nonZeros()) +
               4.0 * static_cast<double>(grounded.rows());
    }

    // A solve of k iterations makes k steps and one more before them: the preconditioner's first guess
    // and the residual it leaves (a preconditioner exact on the graph answers in that one).
    static double solve_work(Eigen::Index iterations, double step) { return static_cast<double>(iterations + 1) * step; }

    const SparseMatrix& grounded_;
    const Ldlt::Ordering& ordering_;
    Eigen::VectorXd probe_;
    std::optional<PreconditionedSolve> incomplete_;
    JacobiSolve jacobi_;
    bool jacobi_first_ = false;
    bool incomplete_tried_ = false;
    double incomplete_step_ = 0.0;
    double jacobi_step_ = 0.0;
    // Seconds of each one's probe solve, where it answered or ran short of its end (0: not made, or
    // failed).
    double incomplete_probe_ = 0.0;
    double jacobi_probe_ = 0.0;
};

// The multiply-adds of the incomplete factor of `grounded` in the ordering P (P A P^T the ordered
// matrix), counted as the exact factor's are: the sum of the squared column counts of the ordered
// lower triangle, whose entries it keeps.
double incomplete_flops(const SparseMatrix& grounded, const Ldlt::Ordering& ordering);

}  // namespace tarvik::fiedler
