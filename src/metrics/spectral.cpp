#include "metrics/spectral.hpp"

#include <Eigen/Dense>
#include <Eigen/IterativeLinearSolvers>
#include <Eigen/OrderingMethods>
#include <Eigen/SparseCholesky>
#include <Spectra/MatOp/SparseSymMatProd.h>
#include <Spectra/SymEigsShiftSolver.h>
#include <Spectra/SymEigsSolver.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/random.hpp"
#include "metrics/graph_matrices.hpp"

namespace tarvik {

namespace {

// Graphs up to this size are decomposed densely; above it the iterative paths take over.
constexpr std::uint32_t DENSE_LIMIT = 64;
// Above that, shift-invert over a sparse factorisation of the Laplacian answers in one to three
// restarts. Road graphs factorise with 1-3 fill entries per node (20-40 on square grids up to a
// million nodes), and there shift-invert is the faster method at every size: the shifted Lanczos
// run on sigma I - L needs hundreds of restarts from a few hundred nodes on and none suffice from a
// few thousand. Only graphs whose factor is dense (random expanders: hundreds of entries per node
// at 5,000 nodes) would factorise slowly, in time growing as n^3: they never factorise. Their
// lambda_2 is mostly well separated, so the Lanczos run goes first; where it is not (a long path
// hanging off the graph), shift-invert solves by preconditioned conjugate gradients instead.
constexpr Eigen::Index MAX_FACTOR_ENTRIES_PER_NODE = 64;
// Restarts granted to that run. Random graphs of up to 50,000 nodes converge within 15-75 where they
// converge at all; where they do not, each restart is wasted (5 ms at 10,000 nodes, 30 ms at
// 50,000), and a budget of 1000 would cost more than the preconditioned solve and a sparse LU alike.
constexpr int LANCZOS_RESTARTS = 100;
// Above this size the Lanczos run is not tried: its restarts cost ever more while the
// preconditioned solve answers anyway.
constexpr std::uint32_t LANCZOS_LIMIT = 50000;
// Relative residual of each conjugate-gradient solve: two orders below the Ritz tolerance, so the
// inexact solves do not show in lambda_2.
constexpr double SOLVE_TOLERANCE = 1e-12;
// Largest Lanczos run of the quadrature (its tridiagonal matrix is decomposed densely).
constexpr std::uint32_t MAX_LANCZOS_STEPS = 1024;

// Conjugate gradients on the grounded Laplacian, preconditioned by an incomplete Cholesky factor that
// keeps each column's entry count: memory and time per iteration stay linear in the edge count, and
// on a path or tree hanging off the graph the factor is exact, which is where plain iterations
// crawl. It reads the lower triangle alone: with both, Eigen would spread every product over an
// OpenMP team, and this computation runs on the calling thread.
using PreconditionedSolve = Eigen::ConjugateGradient<SparseMatrix, Eigen::Lower,
                                                     Eigen::IncompleteCholesky<double, Eigen::Lower, Eigen::AMDOrdering<int>>>;

// Eigen's sparse LDLT, with the size of its factor known from the symbolic analysis, before the
// numeric factorisation fills it.
class Ldlt : public Eigen::SimplicialLDLT<SparseMatrix, Eigen::Lower, Eigen::AMDOrdering<int>> {
public:
    using SimplicialLDLT::SimplicialLDLT;
    Eigen::Index factor_nonzeros() const { return m_matrix.nonZeros(); }
};

Eigen::VectorXd dense_eigenvalues(const SparseMatrix& m) {
    const Eigen::MatrixXd dense = Eigen::MatrixXd(m);
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(dense);
    return solver.eigenvalues();
}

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

// Shift-invert at shift 0 for a connected graph's Laplacian, on the complement of the ones vector
// (where L is invertible): the operator is the pseudo-inverse, whose largest eigenvalue 1 / lambda_2
// stands well apart from 1 / lambda_3 exactly when lambda_2 is tiny, which is where a Lanczos run
// on sigma I - L stalls. A small negative shift instead would leave 1 / |shift| on top and squeeze
// every other eigenvalue together below it. Grounding node 0 (adding 1 to L(0, 0)) makes the
// matrix positive definite; for a right-hand side orthogonal to the ones vector the grounded solve
// solves L x = b (summing its rows gives x(0) = 0), and centring it gives the pseudo-inverse's
// answer. `Solver` is the exact factor (Ldlt) or the preconditioned iteration, set up on the grounded
// Laplacian.
template <class Solver>
class GroundedLaplacianSolve {
public:
    using Scalar = double;

