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
// hanging off the graph), shift-invert solves by preconditioned conjugate gradients instead. The
// budget, 64 entries per node, is the default of detail::FiedlerLimits.
// Restarts granted to that run. Random graphs of up to 50,000 nodes converge within a few dozen where
// they converge at all; where they do not, each restart is wasted (5 ms at 10,000 nodes, 30 ms at
// 50,000), and a budget of 1000 would cost more than the preconditioned solve and a sparse LU alike.
constexpr int LANCZOS_RESTARTS = 100;
// Restarts of the tighter Lanczos run (see fiedler_by_shifted_lanczos) where the first run shows lambda_3
// a close neighbour of lambda_2. The tighter run starts from the same vector and replays the first run
// until that converged, then goes on. Blocks hanging off a hub's block by paths: with two blocks (one
// close neighbour) it converged 2-10 restarts after the first run did, within 25 in all (300-24,000
// nodes), with three or four 4-18 after, within 47 (4,500-7,000 nodes); past that, and with eight
// blocks at every size, never within 100. Half the restarts keep every such run that converged there
// and halve the cost of those that do not, where shift-invert answers after them (0.9 s less at 28,081
// nodes); on smaller graphs three blocks may need more (98 restarts on 1,331 nodes), and shift-invert
// answers instead. Where the first run already made that many, the tighter one could not converge and
// is not made.
constexpr int CLOSE_NEIGHBOUR_RESTARTS = 50;
// Above this size the Lanczos run is not tried: its restarts cost ever more while the
// preconditioned solve answers anyway.
constexpr std::uint32_t LANCZOS_LIMIT = 50000;
// Krylov space of a shift-invert run: its Ritz value is first tested after that many solves, then
// after each restart, against the same tolerance whatever the size. Twenty, ARPACK's default for one
// eigenvalue, where lambda_2 may have close neighbours (a random graph past 50,000 nodes needs twice
// the solves in a space of four); three after a converged Lanczos run that shows lambda_3 well apart
// (see algebraic_connectivity).
constexpr Eigen::Index KRYLOV_SPACE = 20;
constexpr Eigen::Index SHORT_KRYLOV_SPACE = 3;
// Restarts of the short space, one solve each, before it hands on to the full space on the same
// preconditioner. A space of k vectors makes k + 1 solves before its first test: with its first four,
// the short space makes as many solves as the full one before its first test, so that the two
// together never cost more than twice the one that answers. Where lambda_2 has close neighbours three
// vectors cannot tell them apart and never converge, where twenty do at their first test; where
// lambda_3 is thousands of times lambda_2 (a hub and a weak cut) the short space answers at its first.
constexpr Eigen::Index SHORT_RESTARTS = KRYLOV_SPACE - SHORT_KRYLOV_SPACE;
// Restarts of a run in the full space.
constexpr Eigen::Index RESTARTS = 1000;
// Relative residual of each conjugate-gradient solve: two orders below the Ritz tolerance, so the
// inexact solves do not show in lambda_2.
constexpr double SOLVE_TOLERANCE = 1e-12;
// Initial diagonal shift of the incomplete factor when it broke down with its own (after an unshifted
// attempt, 1e-3 doubled up to 0.256: ten attempts in all): a shift of this order keeps every pivot
// positive, at the price of more iterations.
constexpr double IC_RETRY_SHIFT = 0.5;
// A Lanczos estimate of lambda_2 is taken when its residual r is at most this fraction of it. Its
// error is about r^2 / (lambda_3 - lambda_2), so below 1e-10 of lambda_2 while the gap is at least a
// hundredth of lambda_2.
constexpr double PRECISE_RESIDUAL = 1e-6;
// Largest Lanczos run of the quadrature (its tridiagonal matrix is decomposed densely).
constexpr std::uint32_t MAX_LANCZOS_STEPS = 1024;

