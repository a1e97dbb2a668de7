#include "metrics/fiedler.hpp"

#include <omp.h>

#include <Eigen/Dense>
#include <Eigen/IterativeLinearSolvers>
#include <Eigen/OrderingMethods>
#include <Eigen/SparseCholesky>
#include <Spectra/SymEigsShiftSolver.h>
#include <Spectra/SymEigsSolver.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/random.hpp"
#include "core/team_size.hpp"
#include "metrics/graph_matrices.hpp"
#include "metrics/sparse_factor.hpp"

namespace tarvik {

namespace {

// Above the dense size three methods race, each on a thread of its own where the thread budget allows:
// a Lanczos run on sigma I - L, shift-invert by conjugate gradients, and, where the exact factor fits
// the memory budget, shift-invert over it with lambda_2 isolated by inertia where that stalls. No
// method's cost is predicted: the first that converges wins and stops the others (see Race). Every
// answer passes the same test, so whichever wins the value is lambda_2 within that test; which wins,
// and so the last digits, may differ from run to run.
//
// Restarts granted to the Lanczos run on sigma I - L. Random graphs converge within a few dozen where
// they converge at all; where they do not, the other methods have long since answered.
constexpr int LANCZOS_RESTARTS = 100;
// Krylov space of a Lanczos run on sigma I - L.
constexpr Eigen::Index LANCZOS_SPACE = 20;
// Krylov space of a shift-invert run: its Ritz value is first tested after one solve more than that,
// then after each restart, against the same tolerance whatever the size. Twenty, ARPACK's default for
// one eigenvalue, where lambda_2 may have close neighbours; three on trial first, by iterations.
constexpr Eigen::Index KRYLOV_SPACE = 20;
constexpr Eigen::Index SHORT_KRYLOV_SPACE = 3;
// Restarts of the short space, one solve each (it keeps two vectors and adds one), before it hands on
// to the full space on the same preconditioner: it makes at most half as many solves as the full space
// before its first test, and answers within them where lambda_4 / lambda_2 is above about 100 (ten
// digits in the five solves after its first four; the last restart's solve goes untested). Else it
// hands on, and on each preconditioner the two together cost at most one and a half times the full
// space.
constexpr Eigen::Index TRIAL_SHORT_RESTARTS = (KRYLOV_SPACE + 1) / 2 - (SHORT_KRYLOV_SPACE + 1);
// Restarts of a run in the full space.
constexpr Eigen::Index RESTARTS = 1000;
// Restarts of a round of shift-invert over the exact factor, after which it measures its rate.
constexpr Eigen::Index MEASURED_RESTARTS = 3;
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
// Relative width of the bracket inertia isolates lambda_2 in before inverse iteration finds its vector:
// below the 1e-10 a value is proved to, so that the iteration, whose error shrinks by (lambda_2 -
// shift) / (lambda_3 - shift) a solve, gains ten digits in a few solves wherever lambda_3 stands 1e-9
// of lambda_2 apart, and where it does not, any vector of the cluster has a quotient within it.
constexpr double ISOLATION_WIDTH = 1e-11;
// Halvings of the bracket that take it from [0, upper bound] to that width: log2(1 / width), 37, when
// the bound is within a factor of two of lambda_2, as a quotient near convergence is. They price the
// isolation for the shift-invert run that goes before it until one of its counts has been timed.
constexpr int ISOLATION_STEPS = 37;
// Most halvings: past 128 a double's bracket holds no further digits whatever the bound was.
constexpr int MAX_BISECTIONS = 128;
// Counts in a row that cannot be trusted, once lambda_2 has a lower end and the bracket lies within a
// factor of two of it, before the bisection stops.
constexpr int MAX_UNTRUSTED_COUNTS = 4;
// Counts made to time the isolation while shift-invert over the factor runs, where one does not run to
// its end.
constexpr int TIMING_ATTEMPTS = 2;
// Steps of inverse iteration at the bracket's lower end before it gives up, and the vectors it
// iterates at once: lambda_2 and its nearest neighbours, of which the least Ritz value picks lambda_2.
constexpr int INVERSE_STEPS = 12;
constexpr Eigen::Index ISOLATION_BLOCK = 4;
// How far below a value the factorisation that proves it is made, relative to the value: half the
// 1e-9 the value is promised to.
constexpr double CERTIFY_MARGIN = 5e-10;
// Largest backward error of a solve with a factor of L - sigma I, relative to the size of the matrix
// and the solution, whose pivots are then counted: the factor is made without pivoting, and where it
// grows (sigma far above lambda_2, where L - sigma I has many negative eigenvalues) its count is not
// trusted.
constexpr double INERTIA_BACKWARD_ERROR = 1e-10;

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
// to the ones vector), and the norm of L x - value x relative to that of x.
struct FiedlerEstimate {
    double value;
    Eigen::VectorXd vector;
    double residual;
};

bool precise(const FiedlerEstimate& e) { return e.residual <= PRECISE_RESIDUAL * e.value; }

// Neumaier's compensated sum: the rounding of each addition is kept apart and added back at the end,
// so that a sum of n terms is off by a few units of its own size rather than about sqrt(n) units of
// its terms' (on a hypercube of 524,288 nodes, a plain sum put the quotient below lambda_2, which no
// Rayleigh quotient can be).
class CompensatedSum {
public:
    void add(double x) {
        const double t = sum_ + x;
        compensation_ += std::abs(sum_) >= std::abs(x) ? (sum_ - t) + x : (x - t) + sum_;
        sum_ = t;
    }
    double value() const { return sum_ + compensation_; }

private:
    double sum_ = 0.0;
    double compensation_ = 0.0;
};

// The Rayleigh quotient of x, made orthogonal to the ones vector, on L itself, summed over the edges:
// the value lambda_2 is sought within (0, `bound`]. Nothing for a vector that cannot be an estimate.
// Every method's answer is read this way. An eigen-solver's own Ritz value carries the rounding of its
// operator: sigma - mu loses the digits sigma has above lambda_2, and 1 / (a Ritz value of the
// pseudo-inverse) those the grounded Laplacian's condition number takes from its solves (up to 1e-6 of
// lambda_2 on a barbell), while the quotient's error is of the order of the vector's squared. Its
// sums are compensated.
std::optional<FiedlerEstimate> rayleigh_estimate(const SparseMatrix& laplacian, Eigen::VectorXd x, double bound) {
    CompensatedSum total;
    for (Eigen::Index i = 0; i < x.size(); ++i) total.add(x[i]);
    x.array() -= total.value() / static_cast<double>(x.size());
    CompensatedSum squares, cut;
    for (Eigen::Index i = 0; i < x.size(); ++i) squares.add(x[i] * x[i]);
    const double norm2 = squares.value();
    if (!(norm2 > 0.0) || !std::isfinite(norm2)) return std::nullopt;
    for (int j = 0; j < laplacian.outerSize(); ++j)
        for (SparseMatrix::InnerIterator it(laplacian, j); it; ++it)
            if (it.row() > j) {
                const double d = x[it.row()] - x[j];
                cut.add(-it.value() * d * d);
            }
    const double lambda2 = cut.value() / norm2;
    if (!(lambda2 > 0.0 && lambda2 <= bound * (1.0 + 1e-12))) return std::nullopt;
    const double residual = (laplacian * x - lambda2 * x).norm() / std::sqrt(norm2);
    return FiedlerEstimate{lambda2, std::move(x), residual};
}

// A vector of random signs, the start of every iteration that needs one (seeded: the same every call).
Eigen::VectorXd random_signs(Eigen::Index n, std::uint64_t seed) {
    Eigen::VectorXd x(n);
    rng::Engine rng(seed);
    for (Eigen::Index i = 0; i < n; ++i) x[i] = rng::rademacher(rng);
    return x;
}

// The largest degree + 1, the Lanczos run's shift and an upper bound on lambda_2, which is at most
// the smallest degree d times n / (n - 1), that is d + d / (n - 1) <= d + 1.
double largest_degree_plus_one(const SparseMatrix& laplacian) {
    double sigma = 0.0;
    for (int i = 0; i < laplacian.outerSize(); ++i) sigma = std::max(sigma, laplacian.coeff(i, i));
    return sigma + 1.0;
}

// Thrown inside a method that can no longer win the race. Not a std::exception, so that nothing on
// its way out (the eigen-solvers, unless_thrown) takes it for a numerical failure.
struct Overtaken {};

using Stopwatch = std::chrono::steady_clock;
double seconds_between(Stopwatch::time_point from, Stopwatch::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// Running time a method may run ahead of one waiting for a thread before it hands its thread over:
// long against a switch between threads (microseconds), short against any answer worth racing for.
constexpr double TURN = 0.005;

// The race between the methods. How long a method takes cannot be known before it runs (it hangs on
// how lambda_2's neighbours crowd it, and on how the ordering fills the factor), so none is predicted:
// the methods run side by side, each on a thread of its own where the thread budget allows, and the
// first that converges wins; the others stop at their next step. Where fewer threads than methods may
// run, they take turns by the running time each has had: the one that has run least takes a free
// thread, and a method that has run TURN longer than one waiting hands its thread over at its next
// step. No method then runs longer than the winner by more than a turn, or a step that cannot be
// stopped once begun (an ordering, a factorisation), which it ends before it stops. The exact
// factorisation, the one such step whose time its count tells, is begun only once the others have
// run about as long (wait_for_others); the ordering is needed by two methods, and the incomplete
// factor's time cannot be told. A method that waits for another (for the ordering it makes, say)
// hands its thread over meanwhile.
class Race {
public:
    // `turn`: the running time a method may run ahead of one waiting before it hands its thread over.
    Race(std::size_t methods, int threads, double turn)
        : clock_(methods, 0.0), resumed_(methods), active_(methods, true), running_(methods, false), parked_(methods, false),
          held_(methods, true), threads_(static_cast<std::size_t>(std::max(1, threads))), turn_(turn) {
        held_[0] = false;
    }

    // Every method but the first is held, taking no turn, until released: once it has a thread of its
    // own, or, where none could be started, on a thread another method has finished with.
    void release(std::size_t m) {
        std::lock_guard<std::mutex> lock(mutex_);
        held_[m] = false;
        changed_.notify_all();
    }

    // Method `m` begins: it waits for a thread.
    void start(std::size_t m) {
        std::unique_lock<std::mutex> lock(mutex_);
        take_turn(m, lock);
    }

    // A step of method `m` ends: it stops where another has answered, and hands its thread over where
    // one that has run TURN less waits for it.
    void charge(std::size_t m) {
        std::unique_lock<std::mutex> lock(mutex_);
        const Stopwatch::time_point now = Stopwatch::now();
        clock_[m] += seconds_between(resumed_[m], now);
        resumed_[m] = now;
        if (stopped(m)) throw Overtaken{};
        std::optional<std::size_t> next = first_waiting();
        if (next && clock_[*next] + turn_ < clock_[m]) {
            hand_over(m);
            take_turn(m, lock);
        }
    }

    // Whether method `j` runs beside the others: it has a thread, and they do not run in turn.
    bool alongside(std::size_t j) {
        std::lock_guard<std::mutex> lock(mutex_);
        return j < clock_.size() && active_[j] && !held_[j] && std::isfinite(turn_);
    }

    // The running time of method `m` so far.
    double clock(std::size_t m) {
        std::lock_guard<std::mutex> lock(mutex_);
        return running_time(m, Stopwatch::now());
    }

    // Method `m` waits for `ready` (read under the race's lock; whoever makes it true calls wake()),
    // its thread handed over meanwhile.
    void park_until(std::size_t m, const std::function<bool()>& ready) {
        std::unique_lock<std::mutex> lock(mutex_);
        park(m);
        changed_.wait(lock, [&] { return stopped(m) || ready(); });
        parked_[m] = false;
        take_turn(m, lock);
    }
    void wake() {
        std::lock_guard<std::mutex> lock(mutex_);
        changed_.notify_all();
    }

    // Before a step of method `m` that cannot be stopped and takes about `seconds`: it hands its thread
    // over and waits until the other methods have run that long together, or none runs any more. A
    // method that answers in less time has answered by then, and no thread is held up by the step
    // longer than the others have already run.
    void wait_for_others(std::size_t m, double seconds) {
        std::unique_lock<std::mutex> lock(mutex_);
        park(m);
        const double from = others_time(m, Stopwatch::now());
        for (;;) {
            if (stopped(m)) break;
            std::size_t others = 0;
            for (std::size_t j = 0; j < clock_.size(); ++j) others += j != m && active_[j] && !parked_[j] && !held_[j];
            const double left = seconds - (others_time(m, Stopwatch::now()) - from);
            if (others == 0 || left <= 0.0) break;
            // The others run side by side on up to `threads_` threads; the wait is looked at again at
            // least every second, and whenever a method finishes.
            const double wall = left / static_cast<double>(std::max<std::size_t>(1, std::min(others, threads_)));
            changed_.wait_for(lock, std::chrono::duration<double>(std::min(wall, 1.0)));
        }
        parked_[m] = false;
        take_turn(m, lock);
    }

    void answer(std::size_t m, FiedlerEstimate estimate) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!winner_ && !error_) {
            winner_ = m;
            estimate_ = std::move(estimate);
        }
        changed_.notify_all();
    }

