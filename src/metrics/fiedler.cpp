#include "metrics/fiedler.hpp"

#include <Eigen/Dense>
#include <Eigen/IterativeLinearSolvers>
#include <Eigen/OrderingMethods>
#include <Eigen/SparseCholesky>
#include <Spectra/MatOp/SparseSymMatProd.h>
#include <Spectra/SymEigsShiftSolver.h>
#include <Spectra/SymEigsSolver.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/random.hpp"
#include "metrics/graph_matrices.hpp"
#include "metrics/sparse_factor.hpp"

namespace tarvik {

namespace {

// Above it every method is priced before it runs, in multiply-adds, from what is known at that point:
// the exact factor by its column counts (counted before any of it is allocated), a Lanczos run by its
// restart cap, shift-invert by one probe solve with each preconditioner, the Lanczos run against
// shift-invert by the probes' bound on lambda_2 (see lanczos_answers_sooner), the size of shift-invert's
// Krylov space by the Lanczos run's Ritz values, or by a bounded trial where no run was made. A method whose cost cannot be known before it runs
// (a Lanczos run, an iterative shift-invert) is capped, and the next method is the fallback, so that
// no graph pays more than a bounded multiple of the method that answers.
//
// Restarts granted to the Lanczos run on sigma I - L. Random graphs converge within a few dozen where
// they converge at all; where they do not, each restart is wasted. Its cap also prices the run: the
// exact factor goes first wherever it costs no more than that cap.
constexpr int LANCZOS_RESTARTS = 100;
// Krylov space of a Lanczos run on sigma I - L.
constexpr Eigen::Index LANCZOS_SPACE = 20;
// Krylov space of a shift-invert run: its Ritz value is first tested after one solve more than that,
// then after each restart, against the same tolerance whatever the size. Twenty, ARPACK's default for
// one eigenvalue, where lambda_2 may have close neighbours; three where the Lanczos run's Ritz values
// predict that three answer sooner (see short_space_answers_sooner), or on trial where no Lanczos run
// was made.
constexpr Eigen::Index KRYLOV_SPACE = 20;
constexpr Eigen::Index SHORT_KRYLOV_SPACE = 3;
// Restarts of the short space, one solve each (it keeps two vectors and adds one), before it hands on
// to the full space on the same preconditioner. A space of k vectors makes k + 1 solves before its
// first test: with its first four, the short space makes as many solves as the full one before its
// first test, so that the two together never cost more than twice the one that answers.
constexpr Eigen::Index SHORT_RESTARTS = KRYLOV_SPACE - SHORT_KRYLOV_SPACE;
// Restarts of the short space where no Lanczos run was made to bound lambda_4 (neither first nor after
// the factor): it then makes at most half as many solves as the full space before its first test,
// and answers within them where lambda_4 / lambda_2 is above about 100 (ten digits in the five
// solves after its first four; the last restart's solve goes untested). Else it hands on, and on
// each preconditioner the two together cost at most one and a half times the full space.
constexpr Eigen::Index TRIAL_SHORT_RESTARTS = (KRYLOV_SPACE + 1) / 2 - (SHORT_KRYLOV_SPACE + 1);
// Restarts of a run in the full space.
constexpr Eigen::Index RESTARTS = 1000;
// Tolerance of the eigen-solvers' Ritz values, relative to the value.
constexpr double RITZ_TOLERANCE = 1e-10;
// Relative residual of each conjugate-gradient solve: two orders below the Ritz tolerance, so the
// inexact solves do not show in lambda_2.
constexpr double SOLVE_TOLERANCE = 1e-12;
// Initial diagonal shift of the incomplete factor when it broke down with its own (after an unshifted
// attempt, 1e-3 doubled up to 0.256: ten attempts in all): a shift of this order keeps every pivot
// positive, at the price of more iterations.
constexpr double IC_RETRY_SHIFT = 0.5;
// An estimate of lambda_2 is taken when the residual r of its vector is at most this fraction of it.
// Its error is about r^2 / (lambda_3 - lambda_2), so below 1e-10 of lambda_2 while the gap is at least
// a hundredth of lambda_2.
constexpr double PRECISE_RESIDUAL = 1e-6;

// A symmetric matrix's compressed columns read as its rows: the same storage, whose product with a
// vector gathers each entry of the result once where the lower triangle alone would scatter into two
// (a third less time a product on a graph of 50,000 nodes). Eigen never spreads its products over
// threads in this library (EIGEN_DONT_PARALLELIZE): this computation runs on the calling thread.
using RowMajorMatrix = Eigen::SparseMatrix<double, Eigen::RowMajor, int>;
using SymmetricRows = Eigen::Map<const RowMajorMatrix>;
SymmetricRows as_rows(const SparseMatrix& symmetric) {
    return SymmetricRows(symmetric.rows(), symmetric.cols(), symmetric.nonZeros(), symmetric.outerIndexPtr(),
                         symmetric.innerIndexPtr(), symmetric.valuePtr());
}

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

// Conjugate gradients on the grounded Laplacian, preconditioned by the incomplete factor.
using PreconditionedSolve = Eigen::ConjugateGradient<RowMajorMatrix, Eigen::Lower | Eigen::Upper, IncompleteFactor>;
// Where the incomplete factor breaks down even with the shifts it tries itself (a node joined to a
// large share of the others drains its pivot through the dropped fill), the diagonal alone still
// preconditions, in memory linear in the node count.
using JacobiSolve = Eigen::ConjugateGradient<RowMajorMatrix, Eigen::Lower | Eigen::Upper, Eigen::DiagonalPreconditioner<double>>;

// Connectivity of the undirected view, by union-find over the arcs: a graph that is connected only
// through arcs pointing towards some node is still in one piece for the Laplacian.
bool weakly_connected(const ArrayGraph& graph) {
    const std::uint32_t n = graph.node_count();
    std::vector<std::uint32_t> parent(n);
    std::iota(parent.begin(), parent.end(), 0u);
    auto find = [&](std::uint32_t x) {
        while (parent[x] != x) {
            parent[x] = parent[parent[x]];
            x = parent[x];
        }
        return x;
    };
    std::uint32_t components = n;
    for (std::uint32_t u = 0; u < n; ++u)
        for (std::uint32_t v : graph.outgoing_targets(u)) {
            const std::uint32_t a = find(u), b = find(v);
            if (a != b) {
                parent[std::max(a, b)] = std::min(a, b);
                --components;
            }
        }
    return components == 1;
}

// The eigen-solvers report a numerical failure by throwing (a tridiagonal decomposition that does not
// converge, say): the next method is tried then. Memory exhaustion alone reaches the caller.
template <class Compute>
auto unless_thrown(Compute&& compute) -> decltype(compute()) {
    try {
        return compute();
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Counts an eigen-solver run, and fails it where a test stages that: no small graph makes Spectra
// throw.
void staged_failure(detail::FiedlerLimits& limits) {
    const std::uint32_t run = limits.runs++;
    if (run >= 32 || ((limits.throwing_runs >> run) & 1u) == 0) return;
    if (limits.out_of_memory) throw std::bad_alloc();
    throw std::runtime_error("TridiagEigen: eigen decomposition failed");
}

// A breakdown of the incomplete factor where a test stages one.
bool staged_breakdown(detail::FiedlerLimits& limits) {
    if (limits.broken_incomplete_factors == 0) return false;
    --limits.broken_incomplete_factors;
    return true;
}

// An approximate Fiedler pair of the Laplacian: the Rayleigh quotient `value` of `vector` (orthogonal
// to the ones vector), and the norm of L x - value x relative to that of x. `lambda4_bound` is at least
// lambda_4, where the run that found it says so (infinite where it does not).
struct FiedlerEstimate {
    double value;
    Eigen::VectorXd vector;
    double residual;
    double lambda4_bound = std::numeric_limits<double>::infinity();
};

bool precise(const FiedlerEstimate& e) { return e.residual <= PRECISE_RESIDUAL * e.value; }

// The nearer of two estimates of lambda_2, where the second may be missing. A Rayleigh quotient never
// falls below lambda_2 (its vector is orthogonal to the ones vector): the smaller is the nearer.
double nearer_value(const FiedlerEstimate& a, const std::optional<FiedlerEstimate>& b) {
    return b ? std::min(a.value, b->value) : a.value;
}

// The Rayleigh quotient of x, made orthogonal to the ones vector, on L itself, summed over the edges:
// the value lambda_2 is sought within (0, `bound`]. Nothing for a vector that cannot be an estimate.
// Every method's answer is read this way. An eigen-solver's own Ritz value carries the rounding of its
// operator: sigma - mu loses the digits sigma has above lambda_2, and 1 / (a Ritz value of the
// pseudo-inverse) those the grounded Laplacian's condition number takes from its solves (up to 1e-6 of
// lambda_2 on a barbell), while the quotient's error is of the order of the vector's squared.
std::optional<FiedlerEstimate> rayleigh_estimate(const SparseMatrix& laplacian, Eigen::VectorXd x, double bound) {
    x.array() -= x.mean();
    const double norm2 = x.squaredNorm();
    if (!(norm2 > 0.0) || !std::isfinite(norm2)) return std::nullopt;
    double quotient = 0.0;
    for (int j = 0; j < laplacian.outerSize(); ++j)
        for (SparseMatrix::InnerIterator it(laplacian, j); it; ++it)
            if (it.row() > j) {
                const double d = x[it.row()] - x[j];
                quotient -= it.value() * d * d;
            }
    const double lambda2 = quotient / norm2;
    if (!(lambda2 > 0.0 && lambda2 <= bound * (1.0 + 1e-12))) return std::nullopt;
    const double residual = (laplacian * x - lambda2 * x).norm() / std::sqrt(norm2);
    return FiedlerEstimate{lambda2, std::move(x), residual};
}

// The largest degree + 1, the Lanczos run's shift and an upper bound on lambda_2, which is at most
// the smallest degree d times n / (n - 1), that is d + d / (n - 1) <= d + 1.
double largest_degree_plus_one(const SparseMatrix& laplacian) {
    double sigma = 0.0;
    for (int i = 0; i < laplacian.outerSize(); ++i) sigma = std::max(sigma, laplacian.coeff(i, i));
    return sigma + 1.0;
}

// Shift-invert at shift 0 for a connected graph's Laplacian, on the complement of the ones vector
// (where L is invertible): the operator is the pseudo-inverse, whose largest eigenvalue 1 / lambda_2
// stands well apart from 1 / lambda_3 exactly when lambda_2 is tiny, which is where a Lanczos run
// on sigma I - L stalls. A small negative shift instead would leave 1 / |shift| on top and squeeze
// every other eigenvalue together below it. Grounding node 0 (adding 1 to its diagonal entry,
// wherever the reordering by degree put it) makes the matrix positive definite; for a right-hand
// side orthogonal to the ones vector the grounded solve solves L x = b (summing its rows gives x = 0
// at that node), and centring it gives the pseudo-inverse's answer. `Solver` is the exact factor
// (Ldlt) or a preconditioned iteration, set up on the grounded Laplacian.
template <class Solver>
class GroundedLaplacianSolve {
public:
    using Scalar = double;

    GroundedLaplacianSolve(const Solver& grounded, std::uint32_t& solves, std::uint32_t failing_solve)
        : solver_(grounded), n_(grounded.rows()), solves_(solves), failing_solve_(failing_solve) {}
    // Only shift 0 is meaningful here (the grounding is exact there alone), and the factorisation
    // is made for it.
    void set_shift(double) {}
    Eigen::Index rows() const { return n_; }
    Eigen::Index cols() const { return n_; }

    void perform_op(const double* x_in, double* y_out) const {
        Eigen::Map<const Eigen::VectorXd> x(x_in, n_);
        Eigen::Map<Eigen::VectorXd> y(y_out, n_);
        const Eigen::VectorXd b = x.array() - x.mean();
        y = solver_.solve(b);
        // A solve that fell short ends the run at once, rather than after every restart.
        if (solver_.info() != Eigen::Success || ++solves_ == failing_solve_)
            throw std::runtime_error("algebraic_connectivity: a solve fell short of its tolerance");
        y.array() -= y.mean();
    }

private:
    const Solver& solver_;
    Eigen::Index n_;
    std::uint32_t& solves_;
    std::uint32_t failing_solve_;  // staged by tests: this solve, counted over every run, falls short
};

// lambda_2 of a connected graph's Laplacian (n > 2) from the prepared grounded Laplacian, in a Krylov
// space of `krylov_space` vectors restarted at most `restarts` times, read from the Ritz vector.
// Nothing when a solve or the eigen-solver fails; `stalled` tells a run that only used up its
// restarts, every solve exact, from one that failed.
template <class Solver>
std::optional<FiedlerEstimate> shift_invert_run(const Solver& grounded, const SparseMatrix& laplacian,
                                                detail::FiedlerLimits& limits, Eigen::Index krylov_space,
                                                Eigen::Index restarts, const Eigen::VectorXd& start, bool& stalled) {
    stalled = false;
    return unless_thrown([&]() -> std::optional<FiedlerEstimate> {
        staged_failure(limits);
        GroundedLaplacianSolve<Solver> op(grounded, limits.solves, limits.failing_solve);
        const Eigen::Index n = grounded.rows();
        Spectra::SymEigsShiftSolver<GroundedLaplacianSolve<Solver>> solver(op, 1, std::min(n, krylov_space), 0.0);
        Eigen::VectorXd centred;
        if (start.size() == n) centred = start.array() - start.mean();
        if (centred.size() == n && centred.allFinite() && centred.norm() > 0.0)
            solver.init(centred.data());
        else
            solver.init();
        solver.compute(Spectra::SortRule::LargestAlge, restarts, RITZ_TOLERANCE, Spectra::SortRule::LargestAlge);
        if (solver.info() != Spectra::CompInfo::Successful) {
            stalled = solver.info() == Spectra::CompInfo::NotConverging;
            return std::nullopt;
        }
        // The graph is connected: lambda_2 is positive, and anything else is a failed run.
        const double lambda2 = solver.eigenvalues()[0];
        if (!(lambda2 > 0.0) || !std::isfinite(lambda2)) return std::nullopt;
        // One more solve, a step of inverse iteration, shrinks the Ritz vector's error along each
        // eigenvector by lambda_2 / lambda_i: most where the quotient on L weighs it most. The run's
        // test bounds the residual of the pseudo-inverse, which hardly sees those components, and a
        // start already close to the Fiedler vector leaves them at the level of the solves' rounding
        // (7.5e-8 of lambda_2 in the quotient, on a hub and a weak cut of 30,000 nodes). Of the two
        // quotients the smaller is the nearer.
        const Eigen::VectorXd ritz = solver.eigenvectors().col(0);
        Eigen::VectorXd step(n);
        op.perform_op(ritz.data(), step.data());
        const double bound = largest_degree_plus_one(laplacian);
        std::optional<FiedlerEstimate> direct = rayleigh_estimate(laplacian, ritz, bound);
        std::optional<FiedlerEstimate> stepped = rayleigh_estimate(laplacian, std::move(step), bound);
        if (!direct || (stepped && stepped->value < direct->value)) return stepped;
        return direct;
    });
}

// Shift-invert in the short space restarted at most `short_restarts` times, then in the full space;
// in the full space at once where `short_restarts` is 0. A short space that does not converge hands
// on to the full one, afresh on the same solver: lambda_2 has close neighbours there, which three
// vectors would only stall on to the end of their restarts.
template <class Solver>
std::optional<FiedlerEstimate> fiedler_by_shift_invert(const Solver& grounded, const SparseMatrix& laplacian,
                                                       detail::FiedlerLimits& limits, Eigen::Index short_restarts,
                                                       const Eigen::VectorXd& start = {}) {
    bool stalled = false;
    if (short_restarts > 0) {
        if (std::optional<FiedlerEstimate> e = shift_invert_run(grounded, laplacian, limits, SHORT_KRYLOV_SPACE,
                                                                short_restarts, start, stalled))
            return e;
        if (!stalled) return std::nullopt;
        limits.hand_on_solves = limits.solves;
    }
    return shift_invert_run(grounded, laplacian, limits, KRYLOV_SPACE, RESTARTS, start, stalled);
}

// Whether the short space is predicted to answer in fewer solves than the full space makes before its
// first test, from the Lanczos run's bound on lambda_4. The short space keeps two vectors and adds one
// a solve: once they hold the eigenvectors of lambda_2 and lambda_3, each solve shrinks the error by
// at least lambda_2 / lambda_4, as subspace iteration on those two would, whatever lambda_3 is. The
// bound can only overstate lambda_4, and a prediction that is wrong costs the short space's restarts,
// as many solves as the full space's first test, before it hands on.
bool short_space_answers_sooner(const std::optional<FiedlerEstimate>& lanczos, const detail::FiedlerLimits& limits) {
    if (limits.staged_short_space) return true;
    // No bound (a run that did not converge holds a vector, not one): no prediction. The caller takes
    // the full space after a Lanczos run, the trial of the short one where none was made.
    if (!lanczos || !std::isfinite(lanczos->lambda4_bound)) return false;
    const double ratio = lanczos->lambda4_bound / lanczos->value;
    if (!(ratio > 1.0)) return false;
    const double solves = static_cast<double>(SHORT_KRYLOV_SPACE + 1) + std::log(1.0 / RITZ_TOLERANCE) / std::log(ratio);
    return solves < static_cast<double>(KRYLOV_SPACE + 1);
}

// sigma I - L on the complement of the ones vector, where its largest eigenvalue is sigma - lambda_2.
// With the ones vector (eigenvalue sigma) left in, the run must converge on two values, and on a
// complete graph, where sigma I - L is the all-ones matrix, it builds its Krylov basis from
// rounding noise and reports values of any size.
class ProjectedShiftedLaplacian {
public:
    using Scalar = double;

    ProjectedShiftedLaplacian(const SparseMatrix& laplacian, double sigma) : laplacian_(as_rows(laplacian)), sigma_(sigma) {}
    Eigen::Index rows() const { return laplacian_.rows(); }
    Eigen::Index cols() const { return laplacian_.cols(); }

    void perform_op(const double* x_in, double* y_out) const {
        const Eigen::Index n = rows();
        Eigen::Map<const Eigen::VectorXd> x(x_in, n);
        Eigen::Map<Eigen::VectorXd> y(y_out, n);
        centred_ = x.array() - x.mean();
        y.noalias() = laplacian_ * centred_;
        y = sigma_ * centred_ - y;
        y.array() -= y.mean();
    }

private:
    SymmetricRows laplacian_;
    double sigma_;
    mutable Eigen::VectorXd centred_;
};

// Spectra's Lanczos run, which also keeps its third Ritz value and its leading Ritz vector, converged
// or not: the solver holds on to the values asked for alone once it sorts them, and hands out converged
// vectors alone, so both are read before. Ritz values interlace with the operator's eigenvalues: the
// third is at most its third largest, sigma - lambda_4 while that is above the ones vector's 0 (else a
// wrong bound costs the short space's restarts, not the value).
class LanczosRun : public Spectra::SymEigsSolver<ProjectedShiftedLaplacian> {
public:
    using Spectra::SymEigsSolver<ProjectedShiftedLaplacian>::SymEigsSolver;
    double third_ritz_value() const { return third_; }
    const Eigen::VectorXd& leading_ritz_vector() const { return leading_; }

protected:
    void sort_ritzpair(Spectra::SortRule rule) override {
        if (m_ritz_val.size() > 2) third_ = m_ritz_val[2];
        // The run ends on a full space: its tridiagonal matrix's top eigenvector, in the basis.
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> h(m_fac.matrix_H());
        if (h.info() == Eigen::Success) leading_ = m_fac.matrix_V() * h.eigenvectors().col(h.eigenvectors().cols() - 1);
        Spectra::SymEigsSolver<ProjectedShiftedLaplacian>::sort_ritzpair(rule);
    }

private:
    double third_ = -std::numeric_limits<double>::infinity();
    Eigen::VectorXd leading_;
};

// lambda_2 by a restart-bounded Lanczos run on sigma I - L, where the smallest Laplacian eigenvalues
// become the largest; nothing when the run does not converge or reports a value that cannot be the
// one sought. The value is the Rayleigh quotient of the Ritz vector on L itself.
std::optional<FiedlerEstimate> fiedler_by_shifted_lanczos(const SparseMatrix& laplacian, detail::FiedlerLimits& limits,
                                                          Eigen::VectorXd* leading = nullptr) {
    const double sigma = largest_degree_plus_one(laplacian);
    ProjectedShiftedLaplacian op(laplacian, sigma);

    int restarts_made = 0;  // by the last run, before it converged or gave up
    auto run = [&](double tolerance, int restarts) {
        ++limits.lanczos_runs;
        return unless_thrown([&]() -> std::optional<FiedlerEstimate> {
            staged_failure(limits);
            LanczosRun solver(op, 1, std::min<Eigen::Index>(laplacian.rows(), LANCZOS_SPACE));
            solver.init();
            solver.compute(Spectra::SortRule::LargestAlge, restarts, tolerance, Spectra::SortRule::LargestAlge);
            limits.lanczos_iterations += static_cast<std::uint32_t>(solver.num_iterations());
            restarts_made = static_cast<int>(solver.num_iterations()) - 1;
            if (leading && solver.leading_ritz_vector().size() == laplacian.rows() &&
                (leading->size() == 0 || solver.info() == Spectra::CompInfo::Successful))
                *leading = solver.leading_ritz_vector();
            if (solver.info() != Spectra::CompInfo::Successful) return std::nullopt;
            // sigma - mu lies in (0, sigma]: lambda_2 is positive and at most the smallest degree + 1.
            const double mu = solver.eigenvalues()[0];
            if (!(mu >= -1e-8 * sigma && mu < sigma)) return std::nullopt;
            std::optional<FiedlerEstimate> estimate =
                rayleigh_estimate(laplacian, solver.eigenvectors().col(0), sigma);
            if (estimate && std::isfinite(solver.third_ritz_value()))
                estimate->lambda4_bound = sigma - solver.third_ritz_value();
            return estimate;
        });
    };
    std::optional<FiedlerEstimate> estimate = run(RITZ_TOLERANCE, LANCZOS_RESTARTS);
    // The run stops at a residual small against sigma, which on a graph with a hub and a weak cut is
    // large against lambda_2. It runs again to the residual that is needed: its products are exact,
    // so it gets there where the inexact solves of shift-invert may stop short. It starts afresh, from
    // the same vector (from the Ritz vector already found, the next basis vectors would be rounding
    // noise), so it replays the first run and goes on. A run stops once its residual is below its
    // tolerance times sigma - lambda_2 < sigma, and the Rayleigh quotient's is no larger. Where even the
    // floor's tolerance cannot promise the residual needed (lambda_2 / sigma under floor /
    // PRECISE_RESIDUAL), the run is not made. Its restarts are predicted from the first run's, which
    // took restarts_made + 1 rounds to gain ten digits: at the same rate, the tighter tolerance takes
    // that many times its digits over ten. Where that passes the cap the run is not made; else it gets
    // twice the prediction, and shift-invert follows where that falls short.
    if (estimate && !precise(*estimate)) {
        const double tolerance =
            std::max(0.1 * PRECISE_RESIDUAL * estimate->value / sigma, limits.lanczos_tolerance_floor);
        const double predicted = static_cast<double>(restarts_made + 1) * std::log(tolerance) / std::log(RITZ_TOLERANCE);
        if (tolerance * sigma <= PRECISE_RESIDUAL * estimate->value && predicted <= LANCZOS_RESTARTS) {
            const int restarts = static_cast<int>(std::min<double>(2.0 * std::ceil(predicted), LANCZOS_RESTARTS));
            std::optional<FiedlerEstimate> refined = run(tolerance, restarts);
            if (refined && refined->residual < estimate->residual) {
                if (!std::isfinite(refined->lambda4_bound)) refined->lambda4_bound = estimate->lambda4_bound;
                estimate = std::move(refined);
            }
        }
    }
    return estimate;
}

// Shift-invert over the exact factor of the ordering `ldlt` holds, which the index can hold; counted
// for the tests.
std::optional<FiedlerEstimate> fiedler_by_factor(Ldlt& ldlt, const SparseMatrix& grounded, const SparseMatrix& laplacian,
                                                 detail::FiedlerLimits& limits) {
    ++limits.factorisations;
    ldlt.analyze();
    ldlt.factorize(grounded);
    if (ldlt.info() != Eigen::Success) return std::nullopt;
    return fiedler_by_shift_invert(ldlt, laplacian, limits, 0);
}

// Shift-invert by conjugate gradients. Both preconditioners are set up and priced by one solve of the
// same right-hand side: the incomplete factor's (exact on a path or a tree hanging off the graph, where
// plain iterations crawl), then the diagonal's, stopped once it has cost as much. Every run takes the
// cheaper; the other is the fallback. The cheaper then solves again from the first solution: two
// steps of inverse iteration from a random vector, whose quotient bounds lambda_2 from above for the
// choice of method. Where the incomplete factor is set up and its probe converges, the probes cost
// at most the set-up and three of its solves; else two whole solves by the diagonal. They run before
// any Lanczos run, so a graph the Lanczos run answers alone pays them too (a tenth of its time on
// random graphs of 50,000 nodes). An incomplete factor that breaks down is tried again with a larger
// shift, then left out.
class ConjugateGradients {
public:
    // `ordering` is the fill-reducing ordering of `grounded`, P with P A P^T the ordered matrix.
    ConjugateGradients(const SparseMatrix& grounded, const Ldlt::Ordering& ordering, detail::FiedlerLimits& limits) {
        const Eigen::Index n = grounded.rows();
        const SymmetricRows rows = as_rows(grounded);
        Eigen::VectorXd probe(n);
        rng::Engine rng(1);
        for (Eigen::Index i = 0; i < n; ++i) probe[i] = rng::rademacher(rng);
        probe.array() -= probe.mean();

        double incomplete_work = std::numeric_limits<double>::infinity();
        for (const double shift : {0.0, IC_RETRY_SHIFT}) {
            ++limits.preconditioners;
            incomplete_.emplace();
            incomplete_->setTolerance(SOLVE_TOLERANCE);
            if (shift > 0.0) incomplete_->preconditioner().setInitialShift(shift);
            incomplete_->preconditioner().use_ordering(ordering);
            incomplete_->compute(rows);
            if (incomplete_->info() == Eigen::Success && !staged_breakdown(limits)) break;
            incomplete_.reset();
        }
        if (incomplete_) {
            solution_ = incomplete_->solve(probe);
            if (incomplete_->info() == Eigen::Success)
                incomplete_work = solve_work(incomplete_->iterations(), step_work(grounded, *incomplete_));
            else
                solution_.resize(0);
        }

        ++limits.preconditioners;
        jacobi_.setTolerance(SOLVE_TOLERANCE);
        jacobi_.compute(rows);
        const double jacobi_step = step_work(grounded);
        if (std::isfinite(incomplete_work))
            jacobi_.setMaxIterations(static_cast<Eigen::Index>(std::max(1.0, std::floor(incomplete_work / jacobi_step) - 1.0)));
        Eigen::VectorXd x = jacobi_.solve(probe);
        jacobi_first_ = jacobi_.info() == Eigen::Success;
        if (limits.staged_failed_probes) {
            incomplete_work = std::numeric_limits<double>::infinity();
            solution_.resize(0);
            jacobi_first_ = false;
        }
        solve_work_ = incomplete_work;
        if (jacobi_first_) {
            solution_ = std::move(x);
            solve_work_ = solve_work(jacobi_.iterations(), jacobi_step);
        }
        limits.diagonal_first = jacobi_first_;
        jacobi_.setMaxIterations(2 * n);  // Eigen's default

        // The second step, from the first solution centred; where it falls short the first stays.
        if (solution_.size() == n) {
            solution_.array() -= solution_.mean();
            if (jacobi_first_)
                step_on(jacobi_);
            else
                step_on(*incomplete_);
        }
    }

    // Multiply-adds of one solve by the cheaper preconditioner, as its probe took; infinite where
    // neither probe converged.
    double solve_work() const { return solve_work_; }
    // The probes' solution (L^+)^2 b for a random b, by the cheaper preconditioner (L^+ b where the
    // second solve fell short; empty where neither probe converged): two steps of inverse iteration,
    // which weigh each eigenvector by 1 / lambda_i^2. Its quotient prices the methods; it is no start
    // for shift-invert, whose Krylov space, grown from a vector that close to the Fiedler vector where
    // lambda_2 stands apart, is built on the solves' rounding (1.1e-8 of lambda_2 in the quotient on one
    // hub and weak cut of 50,000 nodes, 3.2e-10 on one of 14,011, where a random start gives every
    // digit).
    const Eigen::VectorXd& probe_solution() const { return solution_; }

    std::optional<FiedlerEstimate> fiedler(const SparseMatrix& laplacian, detail::FiedlerLimits& limits,
                                           Eigen::Index short_restarts, const Eigen::VectorXd& start) const {
        std::optional<FiedlerEstimate> e;
        if (jacobi_first_) e = fiedler_by_shift_invert(jacobi_, laplacian, limits, short_restarts, start);
        if (!e && incomplete_) e = fiedler_by_shift_invert(*incomplete_, laplacian, limits, short_restarts, start);
        if (!e && !jacobi_first_) e = fiedler_by_shift_invert(jacobi_, laplacian, limits, short_restarts, start);
        return e;
    }

private:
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

    template <class Solve>
    void step_on(const Solve& cg) {
        Eigen::VectorXd next = cg.solve(solution_);
        if (cg.info() == Eigen::Success) solution_ = std::move(next);
    }

    std::optional<PreconditionedSolve> incomplete_;
    JacobiSolve jacobi_;
    bool jacobi_first_ = false;
    double solve_work_ = std::numeric_limits<double>::infinity();
    Eigen::VectorXd solution_;
};

// The order of the Laplacian's rows and columns by decreasing length (degree), ties in node order:
// Q, with Q L Q^-1 the reordered Laplacian. Rows of equal length next to each other let the
// products' inner loops run the same count row after row.
Ldlt::Ordering by_degree(const SparseMatrix& laplacian) {
    const int n = static_cast<int>(laplacian.rows());
    std::vector<int> order(static_cast<std::size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    const int* outer = laplacian.outerIndexPtr();
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return outer[a + 1] - outer[a] > outer[b + 1] - outer[b]; });
    Ldlt::Ordering q(n);
    for (int k = 0; k < n; ++k) q.indices()[order[static_cast<std::size_t>(k)]] = k;
    return q;
}

SparseMatrix reordered(const SparseMatrix& a, const Ldlt::Ordering& q) {
    SparseMatrix b(a.rows(), a.cols());
    b = a.twistedBy(q);
    b.makeCompressed();
    return b;
}

// Multiply-adds of one step of a restarted Lanczos run in a space of 20 besides the operator: the
// eigen-solver checks the new vector against the basis, corrects it and checks again (three passes
// over a basis that grows from the 10 vectors a restart keeps to 20, 15 on average), and makes ten
// passes over single vectors (scaling, the three-term recurrence, norms, and the operator's centring).
double lanczos_basis_work(Eigen::Index n) {
    constexpr double passes = 3.0 * (3.0 * LANCZOS_SPACE / 4.0) + 10.0;
    return passes * static_cast<double>(n);
}

// Whether a Lanczos run on sigma I - L is predicted to answer for less work than shift-invert. Both are
// the same restarted Lanczos process, on operators whose spectra differ: the rate of each is set by the
// gap of lambda_2 relative to the spread of the operator's eigenvalues, (lambda_3 - lambda_2) /
// (lambda_n - lambda_3) for sigma I - L, and that times lambda_n / lambda_2 for the pseudo-inverse. At
// the rate of Chebyshev polynomials, the run on sigma I - L needs sqrt(lambda_n / lambda_2) times as
// many steps to gain the same digits, whatever lambda_3 is. A step there is a product, a step of
// shift-invert a solve, as its probe priced it; each is orthogonalised against the space. lambda_n is
// taken as sigma (it lies in [sigma, 2 (sigma - 1)]), lambda_2 as the quotient of the probe's solution
// (an upper bound, near where lambda_2 stands apart): both can only favour the Lanczos run, whose
// fallback is shift-invert from its vector.
bool lanczos_answers_sooner(const SparseMatrix& laplacian, const ConjugateGradients& iterations) {
    if (!std::isfinite(iterations.solve_work())) return true;
    const double sigma = largest_degree_plus_one(laplacian);
    const std::optional<FiedlerEstimate> probe = rayleigh_estimate(laplacian, iterations.probe_solution(), sigma);
    if (!probe) return true;
    const double basis = lanczos_basis_work(laplacian.rows());
    const double product = static_cast<double>(laplacian.nonZeros()) + basis;
    const double solve = iterations.solve_work() + basis;
    return std::sqrt(sigma / probe->value) * product <= solve;
}

}  // namespace

namespace detail {

double algebraic_connectivity(const ArrayGraph& graph, FiedlerLimits& limits) {
    const std::uint32_t n = graph.node_count();
    if (n < 2) return 0.0;
    if (!weakly_connected(graph)) return 0.0;
    SparseMatrix laplacian = build_laplacian(graph);

    if (n <= DENSE_LIMIT) {
        const double lambda2 = dense_eigenvalues(laplacian)[1];
        return lambda2 > 0.0 ? lambda2 : 0.0;
    }

    // Node 0 is grounded. The factor's ordering is made in node order; every method then works on the
    // rows in order of length.
    SparseMatrix grounded = laplacian;
    grounded.coeffRef(0, 0) += 1.0;
    const Ldlt::Ordering q = by_degree(laplacian);
    Ldlt ldlt;
    ldlt.order(grounded, q);
    laplacian = reordered(laplacian, q);
    grounded = reordered(grounded, q);
    // The factor's memory stays linear in the input: at most factor_entries_per_input entries for each
    // node and each edge (an entry of the Laplacian's lower triangle), saturating at what the index holds.
    const double nd = static_cast<double>(n);
    const double input = static_cast<double>(laplacian.nonZeros() + n) / 2.0;
    const double per_input = static_cast<double>(std::max<std::int64_t>(limits.factor_entries_per_input, 0));
    const std::int64_t budget = per_input * input >= static_cast<double>(MAX_FACTOR_ENTRIES)
                                    ? MAX_FACTOR_ENTRIES
                                    : static_cast<std::int64_t>(per_input * input);
    const Ldlt::Count count = ldlt.count_factor(budget - limits.staged_factor_entries);
    // Its cost: the factorisation and the solves of a full-space run before its first test, each a
    // pass down and up the factor. It goes first where that is no more than a Lanczos run may cost (a
    // first space, then half a space a restart up to its cap, each step a product with the Laplacian
    // and the work on the basis), the yardstick also of the iterations that take its place where the
    // probes send the graph to shift-invert. Else it is the fallback.
    const double factor_work =
        count.flops + static_cast<double>(KRYLOV_SPACE + 1) * 2.0 * (static_cast<double>(count.entries) + nd);
    const double lanczos_space = static_cast<double>(LANCZOS_SPACE);
    const double lanczos_cap_work = (lanczos_space + LANCZOS_RESTARTS * lanczos_space / 2.0) *
                                    (static_cast<double>(laplacian.nonZeros()) + lanczos_basis_work(n));

    // Shift-invert's answers are taken as they come: its run has passed the eigen-solver's own test, on
    // an operator whose eigenvalues stand apart where lambda_2 is small, and its vector is stepped on by
    // one more solve. A Lanczos estimate is taken only where its residual is small against lambda_2;
    // else its quotient stays the one to beat.
    bool factorised = false;
    if (count.within && factor_work <= lanczos_cap_work) {
        factorised = true;
        if (const std::optional<FiedlerEstimate> e = fiedler_by_factor(ldlt, grounded, laplacian, limits))
            return e->value;
    }
    // The probes price a solve and make two steps of inverse iteration, whose quotient bounds lambda_2
    // from above; the cheaper of the Lanczos run and shift-invert goes first. The graph is connected,
    // so 0.0 would be wrong: shift-invert finds lambda_2 at any size.
    const ConjugateGradients iterations(grounded, ldlt.ordering_permutation(), limits);
    const bool lanczos_sooner = limits.staged_lanczos_first || lanczos_answers_sooner(laplacian, iterations);
    limits.shift_invert_first = !lanczos_sooner;
    std::optional<FiedlerEstimate> lanczos;
    Eigen::VectorXd leading;  // the Lanczos run's leading Ritz vector, converged or not: shift-invert starts there
    if (!factorised && lanczos_sooner) {
        lanczos = fiedler_by_shifted_lanczos(laplacian, limits, &leading);
        if (lanczos && precise(*lanczos)) return lanczos->value;
        // A run that did not converge still holds a vector, whose quotient competes too: shift-invert
        // from a start already close to the Fiedler vector may hand back a Ritz vector no closer.
        if (!lanczos && leading.size() == n) lanczos = rayleigh_estimate(laplacian, leading, largest_degree_plus_one(laplacian));
    }
    // The short space where the Lanczos run's values predict it answers sooner; a trial of it where no
    // run was made (a run that threw or did not converge gives no bound, and its graph rarely a lambda_2
    // standing apart); else the full space.
    const Eigen::Index short_restarts = short_space_answers_sooner(lanczos, limits) ? SHORT_RESTARTS
                                        : limits.lanczos_runs == 0                  ? TRIAL_SHORT_RESTARTS
                                                                                    : 0;
    if (const std::optional<FiedlerEstimate> e = iterations.fiedler(laplacian, limits, short_restarts, leading))
        return nearer_value(*e, lanczos);
    // Iterations that stall are no reason for a wrong answer: the factor is slow but exact, where the
    // index can hold it (past that, its entries alone would take 25 GB).
    if (!factorised && (count.within || ldlt.factor_within(MAX_FACTOR_ENTRIES - limits.staged_factor_entries)))
        if (const std::optional<FiedlerEstimate> e = fiedler_by_factor(ldlt, grounded, laplacian, limits))
            return nearer_value(*e, lanczos);
    // Not met on any graph tried. Where no Lanczos run was made (shift-invert went first, or the factor)
    // or it failed, one is the method left; else the estimate there is.
    if (!lanczos) lanczos = fiedler_by_shifted_lanczos(laplacian, limits);
    return lanczos ? lanczos->value : 0.0;
}

}  // namespace detail

double algebraic_connectivity(const ArrayGraph& graph) {
    detail::FiedlerLimits limits;
    return detail::algebraic_connectivity(graph, limits);
}

}  // namespace tarvik