// Conjugate gradients on the grounded Laplacian, preconditioned by an incomplete Cholesky factor that
// keeps each column's entry count: memory and time per iteration stay linear in the edge count, and
// on a path or tree hanging off the graph the factor is exact, which is where plain iterations
// crawl. It reads the lower triangle alone: with both, Eigen would spread every product over an
// OpenMP team, and this computation runs on the calling thread.
using PreconditionedSolve = Eigen::ConjugateGradient<SparseMatrix, Eigen::Lower,
                                                     Eigen::IncompleteCholesky<double, Eigen::Lower, Eigen::AMDOrdering<int>>>;
// Where the incomplete factor breaks down even with the shifts it tries itself (a node joined to a
// large share of the others drains its pivot through the dropped fill), the diagonal alone still
// preconditions, in memory linear in the node count.
using JacobiSolve = Eigen::ConjugateGradient<SparseMatrix, Eigen::Lower, Eigen::DiagonalPreconditioner<double>>;

// Most entries a factor can have: the library indexes them in the matrix's 32-bit storage index.
constexpr std::int64_t MAX_FACTOR_ENTRIES = std::numeric_limits<SparseMatrix::StorageIndex>::max();

// Eigen's sparse LDLT, whose factor is counted before any of it is allocated. The library's own
// symbolic analysis sums the column counts in the 32-bit index, which wraps past 2^31 - 1 entries
// (the numeric factorisation then writes through storage never allocated), and reserves the whole
// factor, 12 bytes an entry, just to size it. Here the fill-reducing ordering is made first and the
// factor counted in 64 bits by the same elimination-tree walk, stopping once past a limit; the
// library's analysis runs only on a factor that is to be filled, and its factorisation of the
// ordered matrix is the one `compute` makes.
class Ldlt : public Eigen::SimplicialLDLT<SparseMatrix, Eigen::Lower, Eigen::AMDOrdering<int>> {
public:
    // The ordering of `a`: the permuted upper triangle the count and the analysis read.
    void order(const SparseMatrix& a) {
        ConstCholMatrixPtr ordered = nullptr;
        ordering(a, ordered, ordered_);
        if (ordered != &ordered_) ordered_ = *ordered;
    }

    // Whether the factor of the ordered matrix has at most `limit` entries; a walk of at most
    // min(limit, entries) + 1 steps past the matrix's own entries, whatever the factor's size.
    bool factor_within(std::int64_t limit) const {
        const Eigen::Index n = ordered_.cols();
        std::vector<int> parent(static_cast<std::size_t>(n)), tag(static_cast<std::size_t>(n));
        std::int64_t entries = 0;
        for (int k = 0; k < n; ++k) {
            // Row k of the factor: every node reached in the elimination tree from the entries above
            // the diagonal of column k, each once.
            parent[k] = -1;
            tag[k] = k;
            for (CholMatrixType::InnerIterator it(ordered_, k); it; ++it)
                for (int i = static_cast<int>(it.index()); i < k && tag[i] != k; i = parent[i]) {
                    if (parent[i] == -1) parent[i] = k;
                    tag[i] = k;
                    if (++entries > limit) return false;
                }
        }
        return true;
    }

    // The library's symbolic analysis of the ordered matrix, which reserves the factor: only for a
    // factor that factor_within(MAX_FACTOR_ENTRIES) found the index can hold.
    void analyze() { analyzePattern_preordered(ordered_, true); }

private:
    CholMatrixType ordered_;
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

// Shift-invert at shift 0 for a connected graph's Laplacian, on the complement of the ones vector
// (where L is invertible): the operator is the pseudo-inverse, whose largest eigenvalue 1 / lambda_2
// stands well apart from 1 / lambda_3 exactly when lambda_2 is tiny, which is where a Lanczos run
// on sigma I - L stalls. A small negative shift instead would leave 1 / |shift| on top and squeeze
// every other eigenvalue together below it. Grounding node 0 (adding 1 to L(0, 0)) makes the
// matrix positive definite; for a right-hand side orthogonal to the ones vector the grounded solve
// solves L x = b (summing its rows gives x(0) = 0), and centring it gives the pseudo-inverse's
// answer. `Solver` is the exact factor (Ldlt) or a preconditioned iteration, set up on the grounded
// Laplacian.
template <class Solver>
class GroundedLaplacianSolve {
public:
    using Scalar = double;