    explicit GroundedLaplacianSolve(const Solver& grounded) : solver_(grounded), n_(grounded.rows()) {}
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
        failed_ = failed_ || solver_.info() != Eigen::Success;
        y.array() -= y.mean();
    }

    bool failed() const { return failed_; }

private:
    const Solver& solver_;
    Eigen::Index n_;
    mutable bool failed_ = false;  // a solve fell short of its tolerance
};

// lambda_2 of a connected graph's Laplacian (n > 2) from the prepared grounded Laplacian: the
// solver's Ritz value is 1 / lambda_2, mapped back by the solver itself. Nothing when a solve or the
// eigen-solver fails.
template <class Solver>
std::optional<double> fiedler_by_shift_invert(const Solver& grounded) {
    GroundedLaplacianSolve<Solver> op(grounded);
    const Eigen::Index n = grounded.rows();
    Spectra::SymEigsShiftSolver<GroundedLaplacianSolve<Solver>> solver(op, 1, std::min<Eigen::Index>(n, 20), 0.0);
    solver.init();
    solver.compute(Spectra::SortRule::LargestAlge, 1000, 1e-10, Spectra::SortRule::LargestAlge);
    if (solver.info() != Spectra::CompInfo::Successful || op.failed()) return std::nullopt;
    const double lambda2 = solver.eigenvalues()[0];
    return lambda2 > 0.0 ? lambda2 : 0.0;
}

// lambda_2 by a restart-bounded Lanczos run on sigma I - L, where the smallest Laplacian eigenvalues
// become the largest; nothing when the run does not converge.
std::optional<double> fiedler_by_shifted_lanczos(const SparseMatrix& laplacian) {
    double sigma = 0.0;
    for (int i = 0; i < laplacian.outerSize(); ++i) sigma = std::max(sigma, laplacian.coeff(i, i));
    sigma += 1.0;
    SparseMatrix shifted = -laplacian;
    for (int i = 0; i < shifted.outerSize(); ++i) shifted.coeffRef(i, i) += sigma;

    Spectra::SparseSymMatProd<double, Eigen::Lower, Eigen::ColMajor, int> op(shifted);
    Spectra::SymEigsSolver<decltype(op)> solver(op, 2, std::min<Eigen::Index>(laplacian.rows(), 20));
    solver.init();
    solver.compute(Spectra::SortRule::LargestAlge, LANCZOS_RESTARTS, 1e-10, Spectra::SortRule::LargestAlge);
    if (solver.info() != Spectra::CompInfo::Successful || solver.eigenvalues().size() < 2) return std::nullopt;
    const double lambda2 = sigma - solver.eigenvalues()[1];
    return lambda2 > 0.0 ? lambda2 : 0.0;
}

}  // namespace

double algebraic_connectivity(const ArrayGraph& graph) {
    const std::uint32_t n = graph.node_count();
    if (n < 2) return 0.0;
    if (!weakly_connected(graph)) return 0.0;
    const SparseMatrix laplacian = build_laplacian(graph);

    if (n <= DENSE_LIMIT) {
        const double lambda2 = dense_eigenvalues(laplacian)[1];
        return lambda2 > 0.0 ? lambda2 : 0.0;
    }

    SparseMatrix grounded = laplacian;
    grounded.coeffRef(0, 0) += 1.0;
    Ldlt ldlt;
    ldlt.analyzePattern(grounded);
    if (ldlt.factor_nonzeros() > MAX_FACTOR_ENTRIES_PER_NODE * static_cast<Eigen::Index>(n)) {
        if (n <= LANCZOS_LIMIT)
            if (const std::optional<double> lambda2 = fiedler_by_shifted_lanczos(laplacian)) return *lambda2;
        // The graph is connected, so 0.0 would be wrong: shift-invert finds lambda_2 at any size.
        PreconditionedSolve cg;
        cg.setTolerance(SOLVE_TOLERANCE);
        cg.compute(grounded);
        if (cg.info() == Eigen::Success)
            if (const std::optional<double> lambda2 = fiedler_by_shift_invert(cg)) return *lambda2;
        // Iterations that stall are no reason for a wrong answer: the dense factor is slow but exact.
    }
    ldlt.factorize(grounded);
    if (ldlt.info() != Eigen::Success) return 0.0;
    return fiedler_by_shift_invert(ldlt).value_or(0.0);
}