    // Memory exhaustion in one method stops them all, and reaches the caller.
    void fail(std::exception_ptr error) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!error_) error_ = std::move(error);
        changed_.notify_all();
    }

    void finish(std::size_t m) {
        std::lock_guard<std::mutex> lock(mutex_);
        active_[m] = false;
        if (running_[m]) hand_over(m);
        changed_.notify_all();
    }

    // After every method has finished: the failure to pass on, else the winner.
    std::exception_ptr error() const { return error_; }
    std::optional<std::size_t> winner() const { return winner_; }
    FiedlerEstimate& estimate() { return estimate_; }

private:
    bool stopped(std::size_t m) const { return error_ || (winner_ && *winner_ != m); }

    // Method `m`, running, hands its thread over and waits apart from the turns.
    void park(std::size_t m) {
        clock_[m] += seconds_between(resumed_[m], Stopwatch::now());
        parked_[m] = true;
        hand_over(m);
    }

    // Method `m`, running, gives its thread up.
    void hand_over(std::size_t m) {
        running_[m] = false;
        --running_count_;
        changed_.notify_all();
    }

    double running_time(std::size_t j, Stopwatch::time_point now) const {
        return clock_[j] + (running_[j] ? seconds_between(resumed_[j], now) : 0.0);
    }
    double others_time(std::size_t m, Stopwatch::time_point now) const {
        double total = 0.0;
        for (std::size_t j = 0; j < clock_.size(); ++j)
            if (j != m) total += running_time(j, now);
        return total;
    }

    // The waiting method that has run least (ties to the one listed first).
    std::optional<std::size_t> first_waiting() const {
        std::optional<std::size_t> first;
        for (std::size_t j = 0; j < clock_.size(); ++j)
            if (active_[j] && !running_[j] && !parked_[j] && !held_[j] && (!first || clock_[j] < clock_[*first])) first = j;
        return first;
    }

    void take_turn(std::size_t m, std::unique_lock<std::mutex>& lock) {
        changed_.wait(lock, [&] { return stopped(m) || (running_count_ < threads_ && first_waiting() == m); });
        if (stopped(m)) throw Overtaken{};
        running_[m] = true;
        ++running_count_;
        resumed_[m] = Stopwatch::now();
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<double> clock_;
    std::vector<Stopwatch::time_point> resumed_;
    std::vector<bool> active_, running_, parked_, held_;
    std::size_t threads_;
    double turn_;
    std::size_t running_count_ = 0;
    std::optional<std::size_t> winner_;
    FiedlerEstimate estimate_;
    std::exception_ptr error_;
};

