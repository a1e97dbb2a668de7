#pragma once
// What the methods that seek lambda_2 share: the constants more than one of them reads, the
// estimate each hands in and the test it passes, and the clock they keep.
#include <Eigen/Core>
#include <Eigen/SparseCore>

#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <optional>

#include "metrics/fiedler.hpp"
#include "metrics/graph_matrices.hpp"

namespace tarvik::fiedler {

// Krylov space of a shift-invert run: its Ritz value is first tested after one solve more than that,
// then after each restart, against the same tolerance whatever the size. Twenty, ARPACK's default for
// one eigenvalue, where lambda_2 may have close neighbours; three on trial first, by iterations.
constexpr Eigen::Index KRYLOV_SPACE = 20;
constexpr Eigen::Index SHORT_KRYLOV_SPACE = 3;
// Restarts of a run in the full space.
constexpr Eigen::Index RESTARTS = 1000;
// Restarts of a round of shift-invert over the exact factor, after which it measures its rate.
constexpr Eigen::Index MEASURED_RESTARTS = 3;
// Tolerance of the eigen-solvers' Ritz values, relative to the value.
constexpr double RITZ_TOLERANCE = 1e-10;
// Ritz values within this of the top one, relative, and as close to eigenvalues, are one value for the
// answer: half the 1e-9 it is promised to.
constexpr double APART_MARGIN = 5e-10;
// How far below a value the factorisation that proves it is made, relative to the value: half the
// 1e-9 the value is promised to.
constexpr double CERTIFY_MARGIN = 5e-10;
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
inline SymmetricRows as_rows(const SparseMatrix& symmetric) {
    return SymmetricRows(symmetric.rows(), symmetric.cols(), symmetric.nonZeros(), symmetric.outerIndexPtr(),
                         symmetric.innerIndexPtr(), symmetric.valuePtr());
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
void staged_failure(detail::FiedlerLimits& limits);

// A breakdown of the incomplete factor where a test stages one.
bool staged_breakdown(detail::FiedlerLimits& limits);

// An approximate Fiedler pair of the Laplacian: the Rayleigh quotient `value` of `vector` (orthogonal
// to the ones vector), and the norm of L x - value x relative to that of x.
struct FiedlerEstimate {
    double value;
    Eigen::VectorXd vector;
    double residual;
    // The run that found it parted it from its nearest neighbour: their Ritz values stand further
    // apart than their residuals reach.
    bool apart = false;
};

// Thrown by a method that proved no method can answer: lambda_2's neighbours lie closer to it than any
// of them can part. Not a std::exception: it stops every method.
struct Unresolvable {};

inline bool precise(const FiedlerEstimate& e) { return e.residual <= PRECISE_RESIDUAL * e.value; }

// The Rayleigh quotient of x, made orthogonal to the ones vector, on L itself, summed over the edges:
// the value lambda_2 is sought within (0, `bound`]. Nothing for a vector that cannot be an estimate.
// Every method's answer is read this way. An eigen-solver's own Ritz value carries the rounding of its
// operator: sigma - mu loses the digits sigma has above lambda_2, and 1 / (a Ritz value of the
// pseudo-inverse) those the grounded Laplacian's condition number takes from its solves (up to 1e-6 of
// lambda_2 on a barbell), while the quotient's error is of the order of the vector's squared. Its
// sums are compensated.
std::optional<FiedlerEstimate> rayleigh_estimate(const SparseMatrix& laplacian, Eigen::VectorXd x, double bound);

// A vector of random signs, the start of every iteration that needs one (seeded: the same every call).
Eigen::VectorXd random_signs(Eigen::Index n, std::uint64_t seed);
// Whether a run may begin from v: finite and not zero.
inline bool usable_start(const Eigen::VectorXd& v) { return v.allFinite() && v.norm() > 0.0; }

// The largest degree + 1, the Lanczos run's shift and an upper bound on lambda_2, which is at most
// the smallest degree d times n / (n - 1), that is d + d / (n - 1) <= d + 1.
double largest_degree_plus_one(const SparseMatrix& laplacian);

// The best start the methods have for lambda_2's vector: a Lanczos run leaves its leading Ritz vector
// here after each round, and each shift-invert run begins from what it finds. Where a Lanczos run gave
// up or stopped at its cap, its vector is often most of the way (a 3-regular graph with a leaf on each
// node: within 1e-7, where a random start took shift-invert 122 solves). Shared by the methods' threads.
class StartVector {
public:
    // `residual`: the vector's residual relative to the run's own Ritz value; `spread`: what the run's
    // Ritz values tell of lambda_4 / lambda_2 (its upper bounds on them, the one on lambda_2 within its
    // residual of it once it can tell lambda_2's size; 0: nothing); `last`: the run has ended without
    // an answer, and leaves no more.
    void offer(const Eigen::VectorXd& v, double residual, double spread = 0.0, bool last = false);
    // The start for a run on `n` nodes: the vector left here, or none (empty). A Lanczos
    // run's Ritz vector, grown from a random start, leaves out no eigenvector; random signs mixed into
    // it (a hundredth of its size) undid what it had gained within a cluster (the graph with a leaf on
    // every node, whose lambda_3 lies 1 % above lambda_2, took 62 solves from it, 42 without).
    // `residual`, where given, gets that vector's residual, read with it (1: none left).
    Eigen::VectorXd take(Eigen::Index n, double* residual = nullptr) const;
    // The spread told with the vector left here (0 where none was told).
    double spread() const;
    // Whether a last vector has been left whose residual is below FAR_BETTER of `residual`: a run begun
    // from a vector of that residual begins again from it.
    bool better_last(double residual) const;
    // A vector's residual below this fraction of another's: the first is worth a run's beginning again.
    static constexpr double FAR_BETTER = 0.01;

private:
    mutable std::mutex mutex_;
    Eigen::VectorXd vector_;
    double residual_ = 1.0;
    double spread_ = 0.0;
    bool last_ = false;
};


// Thrown by a shift-invert solve once a last vector far better than the one its run began from has been
// left: the run begins again from it. Not a std::exception, so that no catch of numerical failures takes
// it for one.
struct Renewed {};

using Stopwatch = std::chrono::steady_clock;
inline double seconds_between(Stopwatch::time_point from, Stopwatch::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace tarvik::fiedler