double kirchhoff_index(const ArrayGraph& graph, KirchhoffConfig config) {
    const std::uint32_t n = graph.node_count();
    if (n < 2) return 0.0;
    const SparseMatrix laplacian = build_laplacian(graph);
    const double nd = static_cast<double>(n);

    if (n <= DENSE_LIMIT) {
        const Eigen::VectorXd lambda = dense_eigenvalues(laplacian);
        double sum = 0.0;
        // The first eigenvalue is the zero of the ones vector; further zeros (more components) are
        // skipped by the threshold.
        for (Eigen::Index i = 1; i < lambda.size(); ++i)
            if (lambda[i] > 1e-10) sum += 1.0 / lambda[i];
        return nd * sum;
    }

    // The 1/n diagonal shift makes the matrix positive definite. Centred Rademacher probes have no
    // component along the ones vector, and on its complement the inverse has the eigenvalues
    // 1 / (lambda + 1/n), close to the 1 / lambda whose sum is wanted.
    SparseMatrix shifted = laplacian;
    for (int i = 0; i < shifted.outerSize(); ++i) shifted.coeffRef(i, i) += 1.0 / nd;
    Ldlt ldlt(shifted);
    if (ldlt.info() != Eigen::Success) return 0.0;

    rng::Engine rng(config.seed);
    Eigen::VectorXd z(n);
    double acc = 0.0;
    for (std::uint32_t probe = 0; probe < config.num_probes; ++probe) {
        for (std::uint32_t j = 0; j < n; ++j) z[j] = rng::rademacher(rng);
        z.array() -= z.sum() / nd;
        const Eigen::VectorXd x = ldlt.solve(z);
        acc += x.dot(z);
    }
    return acc / static_cast<double>(config.num_probes) * nd;
}

double natural_connectivity(const ArrayGraph& graph, std::uint32_t num_probes, std::uint32_t lanczos_steps,
                            std::uint64_t seed) {
    const std::uint32_t n = graph.node_count();
    if (n < 2) return 0.0;
    const SparseMatrix a = build_adjacency(graph);
    const double nd = static_cast<double>(n);

    if (n <= DENSE_LIMIT) {
        const Eigen::VectorXd lambda = dense_eigenvalues(a);
        double sum = 0.0;
        for (Eigen::Index i = 0; i < lambda.size(); ++i) sum += std::exp(lambda[i]);
        return std::log(sum / nd);
    }

    // Stochastic Lanczos quadrature: for a unit probe v, v^T exp(A) v is the Gauss quadrature
    // sum tau_i^2 exp(theta_i) over the Ritz pairs of the Lanczos tridiagonal matrix, and the mean
    // over random probes times n estimates the trace.
    const std::uint32_t k = std::min(n, lanczos_steps);
    // The tridiagonal matrix is decomposed densely (k x k), so the step count is bounded instead of
    // letting a large request allocate and decompose gigabytes.
    if (k > MAX_LANCZOS_STEPS)
        throw std::invalid_argument("natural_connectivity: lanczos_steps above " +
                                    std::to_string(MAX_LANCZOS_STEPS) + " on a graph of more nodes");
    rng::Engine rng(seed);
    rng::NormalPolar normal;
    Eigen::VectorXd v(n), previous(n), w(n);
    std::vector<double> alpha, beta;  // beta[j] couples steps j and j + 1
    double acc = 0.0;
    for (std::uint32_t probe = 0; probe < num_probes; ++probe) {
        for (std::uint32_t j = 0; j < n; ++j) v[j] = normal(rng);
        const double norm = v.norm();
        if (norm > 0.0) v /= norm;
        previous.setZero();
        alpha.clear();
        beta.clear();
        for (std::uint32_t j = 0; j < k; ++j) {
            w.noalias() = a * v;
            if (j > 0) w -= beta[j - 1] * previous;
            double aj = v.dot(w);
            w -= aj * v;
            const double c = v.dot(w);  // local re-orthogonalisation against v only
            w -= c * v;
            aj += c;
            alpha.push_back(aj);
            const double b = w.norm();
            if (b < 1e-14) break;
            beta.push_back(b);
            previous.swap(v);
            v = w / b;
        }
        const auto m = static_cast<Eigen::Index>(alpha.size());
        if (m == 0) continue;
        Eigen::MatrixXd t = Eigen::MatrixXd::Zero(m, m);
        for (Eigen::Index i = 0; i < m; ++i) {
            t(i, i) = alpha[static_cast<std::size_t>(i)];
            if (i + 1 < m) t(i, i + 1) = t(i + 1, i) = beta[static_cast<std::size_t>(i)];
        }
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(t);
        const Eigen::VectorXd& theta = solver.eigenvalues();
        const Eigen::MatrixXd& vectors = solver.eigenvectors();
        for (Eigen::Index i = 0; i < m; ++i) {
            const double tau = vectors(0, i);
            acc += tau * tau * std::exp(theta[i]);
        }
    }
    return std::log(((nd / static_cast<double>(num_probes)) * acc) / nd);
}

}  // namespace tarvik