    GroundedLaplacianSolve(const Solver& grounded, std::uint32_t& solves)
        : solver_(grounded), n_(grounded.rows()), solves_(solves) {}
    // Only shift 0 is meaningful here (the grounding is exact there alone), and the factorisation
    // is made for it.
    void set_shift(double) {}
    Eigen::Index rows() const { return n_; }
    Eigen::Index cols() const { return n_; }

    void perform_op(const double* x_in, double* y_out) const {
        Eigen::Map<const Eigen::VectorXd> x(x_in, n_);
        Eigen::Map<Eigen::VectorXd> y(y_out, n_);
        const Eigen::VectorXd b = x.array() - x.mean();
        ++solves_;
        y = solver_.solve(b);
        failed_ = failed_ || solver_.info() != Eigen::Success;
        y.array() -= y.mean();
    }

    bool failed() const { return failed_; }

private:
    const Solver& solver_;
    Eigen::Index n_;
    std::uint32_t& solves_;
    mutable bool failed_ = false;  // a solve fell short of its tolerance
};

// lambda_2 of a connected graph's Laplacian (n > 2) from the prepared grounded Laplacian, in a Krylov
// space of `krylov_space` vectors restarted at most `restarts` times: the solver's Ritz value is
// 1 / lambda_2, mapped back by the solver itself. Nothing when a solve or the eigen-solver fails;
// `stalled` tells a run that only used up its restarts, every solve exact, from one that failed.
template <class Solver>
std::optional<double> shift_invert_run(const Solver& grounded, detail::FiedlerLimits& limits,
                                       Eigen::Index krylov_space, Eigen::Index restarts, bool& stalled) {
    stalled = false;
    return unless_thrown([&]() -> std::optional<double> {
        staged_failure(limits);
        GroundedLaplacianSolve<Solver> op(grounded, limits.solves);
        const Eigen::Index n = grounded.rows();
        Spectra::SymEigsShiftSolver<GroundedLaplacianSolve<Solver>> solver(op, 1, std::min(n, krylov_space), 0.0);
        solver.init();
        solver.compute(Spectra::SortRule::LargestAlge, restarts, 1e-10, Spectra::SortRule::LargestAlge);
        if (op.failed()) return std::nullopt;
        if (solver.info() != Spectra::CompInfo::Successful) {
            stalled = solver.info() == Spectra::CompInfo::NotConverging;
            return std::nullopt;
        }
        const double lambda2 = solver.eigenvalues()[0];
        // The graph is connected: lambda_2 is positive, and anything else is a failed run.
        if (!(lambda2 > 0.0) || !std::isfinite(lambda2)) return std::nullopt;
        return lambda2;
    });
}

// Shift-invert in a space of `krylov_space` vectors. A short space that does not converge within
// SHORT_RESTARTS hands on to the full one, afresh on the same solver: lambda_2 has close neighbours
// there, which three vectors would only stall on to the end of their restarts.
template <class Solver>
std::optional<double> fiedler_by_shift_invert(const Solver& grounded, detail::FiedlerLimits& limits,
                                              Eigen::Index krylov_space) {
    bool stalled = false;
    if (krylov_space < KRYLOV_SPACE) {
        if (const std::optional<double> lambda2 =
                shift_invert_run(grounded, limits, krylov_space, SHORT_RESTARTS, stalled))
            return lambda2;
        if (!stalled) return std::nullopt;
        limits.hand_on_solves = limits.solves;
    }
    return shift_invert_run(grounded, limits, KRYLOV_SPACE, RESTARTS, stalled);
}

// An approximate Fiedler pair of the Laplacian: the Rayleigh quotient `value` of `vector` (orthogonal
// to the ones vector), and the norm of L x - value x relative to that of x. `lambda3_bound` is at
// least lambda_3, where the run that found it says so (infinite where it does not).
struct FiedlerEstimate {
    double value;
    Eigen::VectorXd vector;
    double residual;
    double lambda3_bound = std::numeric_limits<double>::infinity();
};

bool precise(const FiedlerEstimate& e) { return e.residual <= PRECISE_RESIDUAL * e.value; }

// Whether the run that found `e` bounds lambda_3 close enough to lambda_2 that a Krylov space of a few
// vectors cannot tell them apart, and one on sigma I - L may not.
bool close_neighbour(const FiedlerEstimate& e, const detail::FiedlerLimits& limits) {
    return e.lambda3_bound <= limits.neighbour_separation * e.value;
}

// The Rayleigh quotient of x, made orthogonal to the ones vector, on L itself, summed over the edges:
// the value lambda_2 is sought within (0, `bound`]. Nothing for a vector that cannot be an estimate.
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

// sigma I - L on the complement of the ones vector, where its largest eigenvalue is sigma - lambda_2.
// With the ones vector (eigenvalue sigma) left in, the run must converge on two values, and on a
// complete graph, where sigma I - L is the all-ones matrix, it builds its Krylov basis from
// rounding noise and reports values of any size.
class ProjectedShiftedLaplacian {
public:
    using Scalar = double;