// A method's view of the race: where it ends its steps, and its running time. Without a race (the
// factor past the budget, tried alone after it) it only keeps the time.
class Meter {
public:
    Meter() : started_(Stopwatch::now()) {}
    Meter(Race& race, std::size_t method) : race_(&race), method_(method), started_(Stopwatch::now()) {}
    void charge() const {
        if (race_) race_->charge(method_);
    }
    double clock() const { return race_ ? race_->clock(method_) : seconds_between(started_, Stopwatch::now()); }
    void wait_for_others(double seconds) const {
        if (race_) race_->wait_for_others(method_, seconds);
    }
    void park_until(const std::function<bool()>& ready) const {
        if (race_) {
            race_->park_until(method_, ready);
        } else {
            while (!ready()) std::this_thread::yield();
        }
    }
    void wake() const {
        if (race_) race_->wake();
    }
    bool alongside(std::size_t method) const { return race_ && race_->alongside(method); }

private:
    Race* race_ = nullptr;
    std::size_t method_ = 0;
    Stopwatch::time_point started_;
};

// Seconds a multiply-add of a product with `matrix` takes here: the quickest of three products, after
// one that warms the caches (a product the system interrupted would count its pause).
double multiply_add_seconds(const SparseMatrix& matrix, const Meter& meter) {
    const SymmetricRows rows = as_rows(matrix);
    const Eigen::VectorXd x = Eigen::VectorXd::Ones(matrix.rows());
    Eigen::VectorXd y = rows * x;
    double quickest = std::numeric_limits<double>::infinity();
    for (int k = 0; k < 3; ++k) {
        const double before = meter.clock();
        y.noalias() = rows * x;
        quickest = std::min(quickest, std::max(meter.clock() - before, 0.0));
    }
    return quickest / static_cast<double>(std::max<Eigen::Index>(matrix.nonZeros(), 1));
}

// A preconditioner that ends a step of the race at each conjugate-gradient iteration (one application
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

// Factors of L - sigma I, made without pivoting on the ordering of the exact factor, whose negative
// pivots count the Laplacian's eigenvalues below sigma (Sylvester's law of inertia): where there is
// one (the 0 of the ones vector), sigma <= lambda_2; where there are more, lambda_2 < sigma. Whatever
// the clustering of the eigenvalues above lambda_2, bisection on sigma isolates it, and inverse
// iteration at the bracket's lower end, where lambda_2 - sigma is tiny against lambda_3 - sigma,
// finds its vector in a few solves.
class Inertia {
public:
    // `factorisation`: the seconds a factorisation of the same pattern took, which price the
    // isolation until a count of its own has been timed, and tell where timing one could pay.
    Inertia(const Ldlt& ordering, const SparseMatrix& laplacian, detail::FiedlerLimits& limits, const Meter& meter,
            double factorisation)
        : laplacian_(laplacian), limits_(limits), meter_(meter), norm_(2.0 * largest_degree_plus_one(laplacian)),
          factorisation_(factorisation), ordered_(ordering.ordered_like(laplacian)),
          probe_(random_signs(laplacian.rows(), 3)), ordering_(ordering) {
        for (int k = 0; k < 2; ++k) release(k);
    }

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
    std::optional<Count> count(double sigma) {
        meter_.charge();
        ++limits_.inertia_factorisations;
        if (!analysed_[1]) {
            factors_[1]->analyze();
            analysed_[1] = true;
        }
        const double began = meter_.clock();
        const std::optional<Count> c = counted(sigma);
        if (factors_[1]->info() == Eigen::Success) count_seconds_ = std::max(meter_.clock() - began, 0.0);
        return c;
    }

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
    void measure(double estimate, double run_left) {
        estimate_ = estimate;
        if (timed() || attempts_ >= TIMING_ATTEMPTS || !(estimate > 0.0) || !std::isfinite(estimate) ||
            !(run_left > 0.5 * factorisation_ * least_halvings(estimate)))
            return;
        ++attempts_;
        bisect(estimate, false);
        for (int k = 0; k < 2; ++k) release(k);
        limits_.priced_by_count = timed();
    }
    bool timed() const { return count_seconds_ >= 0.0; }

    // Seconds the isolation would take from here, with a step of the run that asks taking `step`
    // seconds: the halvings that take the bracket below the run's estimate to its width, one count
    // more (the lower end's factor made again, or the bisection starting above the estimate), and the
    // least inverse iteration, two steps of the block, each solve priced as a step of the run (the
    // block's own work on its vectors goes with it). Until a count has been timed, the bound's
    // halvings at the factorisation's own time, each with two steps.
    double price(double step) const {
        const double predicted = ISOLATION_STEPS * (factorisation_ + 2.0 * step);
        if (!timed()) return predicted;
        const double hi = std::min(hi_, estimate_);
        const double lo = lo_ < hi ? lo_ : 0.0;
        const double halvings = std::ceil(std::log2((hi - lo) / std::max(ISOLATION_WIDTH * hi, rounding_)));
        const double inverse = 2.0 * static_cast<double>(ISOLATION_BLOCK) * step;
        return std::isfinite(halvings) ? (std::max(halvings, 0.0) + 1.0) * count_seconds_ + inverse : predicted;
    }

    // lambda_2, isolated by bisection below `upper` (an upper bound on it, or a point where the count
    // found it below), from the bracket the counts made so far left, and read from the vector inverse
    // iteration finds at the bracket's lower end. The bisection stops at ISOLATION_WIDTH, or at the
    // rounding of its counts, past which they are noise. A count that cannot be trusted moves the
    // upper end down: it comes where sigma lies far above lambda_2; once a lower end is found and the
    // bracket lies within a factor of two of it, a few of them in a row end the bisection. The
    // quotient is taken only within the bracket widened by that rounding, so that a vector of lambda_3
    // is not, and only where its residual passes the test of every other answer, or is down to the
    // rounding of a product with L, where lambda_2 is that small against the largest degree.
    std::optional<FiedlerEstimate> isolate(double upper) {
        hi_ = std::min(hi_, upper);
        for (int step = 0; step < MAX_BISECTIONS; ++step) {
            if (found_ && hi_ - lo_ <= std::max(ISOLATION_WIDTH * hi_, rounding_)) break;
            if (!bisect(hi_)) break;
        }
        if (!found_) return std::nullopt;
        // The lower end's factor was let go where no count has moved it since: it is made again.
        if (!analysed_[0]) {
            const std::optional<Count> c = count(lo_);
            if (!c || c->below != 1) return std::nullopt;
            keep_counted();
        }
        const double lo = lo_, hi = hi_, rounding = rounding_;
        // The bracket is known only to the counts' rounding, which may pass the gap to lambda_3 (a fan
        // of 100,001 nodes: 3e-9 apart, counted to 1e-9), and a vector mixed from the cluster's passes any
        // residual test there. So a block of vectors is iterated at the lower end, and the least Ritz
        // value of L on it taken: it converges on lambda_2, whichever of the cluster lies nearest the
        // shift. It is taken once it holds to ISOLATION_WIDTH from one step to the next.
        const Ldlt& at_lo = *factors_[0];
        const double bound = 0.5 * norm_;
        const double residual_floor = 16.0 * std::numeric_limits<double>::epsilon() * norm_;
        const Eigen::Index n = laplacian_.rows();
        const Eigen::Index width = std::min<Eigen::Index>(ISOLATION_BLOCK, n - 1);
        Eigen::MatrixXd x(n, width);
        for (Eigen::Index j = 0; j < width; ++j) x.col(j) = random_signs(n, 5 + static_cast<std::uint64_t>(j));
        const SymmetricRows rows = as_rows(laplacian_);
        std::optional<FiedlerEstimate> last;
        for (int step = 0; step < INVERSE_STEPS; ++step) {
            Eigen::MatrixXd y(n, width);
            for (Eigen::Index j = 0; j < width; ++j) {
                x.col(j).array() -= x.col(j).mean();
                y.col(j) = at_lo.solve(x.col(j));
                meter_.charge();
                ++limits_.solves;
            }
            if (!y.allFinite()) return std::nullopt;
            for (Eigen::Index j = 0; j < width; ++j) y.col(j).array() -= y.col(j).mean();
            const Eigen::HouseholderQR<Eigen::MatrixXd> qr(y);
            const Eigen::MatrixXd basis = qr.householderQ() * Eigen::MatrixXd::Identity(n, width);
            const Eigen::MatrixXd h = basis.transpose() * (rows * basis);
            const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> ritz(0.5 * (h + h.transpose()));
            if (ritz.info() != Eigen::Success) return std::nullopt;
            std::optional<FiedlerEstimate> e = rayleigh_estimate(laplacian_, basis * ritz.eigenvectors().col(0), bound);
            if (e && e->residual <= std::max(PRECISE_RESIDUAL * e->value, residual_floor) && e->value >= lo - rounding &&
                e->value <= hi + rounding) {
                if (last && std::abs(e->value - last->value) <= ISOLATION_WIDTH * e->value) return e;
                last = std::move(e);
            } else {
                last.reset();
            }
            x = basis;
        }
        return std::nullopt;
    }

private:
    // Halvings from half of `estimate` (positive, finite) to the width the bisection stops at: the
    // fewest an isolation below it makes.
    double least_halvings(double estimate) const {
        return std::max(std::log2(0.5 * estimate / std::max(ISOLATION_WIDTH * estimate, least_error(estimate))), 0.0);
    }

    // The factor counted last is the one at the bracket's lower end.
    void keep_counted() {
        std::swap(factors_[0], factors_[1]);
        std::swap(analysed_[0], analysed_[1]);
    }
    // Factor `k` gives its memory back (an analysed factor holds its whole pattern).
    void release(int k) {
        factors_[k] = std::make_unique<Ldlt>();
        factors_[k]->order_as(ordering_);
        analysed_[k] = false;
    }

    // The count at sigma on factors_[1], after its analysis.
    std::optional<Count> counted(double sigma) {
        Ldlt& f = *factors_[1];
        f.factorize_ordered(ordered_, -sigma);
        const std::uint32_t k = limits_.inertia_factorisations - 1;
        if (f.info() != Eigen::Success || limits_.unreliable_inertia || (k < 32 && (limits_.untrusted_counts >> k) & 1u))
            return std::nullopt;
        const Eigen::VectorXd& d = f.vectorD();
        if (!d.allFinite()) return std::nullopt;
        // The backward error on a random right-hand side, |E x| / |x| for the solution x, estimates
        // |E| (ten times it, and never below four units of rounding of L's largest eigenvalue). A
        // factor that grew (sigma far above lambda_2) counts at random, and is not used.
        const Eigen::VectorXd x = f.solve(probe_);
        const double residual = (probe_ - (laplacian_ * x - sigma * x)).norm();
        const double norm = x.norm();
        if (!(norm > 0.0) || !(residual <= INERTIA_BACKWARD_ERROR * ((norm_ + sigma) * norm + probe_.norm())))
            return std::nullopt;
        Count c{(d.array() < 0.0).count(), std::max(10.0 * residual / norm, least_error(sigma))};
        // sigma > 0 lies above the 0 of the ones vector: a count of none lost that eigenvalue's sign.
        if (c.below == 0) return std::nullopt;
        return c;
    }

    // One halving of the bracket between its lower end and the least of its upper end and `upper`:
    // false where it holds no further digits, or where too many counts in a row, in a bracket within
    // a factor of two of its lower end, could not be trusted. A count that cannot be trusted moves the
    // upper end down where `upper` bounds lambda_2 (`bounded`): it comes where sigma lies far above
    // lambda_2. Far above a lower end (one kept from a count below the run's estimate), such counts
    // are expected, and not held against the bisection.
    bool bisect(double upper, bool bounded = true) {
        const double hi = std::min(hi_, upper);
        const double mid = 0.5 * (lo_ + hi);
        if (!(mid > lo_ && mid < hi)) return false;
        const std::optional<Count> c = count(mid);
        if (!c) {
            if (found_ && hi <= 2.0 * lo_ && ++untrusted_ > MAX_UNTRUSTED_COUNTS) return false;
            if (bounded) hi_ = mid;
            return true;
        }
        untrusted_ = 0;
        rounding_ = std::max(rounding_, c->error);
        if (c->below == 1) {
            lo_ = mid;
            keep_counted();
            found_ = true;
        } else {
            hi_ = mid;
        }
        return true;
    }