    ProjectedShiftedLaplacian(const SparseMatrix& laplacian, double sigma) : laplacian_(laplacian), sigma_(sigma) {}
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
    const SparseMatrix& laplacian_;
    double sigma_;
    mutable Eigen::VectorXd centred_;
};

// Spectra's Lanczos run, which also keeps its second Ritz value: the solver holds on to the values
// asked for alone once it sorts them, so it is read before. Ritz values interlace with the operator's
// eigenvalues: the second is at most its second largest, sigma - lambda_3.
class LanczosRun : public Spectra::SymEigsSolver<ProjectedShiftedLaplacian> {
public:
    using Spectra::SymEigsSolver<ProjectedShiftedLaplacian>::SymEigsSolver;
    double second_ritz_value() const { return second_; }

protected:
    void sort_ritzpair(Spectra::SortRule rule) override {
        if (m_ritz_val.size() > 1) second_ = m_ritz_val[1];
        Spectra::SymEigsSolver<ProjectedShiftedLaplacian>::sort_ritzpair(rule);
    }

private:
    double second_ = -std::numeric_limits<double>::infinity();
};

// lambda_2 by a restart-bounded Lanczos run on sigma I - L, where the smallest Laplacian eigenvalues
// become the largest; nothing when the run does not converge or reports a value that cannot be the
// one sought. The value is not taken as sigma - mu, which loses to cancellation the digits sigma has
// above lambda_2 (five on a graph with a hub and a weak cut), but as the Rayleigh quotient of the
// Ritz vector on L itself, summed over the edges.
std::optional<FiedlerEstimate> fiedler_by_shifted_lanczos(const SparseMatrix& laplacian, detail::FiedlerLimits& limits) {
    double sigma = 0.0;
    for (int i = 0; i < laplacian.outerSize(); ++i) sigma = std::max(sigma, laplacian.coeff(i, i));
    sigma += 1.0;
    ProjectedShiftedLaplacian op(laplacian, sigma);

    int restarts_made = 0;  // by the last run, before it converged or gave up
    auto run = [&](double tolerance, int restarts) {
        ++limits.lanczos_runs;
        return unless_thrown([&]() -> std::optional<FiedlerEstimate> {
            staged_failure(limits);
            LanczosRun solver(op, 1, std::min<Eigen::Index>(laplacian.rows(), 20));
            solver.init();
            solver.compute(Spectra::SortRule::LargestAlge, restarts, tolerance, Spectra::SortRule::LargestAlge);
            limits.lanczos_iterations += static_cast<std::uint32_t>(solver.num_iterations());
            restarts_made = static_cast<int>(solver.num_iterations()) - 1;
            if (solver.info() != Spectra::CompInfo::Successful) return std::nullopt;
            // sigma - mu lies in (0, sigma]: lambda_2 is positive and at most the smallest degree + 1.
            const double mu = solver.eigenvalues()[0];
            if (!(mu >= -1e-8 * sigma && mu < sigma)) return std::nullopt;
            std::optional<FiedlerEstimate> estimate =
                rayleigh_estimate(laplacian, solver.eigenvectors().col(0), sigma);
            if (estimate && std::isfinite(solver.second_ritz_value()))
                estimate->lambda3_bound = sigma - solver.second_ritz_value();
            return estimate;
        });
    };
    std::optional<FiedlerEstimate> estimate = run(1e-10, LANCZOS_RESTARTS);
    // The run stops at a residual small against sigma, which on a graph with a hub and a weak cut is
    // large against lambda_2. It runs again to the residual that is needed: its products are exact,
    // so it gets there where the inexact solves of shift-invert stop short (4e-8 off on 4,000 nodes).
    // It starts afresh: from the Ritz vector already found, the next basis vectors would be rounding
    // noise. A run stops once its residual is below its tolerance times sigma - lambda_2 < sigma, and
    // the Rayleigh quotient's is no larger; how far below it stops is chance. Where even the floor's
    // tolerance cannot promise the residual needed (lambda_2 / sigma under floor / PRECISE_RESIDUAL,
    // 1e-9: 3e-10 to 8e-10 with a hub on 30,000-50,000 nodes), the run is not made: there eight runs
    // in nine stopped 1.1-7 times above the residual needed, after 0.2-0.7 s, and shift-invert
    // answered anyway. Where lambda_3 is a close neighbour, the next eigenvalues of sigma I - L lie
    // within a few lambda_2 of its largest, a sliver of its spread: the run may still converge, and is
    // given fewer restarts, CLOSE_NEIGHBOUR_RESTARTS, where the first run made fewer than that.
    const bool close = estimate && close_neighbour(*estimate, limits);
    if (estimate && !precise(*estimate) && !(close && restarts_made >= CLOSE_NEIGHBOUR_RESTARTS)) {
        const double tolerance =
            std::max(0.1 * PRECISE_RESIDUAL * estimate->value / sigma, limits.lanczos_tolerance_floor);
        if (tolerance * sigma <= PRECISE_RESIDUAL * estimate->value) {
            std::optional<FiedlerEstimate> refined =
                run(tolerance, close ? CLOSE_NEIGHBOUR_RESTARTS : LANCZOS_RESTARTS);
            if (refined && refined->residual < estimate->residual) estimate = std::move(refined);
        }
    }
    return estimate;
}

// Shift-invert by conjugate gradients, whose preconditioner is set up first: nothing when it breaks
// down (or `broken` says it did) or a solve or the eigen-solver fails.
template <class Solve, class Setup>
std::optional<double> fiedler_by_iterative_shift_invert(const SparseMatrix& grounded, detail::FiedlerLimits& limits,
                                                        Eigen::Index krylov_space, bool broken, Setup&& setup) {
    ++limits.preconditioners;
    Solve cg;
    cg.setTolerance(SOLVE_TOLERANCE);
    setup(cg);
    cg.compute(grounded);
    if (cg.info() != Eigen::Success || broken) return std::nullopt;
    return fiedler_by_shift_invert(cg, limits, krylov_space);
}

// Shift-invert over the exact factor of the ordering `ldlt` holds, which the index can hold; counted
// for the tests.
std::optional<double> fiedler_by_factor(Ldlt& ldlt, const SparseMatrix& grounded, detail::FiedlerLimits& limits) {
    ++limits.factorisations;
    ldlt.analyze();
    ldlt.factorize(grounded);
    if (ldlt.info() != Eigen::Success) return std::nullopt;
    return fiedler_by_shift_invert(ldlt, limits, KRYLOV_SPACE);
}

}  // namespace