    const SparseMatrix& laplacian_;
    detail::FiedlerLimits& limits_;
    const Meter& meter_;
    double norm_;                          // a bound on the largest eigenvalue of L: twice the largest degree + 1
    double factorisation_;                 // seconds of a factorisation of the pattern
    Ldlt::OrderedMatrix ordered_;          // L, ordered as the factor is
    Eigen::VectorXd probe_;                // the check's right-hand side
    const Ldlt& ordering_;                 // the ordering every factor is made on
    // At the bracket's lower end (where analysed_[0]: measure lets it go), and the one counted last.
    std::unique_ptr<Ldlt> factors_[2];
    bool analysed_[2] = {false, false};    // where not, the factor holds no memory
    // The bracket: lambda_2 >= lo_ (once found_) and < hi_, to within rounding_, the largest error of
    // the counts that made it.
    double lo_ = 0.0;
    double hi_ = std::numeric_limits<double>::infinity();
    double rounding_ = 0.0;
    bool found_ = false;
    int untrusted_ = 0;
    double count_seconds_ = -1.0;          // the last finished count's time; negative before the first
    int attempts_ = 0;                     // counts measure made to time one
    double estimate_ = std::numeric_limits<double>::infinity();  // the run's estimate of lambda_2
};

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
// race (an iteration ends each of its own too). Where lambda_2 can also be isolated by `inertia`, once
// one of its counts has priced the isolation, no solve begins where the run has gone on past that
// price since it last decided, by its rate, to go on: the rate was wrong.
template <class Solver>
class GroundedLaplacianSolve {
public:
    using Scalar = double;

    GroundedLaplacianSolve(const Solver& grounded, detail::FiedlerLimits& limits, const Meter& meter,
                           const Inertia* inertia = nullptr)
        : solver_(grounded), n_(grounded.rows()), limits_(limits), meter_(meter), inertia_(inertia),
          first_solve_(limits.solves), began_(inertia ? meter.clock() : 0.0), decided_(began_) {}

    // Seconds a step of this run takes on average, by the method's clock reading `now` (its solve, and
    // the eigen-solver's work on its basis).
    double per_step(double now) const { return (now - began_) / solves(); }
    // Seconds spent apart from the run (the isolation's count) are not its own.
    void set_aside(double seconds) { began_ += seconds; }
    // The run decided, at the method's clock reading `now`, to go on.
    void decided(double now) { decided_ = now; }
    // Only shift 0 is meaningful here (the grounding is exact there alone), and the factorisation
    // is made for it.
    void set_shift(double) {}
    Eigen::Index rows() const { return n_; }
    Eigen::Index cols() const { return n_; }

    void perform_op(const double* x_in, double* y_out) const {
        if (inertia_ && inertia_->timed()) {
            const double now = meter_.clock();
            if (now - decided_ > inertia_->price(per_step(now))) throw TimeUp();
        }
        Eigen::Map<const Eigen::VectorXd> x(x_in, n_);
        Eigen::Map<Eigen::VectorXd> y(y_out, n_);
        const Eigen::VectorXd b = x.array() - x.mean();
        y = solver_.solve(b);
        meter_.charge();
        // A solve that fell short ends the run at once, rather than after every restart.
        if (solver_.info() != Eigen::Success || ++limits_.solves == limits_.failing_solve)
            throw std::runtime_error("algebraic_connectivity: a solve fell short of its tolerance");
        y.array() -= y.mean();
    }

private:
    double solves() const { return static_cast<double>(std::max<std::uint32_t>(limits_.solves - first_solve_, 1)); }

    const Solver& solver_;
    Eigen::Index n_;
    detail::FiedlerLimits& limits_;
    const Meter& meter_;
    const Inertia* inertia_;
    std::uint32_t first_solve_;
    double began_;
    double decided_;
};

// Spectra's shift-invert run, which also tells where its leading Ritz pair stands when a compute ends
// without it: the pair's residual relative to its value, as the solver's own test measures it, and
// lambda_2's estimate, 1 / the Ritz value (which lies below the pseudo-inverse's top eigenvalue, 1 /
// lambda_2, but for the solves' rounding).
template <class Op>
class ShiftInvertRun : public Spectra::SymEigsShiftSolver<Op> {
public:
    using Spectra::SymEigsShiftSolver<Op>::SymEigsShiftSolver;
    struct Top {
        double residual = std::numeric_limits<double>::infinity();
        double estimate = std::numeric_limits<double>::infinity();
    };
    Top top() const {
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> h(this->m_fac.matrix_H());
        const Eigen::Index top = h.eigenvalues().size() - 1;
        if (h.info() != Eigen::Success || top < 0) return {};
        const double value = std::abs(h.eigenvalues()[top]);
        if (!(value > 0.0)) return {};
        return {std::abs(h.eigenvectors()(top, top)) * this->m_fac.f_norm() / value, 1.0 / value};
    }
};