namespace detail {

double algebraic_connectivity(const ArrayGraph& graph, FiedlerLimits& limits) {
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
    ldlt.order(grounded);
    // The budget saturates at what the index can hold.
    const std::int64_t per_node = std::max<std::int64_t>(limits.factor_entries_per_node, 0);
    const std::int64_t budget =
        per_node > MAX_FACTOR_ENTRIES / static_cast<std::int64_t>(n) ? MAX_FACTOR_ENTRIES : per_node * n;
    const bool factor_fits = ldlt.factor_within(budget - limits.staged_factor_entries);
    if (factor_fits)
        if (const std::optional<double> lambda2 = fiedler_by_factor(ldlt, grounded, limits)) return *lambda2;

    std::optional<FiedlerEstimate> estimate;
    if (!factor_fits && n <= LANCZOS_LIMIT) {
        estimate = fiedler_by_shifted_lanczos(laplacian, limits);
        if (estimate && precise(*estimate)) return estimate->value;
    }
    // The graph is connected, so 0.0 would be wrong: shift-invert finds lambda_2 at any size. An
    // incomplete factor that breaks down is tried again with a larger shift, then replaced by the
    // diagonal, before a factor past the budget is paid for.
    // Where the Lanczos run converged and only its residual fell short (a hub and a weak cut), it
    // resolved lambda_2 from the rest of the spectrum in a few hundred products, and so do the solves
    // here: a solve takes fewer steps with the diagonal than the run made products (80-240 against
    // 100-1,600, tails of up to 80 nodes added), about twice the steps with the incomplete factor,
    // whose steps cost two to three of the diagonal's and whose set-up costs five solves or more there.
    // The diagonal goes first. The short space answers at its first test, after 4 solves where the
    // full one makes 21, where lambda_3 stands far above lambda_2 (2,000-11,000 times with the hub);
    // where the run's second Ritz value puts lambda_3 within ten times lambda_2 (a close neighbour:
    // blocks hanging off the graph by paths, lambda_3 1.1-1.5 times lambda_2 with two blocks, six
    // eigenvalues within a few percent of it with eight), three vectors could not tell them apart,
    // and the full space goes at once. Where the run did not converge, the small eigenvalues crowd
    // together (a path or a tree hanging off the graph) and plain iterations crawl: the incomplete
    // factor goes first, in the full space.
    const bool lanczos_converged = estimate.has_value();
    const bool lambda2_apart = lanczos_converged && !close_neighbour(*estimate, limits);
    const Eigen::Index krylov_space = lambda2_apart ? SHORT_KRYLOV_SPACE : KRYLOV_SPACE;
    const auto by_diagonal = [&] {
        return fiedler_by_iterative_shift_invert<JacobiSolve>(grounded, limits, krylov_space, false,
                                                              [](JacobiSolve&) {});
    };
    if (lanczos_converged)
        if (const std::optional<double> lambda2 = by_diagonal()) return *lambda2;
    if (const std::optional<double> lambda2 = fiedler_by_iterative_shift_invert<PreconditionedSolve>(
            grounded, limits, krylov_space, staged_breakdown(limits), [](PreconditionedSolve&) {}))
        return *lambda2;
    if (const std::optional<double> lambda2 = fiedler_by_iterative_shift_invert<PreconditionedSolve>(
            grounded, limits, krylov_space, staged_breakdown(limits),
            [](PreconditionedSolve& cg) { cg.preconditioner().setInitialShift(IC_RETRY_SHIFT); }))
        return *lambda2;
    if (!lanczos_converged)
        if (const std::optional<double> lambda2 = by_diagonal()) return *lambda2;
    // Iterations that stall are no reason for a wrong answer: the factor is slow but exact, where the
    // index can hold it (past that, its entries alone would take 25 GB).
    if (!factor_fits && budget < MAX_FACTOR_ENTRIES &&
        ldlt.factor_within(MAX_FACTOR_ENTRIES - limits.staged_factor_entries))
        if (const std::optional<double> lambda2 = fiedler_by_factor(ldlt, grounded, limits)) return *lambda2;
    // Not met on any graph tried. Where the factor fit, Lanczos was never run: it is the one method
    // left before the best estimate there is.
    if (!estimate) estimate = fiedler_by_shifted_lanczos(laplacian, limits);
    return estimate ? estimate->value : 0.0;
}

}  // namespace detail

double algebraic_connectivity(const ArrayGraph& graph) {
    detail::FiedlerLimits limits;
    return detail::algebraic_connectivity(graph, limits);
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
    // A factor past what the index can hold is memory the process cannot have.
    Ldlt ldlt;
    ldlt.order(shifted);
    if (!ldlt.factor_within(MAX_FACTOR_ENTRIES)) throw std::bad_alloc();
    ldlt.analyze();
    ldlt.factorize(shifted);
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