// lambda_2 of a connected graph's Laplacian (n > 2) from the prepared grounded Laplacian, in a Krylov
// space of `krylov_space` vectors restarted at most `restarts` times, read from the Ritz vector. Where
// lambda_2 can also be isolated by `inertia`, the run takes no longer than the isolation would, and
// goes in rounds of MEASURED_RESTARTS restarts that measure its own rate, the decay of its residual
// per solve, and the time a step takes; after a round that leaves it needing longer than the
// isolation could take at least, the isolation times one of its own counts. Once they say the steps
// still needed take longer than the isolation, the run stops there, and the isolation goes on from the
// bracket that count left. Nothing when a solve or the eigen-solver fails; `stalled` tells a run that only used up
// its restarts or its time, or gave up on its rate, every solve exact, from one that failed.
template <class Solver>
std::optional<FiedlerEstimate> shift_invert_run(const Solver& grounded, const SparseMatrix& laplacian,
                                                detail::FiedlerLimits& limits, const Meter& meter,
                                                Eigen::Index krylov_space, Eigen::Index restarts, bool& stalled,
                                                Inertia* inertia = nullptr) {
    stalled = false;
    return unless_thrown([&]() -> std::optional<FiedlerEstimate> {
        staged_failure(limits);
        GroundedLaplacianSolve<Solver> op(grounded, limits, meter, inertia);
        const Eigen::Index n = grounded.rows();
        ShiftInvertRun<GroundedLaplacianSolve<Solver>> solver(op, 1, std::min(n, krylov_space), 0.0);
        solver.init();
        const std::uint32_t first_solve = limits.solves;
        try {
            if (!inertia) {
                solver.compute(Spectra::SortRule::LargestAlge, restarts, RITZ_TOLERANCE, Spectra::SortRule::LargestAlge);
            } else {
                // Each round after the first starts afresh from the vector the last one ended on.
                double residual = 1.0;  // of a random start, against its own size
                std::uint32_t solves = 0;
                for (Eigen::Index made = 0; made < restarts; made += MEASURED_RESTARTS) {
                    solver.compute(Spectra::SortRule::LargestAlge, MEASURED_RESTARTS, RITZ_TOLERANCE,
                                   Spectra::SortRule::LargestAlge);
                    if (solver.info() != Spectra::CompInfo::NotConverging) break;
                    const auto [now, estimate] = solver.top();
                    const std::uint32_t made_solves = limits.solves - first_solve;
                    const double decay = std::log(residual / now) / static_cast<double>(made_solves - solves);
                    const double needed = std::log(now / RITZ_TOLERANCE) / decay;
                    const double measuring = meter.clock();
                    const double per_step = op.per_step(measuring);
                    const double run_left = decay > 0.0 ? needed * per_step : std::numeric_limits<double>::infinity();
                    inertia->measure(limits.staged_estimate > 0.0 ? limits.staged_estimate : estimate, run_left);
                    const double measured = meter.clock();
                    op.set_aside(measured - measuring);
                    op.decided(measured);
                    if (!(run_left <= inertia->price(per_step))) {
                        stalled = true;
                        return std::nullopt;
                    }
                    residual = now;
                    solves = made_solves;
                }
            }
        } catch (const TimeUp&) {
            stalled = true;
            return std::nullopt;
        }
        if (solver.info() != Spectra::CompInfo::Successful) {
            stalled = solver.info() == Spectra::CompInfo::NotConverging;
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
        std::optional<FiedlerEstimate> direct = rayleigh_estimate(laplacian, ritz, bound);
        std::optional<FiedlerEstimate> stepped = rayleigh_estimate(laplacian, std::move(next), bound);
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
                                                       detail::FiedlerLimits& limits, const Meter& meter,
                                                       Eigen::Index short_restarts) {
    bool stalled = false;
    if (short_restarts > 0) {
        if (std::optional<FiedlerEstimate> e =
                shift_invert_run(grounded, laplacian, limits, meter, SHORT_KRYLOV_SPACE, short_restarts, stalled))
            return e;
        if (!stalled) return std::nullopt;
        limits.hand_on_solves = limits.solves;
    }
    return shift_invert_run(grounded, laplacian, limits, meter, KRYLOV_SPACE, RESTARTS, stalled);
}

// sigma I - L on the complement of the ones vector, where its largest eigenvalue is sigma - lambda_2.
// With the ones vector (eigenvalue sigma) left in, the run must converge on two values, and on a
// complete graph, where sigma I - L is the all-ones matrix, it builds its Krylov basis from
// rounding noise and reports values of any size. Each product ends a step of the race.
class ProjectedShiftedLaplacian {
public:
    using Scalar = double;

    ProjectedShiftedLaplacian(const SparseMatrix& laplacian, double sigma, const Meter& meter)
        : laplacian_(as_rows(laplacian)), sigma_(sigma), meter_(meter) {}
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
        meter_.charge();
    }

private:
    SymmetricRows laplacian_;
    double sigma_;
    const Meter& meter_;
    mutable Eigen::VectorXd centred_;
};

// lambda_2 by a restart-bounded Lanczos run on sigma I - L, where the smallest Laplacian eigenvalues
// become the largest; nothing when the run does not converge, reports a value that cannot be the one
// sought, or leaves a residual too large against lambda_2. The value is the Rayleigh quotient of the
// Ritz vector on L itself.
std::optional<FiedlerEstimate> fiedler_by_shifted_lanczos(const SparseMatrix& laplacian, detail::FiedlerLimits& limits,
                                                          const Meter& meter) {
    const double sigma = largest_degree_plus_one(laplacian);
    ProjectedShiftedLaplacian op(laplacian, sigma, meter);

    int restarts_made = 0;  // by the last run, before it converged or gave up
    auto run = [&](double tolerance, int restarts) {
        ++limits.lanczos_runs;
        return unless_thrown([&]() -> std::optional<FiedlerEstimate> {
            staged_failure(limits);
            Spectra::SymEigsSolver<ProjectedShiftedLaplacian> solver(op, 1, std::min<Eigen::Index>(laplacian.rows(), LANCZOS_SPACE));
            solver.init();
            solver.compute(Spectra::SortRule::LargestAlge, restarts, tolerance, Spectra::SortRule::LargestAlge);
            limits.lanczos_iterations += static_cast<std::uint32_t>(solver.num_iterations());
            restarts_made = static_cast<int>(solver.num_iterations()) - 1;
            if (solver.info() != Spectra::CompInfo::Successful) return std::nullopt;
            // sigma - mu lies in (0, sigma]: lambda_2 is positive and at most the smallest degree + 1.
            const double mu = solver.eigenvalues()[0];
            if (!(mu >= -1e-8 * sigma && mu < sigma)) return std::nullopt;
            return rayleigh_estimate(laplacian, solver.eigenvectors().col(0), sigma);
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
    // twice the prediction.
    if (estimate && !precise(*estimate)) {
        const double tolerance =
            std::max(0.1 * PRECISE_RESIDUAL * estimate->value / sigma, limits.lanczos_tolerance_floor);
        const double predicted = static_cast<double>(restarts_made + 1) * std::log(tolerance) / std::log(RITZ_TOLERANCE);
        if (tolerance * sigma <= PRECISE_RESIDUAL * estimate->value && predicted <= LANCZOS_RESTARTS) {
            const int restarts = static_cast<int>(std::min<double>(2.0 * std::ceil(predicted), LANCZOS_RESTARTS));
            std::optional<FiedlerEstimate> refined = run(tolerance, restarts);
            if (refined && refined->residual < estimate->residual) estimate = std::move(refined);
        }
    }
    if (estimate && !precise(*estimate)) return std::nullopt;
    return estimate;
}

// lambda_2 by the exact factor of the ordering `ordering` holds, which a count found the index can
// hold. Shift-invert at 0 goes first, for no longer than isolating lambda_2 by inertia would take, as
// one of its counts, timed after a round that leaves the run needing longer than the isolation could
// take at least, prices it: where the run's rate says it needs longer, lambda_2 has neighbours too
// close for its Krylov space to part in that time, and the isolation is the cheaper. An answer of the
// run is then proved by one more factorisation just below it, where the rounding of that factor is
// smaller than the margin (lambda_2 not tiny against the largest degree); where it finds lambda_2
// lower still (the run converged on a neighbour), the isolation goes on below it.
std::optional<FiedlerEstimate> fiedler_by_factor(const Ldlt& ordering, const SparseMatrix& grounded, const SparseMatrix& laplacian,
                                                 detail::FiedlerLimits& limits, const Meter& meter) {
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

    Inertia inertia(ordering, laplacian, limits, meter, factorisation);
    bool stalled = false;
    std::optional<FiedlerEstimate> e =
        shift_invert_run(*ldlt, laplacian, limits, meter, KRYLOV_SPACE, RESTARTS, stalled, &inertia);
    double upper = largest_degree_plus_one(laplacian);
    if (e && limits.staged_inflation > 0.0) e->value *= 1.0 + limits.staged_inflation;
    if (e) {
        const double sigma = e->value * (1.0 - CERTIFY_MARGIN);
        // The count decides only where the rounding of its factor is smaller than the margin; where
        // even its least rounding is not (lambda_2 tiny against the largest degree), it is not made.
        if (inertia.least_error(sigma) >= e->value - sigma) return e;
        const std::optional<Inertia::Count> c = inertia.count(sigma);
        if (!c || c->error >= e->value - sigma) return e;
        if (c->below == 1) {
            limits.certified = true;
            return e;
        }
        upper = sigma + c->error;
    } else {
        // The bracket starts at the best quotient at hand, not far above lambda_2, where the factor
        // without pivoting may break down: two steps of inverse iteration from a random vector.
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
    ldlt.reset();
    e = inertia.isolate(upper);
    limits.isolated = e.has_value();
    return e;
}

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
                       const Meter& meter, bool diagonal_first)
        : grounded_(grounded), ordering_(ordering), probe_(random_signs(grounded.rows(), 1)) {
        const Eigen::Index n = grounded.rows();
        const SymmetricRows rows = as_rows(grounded);
        probe_.array() -= probe_.mean();

        const double incomplete_work = diagonal_first ? std::numeric_limits<double>::infinity() : make_incomplete(limits, meter, true);
        ++limits.preconditioners;
        jacobi_.setTolerance(SOLVE_TOLERANCE);
        jacobi_.compute(rows);
        jacobi_step_ = step_work(grounded);
        jacobi_.preconditioner().meter(&meter);
        incomplete_tried_ = !diagonal_first;
        if (diagonal_first) {
            jacobi_first_ = true;
            return;
        }
        if (std::isfinite(incomplete_work))
            jacobi_.setMaxIterations(static_cast<Eigen::Index>(std::max(1.0, std::floor(incomplete_work / jacobi_step_) - 1.0)));
        const Eigen::VectorXd x = jacobi_.solve(probe_);
        jacobi_first_ = jacobi_.info() == Eigen::Success && !limits.staged_failed_probes;
        limits.diagonal_first = jacobi_first_;
        jacobi_.setMaxIterations(2 * n);  // Eigen's default
    }

    std::optional<FiedlerEstimate> fiedler(const SparseMatrix& laplacian, detail::FiedlerLimits& limits,
                                           const Meter& meter) {
        std::optional<FiedlerEstimate> e;
        if (jacobi_first_) e = fiedler_by_shift_invert(jacobi_, laplacian, limits, meter, TRIAL_SHORT_RESTARTS);
        if (!e && !incomplete_tried_) {
            incomplete_tried_ = true;
            make_incomplete(limits, meter, false);
        }
        if (!e && incomplete_)
            e = fiedler_by_shift_invert(*incomplete_, laplacian, limits, meter, TRIAL_SHORT_RESTARTS);
        if (!e && !jacobi_first_) e = fiedler_by_shift_invert(jacobi_, laplacian, limits, meter, TRIAL_SHORT_RESTARTS);
        return e;
    }

private:
    // The incomplete factor, tried again with a larger shift where it breaks down, and with `probe` the
    // work of its probe solve (infinite where there is no factor, the probe fails or is not made).
    double make_incomplete(detail::FiedlerLimits& limits, const Meter& meter, bool probe) {
        const SymmetricRows rows = as_rows(grounded_);
        for (const double shift : {0.0, IC_RETRY_SHIFT}) {
            ++limits.preconditioners;
            incomplete_.emplace();
            incomplete_->setTolerance(SOLVE_TOLERANCE);
            if (shift > 0.0) incomplete_->preconditioner().setInitialShift(shift);
            incomplete_->preconditioner().use_ordering(ordering_);
            meter.charge();
            incomplete_->compute(rows);
            if (incomplete_->info() == Eigen::Success && !staged_breakdown(limits)) break;
            incomplete_.reset();
        }
        if (!incomplete_) return std::numeric_limits<double>::infinity();
        incomplete_step_ = step_work(grounded_, *incomplete_);
        incomplete_->preconditioner().meter(&meter);
        if (!probe) return std::numeric_limits<double>::infinity();
        const Eigen::VectorXd x = incomplete_->solve(probe_);  // an expression: evaluated only when assigned
        if (incomplete_->info() == Eigen::Success && !limits.staged_failed_probes)
            return solve_work(incomplete_->iterations(), incomplete_step_);
        return std::numeric_limits<double>::infinity();
    }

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

// The fill-reducing ordering of the grounded Laplacian in node order (carried to the rows in order
// of length), made once, by the first method that needs it: the exact factor and the incomplete one.
// A method that asks while another makes it hands its thread over until it is made.
class SharedOrdering {
public:
    SharedOrdering(SparseMatrix grounded, const Ldlt::Ordering& q)
        : grounded_(std::move(grounded)), q_(q) {}

    const Ldlt& get(const Meter& meter) {
        meter.charge();
        for (;;) {
            int expected = NONE;
            if (state_.compare_exchange_strong(expected, MAKING)) break;
            if (expected == MADE) return ldlt_;
            meter.park_until([this] { return state_.load() != MAKING; });
        }
        try {
            ldlt_.order(grounded_, q_);
        } catch (...) {
            state_ = NONE;  // the next to ask makes it again
            meter.wake();
            throw;
        }
        state_ = MADE;
        meter.wake();
        return ldlt_;
    }

private:
    enum : int { NONE, MAKING, MADE };
    SparseMatrix grounded_;
    const Ldlt::Ordering& q_;
    std::atomic<int> state_{NONE};
    Ldlt ldlt_;
};

// The multiply-adds of the incomplete factor of `grounded` in the ordering P (P A P^T the ordered
// matrix), counted as the exact factor's are: the sum of the squared column counts of the ordered
// lower triangle, whose entries it keeps.
double incomplete_flops(const SparseMatrix& grounded, const Ldlt::Ordering& ordering) {
    const int* position = ordering.indices().data();
    double squares = 0.0;
    for (int j = 0; j < grounded.outerSize(); ++j) {
        double column = 1.0;
        for (SparseMatrix::InnerIterator it(grounded, j); it; ++it) column += position[it.row()] > position[j];
        squares += column * column;
    }
    return squares;
}

// Threads the race may run on at once: one inside a parallel region that can start no team of its
// own, else the cap of the library's parallel regions.
int race_threads(const detail::FiedlerLimits& limits) {
    if (limits.threads > 0) return limits.threads;
    if (omp_get_active_level() >= omp_get_max_active_levels()) return 1;
    return max_team_threads();
}

// Adds what a method counted to the caller's record.
void add_counts(detail::FiedlerLimits& into, const detail::FiedlerLimits& from) {
    into.factorisations += from.factorisations;
    into.inertia_factorisations += from.inertia_factorisations;
    into.runs += from.runs;
    into.lanczos_runs += from.lanczos_runs;
    into.lanczos_iterations += from.lanczos_iterations;
    into.preconditioners += from.preconditioners;
    into.diagonal_first = into.diagonal_first || from.diagonal_first;
    into.solves += from.solves;
    into.hand_on_solves += from.hand_on_solves;
}

struct Method {
    detail::FiedlerMethod method;
    std::function<std::optional<FiedlerEstimate>(detail::FiedlerLimits&, const Meter&)> run;
};

// Runs the methods against each other, each on a thread of its own (the first on the caller's), with
// a record of its own whose staged failures count its own runs and solves; their counts are added to
// `limits`. The winner's estimate, or nothing where every method failed. A method whose thread cannot
// be started runs on the caller's.
std::optional<FiedlerEstimate> race(const std::vector<Method>& methods, detail::FiedlerLimits& limits) {
    if (methods.empty()) return std::nullopt;
    // In turn, each method runs to its end before the next begins.
    Race race(methods.size(), limits.in_turn ? 1 : race_threads(limits),
              limits.in_turn ? std::numeric_limits<double>::infinity() : TURN);
    // Each method's record: the caller's settings and staged failures, its own counts.
    detail::FiedlerLimits staged = limits;
    staged.factorisations = staged.inertia_factorisations = staged.runs = staged.lanczos_runs = 0;
    staged.lanczos_iterations = staged.preconditioners = staged.solves = staged.hand_on_solves = 0;
    staged.diagonal_first = staged.isolated = staged.certified = staged.priced_by_count = false;
    std::vector<detail::FiedlerLimits> records(methods.size(), staged);
    auto run = [&](std::size_t m) {
        try {
            const Meter meter(race, m);
            race.start(m);
            if (std::optional<FiedlerEstimate> e = methods[m].run(records[m], meter)) race.answer(m, std::move(*e));
        } catch (const Overtaken&) {
        } catch (const std::bad_alloc&) {
            race.fail(std::current_exception());
        } catch (...) {
            // Any other failure leaves this method without an answer, as a failed run does.
        }
        race.finish(m);
    };
    // A method whose thread cannot be started (for want of threads or of memory) runs on the caller's,
    // after the first method, the later ones first: the exact factor's cost is bounded by its count,
    // the iterations' is not.
    std::vector<std::thread> threads;
    std::vector<std::size_t> on_caller;
    threads.reserve(methods.size());  // no allocation once a thread runs
    on_caller.reserve(methods.size());
    for (std::size_t m = 1; m < methods.size(); ++m) {
        bool started = false;
        try {
            if ((limits.staged_thread_failures >> (m - 1)) & 1u)
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            threads.emplace_back(run, m);
            started = true;
        } catch (...) {
        }
        if (started) {
            race.release(m);
        } else {
            on_caller.push_back(m);
        }
    }
    run(0);
    for (auto m = on_caller.rbegin(); m != on_caller.rend(); ++m) {
        race.release(*m);
        run(*m);
    }
    for (std::thread& t : threads) t.join();
    for (const detail::FiedlerLimits& r : records) add_counts(limits, r);
    if (race.error()) std::rethrow_exception(race.error());
    const std::optional<std::size_t> winner = race.winner();
    if (!winner) return std::nullopt;
    limits.method = methods[*winner].method;
    limits.isolated = records[*winner].isolated;
    limits.certified = records[*winner].certified;
    limits.priced_by_count = records[*winner].priced_by_count;
    return std::move(race.estimate());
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

    // Node 0 is grounded. Every method works on the rows in order of length; the factor's ordering is
    // made in node order, by the first method that needs it.
    SparseMatrix grounded = laplacian;
    grounded.coeffRef(0, 0) += 1.0;
    const Ldlt::Ordering q = by_degree(laplacian);
    SharedOrdering ordering(std::move(grounded), q);
    laplacian = reordered(laplacian, q);
    grounded = laplacian;
    grounded.coeffRef(q.indices()[0], q.indices()[0]) += 1.0;
    // The factor's memory stays linear in the input: at most factor_entries_per_input entries for each
    // node and each edge (an entry of the Laplacian's lower triangle), saturating at what the index holds.
    const double input = static_cast<double>(laplacian.nonZeros() + n) / 2.0;
    const double per_input = static_cast<double>(std::max<std::int64_t>(limits.factor_entries_per_input, 0));
    const std::int64_t budget = per_input * input >= static_cast<double>(MAX_FACTOR_ENTRIES)
                                    ? MAX_FACTOR_ENTRIES
                                    : static_cast<std::int64_t>(per_input * input);
    const std::int64_t within_budget = budget - limits.staged_factor_entries;

    auto racing = [&](FiedlerMethod m) { return (limits.methods >> (static_cast<int>(m) - 1)) & 1u; };
    std::vector<Method> methods;
    // The factor's place in the race, after the others that race (past them where it does not race).
    const std::size_t factor_slot = static_cast<std::size_t>(racing(FiedlerMethod::lanczos) + racing(FiedlerMethod::iterations)) +
                                    (racing(FiedlerMethod::factor) ? 0 : 1);
    if (racing(FiedlerMethod::lanczos))
        methods.push_back({FiedlerMethod::lanczos, [&](FiedlerLimits& l, const Meter& meter) {
                               return fiedler_by_shifted_lanczos(laplacian, l, meter);
                           }});
    if (racing(FiedlerMethod::iterations))
        methods.push_back({FiedlerMethod::iterations, [&](FiedlerLimits& l, const Meter& meter) {
                               const Ldlt& ldlt = ordering.get(meter);
                               // Where the exact factor races and takes at most twice the multiply-adds
                               // of the incomplete one (little fill: cliques, trees, paths), its method
                               // makes its factor for at most about twice the incomplete one's cost and
                               // solves in one pass where these iterations would make several: the
                               // incomplete factor is made only where the diagonal fails. Its count
                               // stops early: a factor of at most 2 F multiply-adds (the sum of its
                               // squared column counts) has at most sqrt(2 F n) entries.
                               const bool exact = meter.alongside(factor_slot) && [&] {
                                   const double most = 2.0 * incomplete_flops(grounded, ldlt.ordering_permutation());
                                   const double entries = std::sqrt(most * static_cast<double>(grounded.rows()));
                                   const Ldlt::Count count = ldlt.count_factor(
                                       std::min<std::int64_t>(within_budget, static_cast<std::int64_t>(std::min(entries, 9e18))));
                                   meter.charge();
                                   return count.within && count.flops <= most;
                               }();
                               ConjugateGradients cg(grounded, ldlt.ordering_permutation(), l, meter, exact);
                               return cg.fiedler(laplacian, l, meter);
                           }});
    // The factor takes part where it fits the budget.
    if (racing(FiedlerMethod::factor))
        methods.push_back({FiedlerMethod::factor, [&](FiedlerLimits& l, const Meter& meter) -> std::optional<FiedlerEstimate> {
                               const Ldlt& ldlt = ordering.get(meter);
                               const double before = meter.clock();
                               const Ldlt::Count count = ldlt.count_factor(within_budget);
                               const double walk = meter.clock() - before;
                               meter.charge();
                               if (!count.within) return std::nullopt;
                               // The factorisation walks the same elimination tree for each row as the count
                               // did, then makes its multiply-adds, about half the sum of its squared column
                               // counts, each of the kind of a product's.
                               meter.wait_for_others(walk + 0.5 * count.flops * multiply_add_seconds(laplacian, meter));
                               return fiedler_by_factor(ldlt, grounded, laplacian, l, meter);
                           }});
    if (std::optional<FiedlerEstimate> e = race(methods, limits)) return e->value;

    // Every method that raced has failed. The factor past the budget, where the index can hold it, is
    // slow but exact (past the index, its entries alone would take 25 GB).
    if (racing(FiedlerMethod::factor)) {
        // One count tells both whether the factor was past the budget and whether the index holds it.
        const Ldlt& ldlt = ordering.get(Meter{});
        const Ldlt::Count whole = ldlt.count_factor(MAX_FACTOR_ENTRIES - limits.staged_factor_entries);
        if (whole.within && whole.entries > within_budget) {
            const std::vector<Method> alone{{FiedlerMethod::factor_past_budget, [&](FiedlerLimits& l, const Meter& meter) {
                                                 return fiedler_by_factor(ldlt, grounded, laplacian, l, meter);
                                             }}};
            if (std::optional<FiedlerEstimate> e = race(alone, limits)) return e->value;
        }
    }
    throw std::runtime_error("algebraic_connectivity: no method converged on this connected graph of " +
                             std::to_string(n) + " nodes");
}

}  // namespace detail

double algebraic_connectivity(const ArrayGraph& graph) {
    detail::FiedlerLimits limits;
    return detail::algebraic_connectivity(graph, limits);
}

}  // namespace tarvik
