#include "metrics/fiedler/lanczos.hpp"

#include <Spectra/SymEigsSolver.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <utility>

#include "metrics/fiedler/measured_run.hpp"

namespace tarvik::fiedler {

namespace {

// Restarts granted to the Lanczos run on sigma I - L. Random graphs converge within a few dozen where
// they converge at all; where they do not, shift-invert answers.
constexpr int LANCZOS_RESTARTS = 100;
// Krylov space of a Lanczos run on sigma I - L.
constexpr Eigen::Index LANCZOS_SPACE = 20;

// sigma I - L on the complement of the ones vector, where its largest eigenvalue is sigma - lambda_2.
// With the ones vector (eigenvalue sigma) left in, the run must converge on two values, and on a
// complete graph, where sigma I - L is the all-ones matrix, it builds its Krylov basis from
// rounding noise and reports values of any size. Each product ends a step of the schedule.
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
        ++products_;
        meter_.charge();
    }
    // Products made so far.
    std::uint32_t products() const { return products_; }

private:
    SymmetricRows laplacian_;
    double sigma_;
    const Meter& meter_;
    mutable Eigen::VectorXd centred_;
    mutable std::uint32_t products_ = 0;
};

using LanczosRun = MeasuredRun<Spectra::SymEigsSolver<ProjectedShiftedLaplacian>>;

}  // namespace

LanczosProbe lanczos_probe(const SparseMatrix& laplacian, detail::FiedlerLimits& limits) {
    LanczosProbe probe;
    const double sigma = largest_degree_plus_one(laplacian);
    const Meter alone;
    ProjectedShiftedLaplacian op(laplacian, sigma, alone);
    ++limits.lanczos_runs;
    auto run = [&]() -> std::optional<FiedlerEstimate> {
        Spectra::SymEigsSolver<ProjectedShiftedLaplacian> solver(op, 1, std::min<Eigen::Index>(laplacian.rows(), LANCZOS_SPACE));
        solver.init();
        // Two: the solver tests before each restart, and reports what the last test found.
        solver.compute(Spectra::SortRule::LargestAlge, 2, RITZ_TOLERANCE, Spectra::SortRule::LargestAlge);
        limits.lanczos_iterations += static_cast<std::uint32_t>(solver.num_iterations());
        if (solver.info() != Spectra::CompInfo::Successful) return std::nullopt;
        const double mu = solver.eigenvalues()[0];
        if (!(mu >= -1e-8 * sigma && mu < sigma)) return std::nullopt;
        std::optional<FiedlerEstimate> e = rayleigh_estimate(laplacian, solver.eigenvectors().col(0), sigma);
        if (e && precise(*e)) return e;
        return std::nullopt;
    };
    try {
        probe.answer = unless_thrown(run);
    } catch (const std::bad_alloc&) {
        probe.answer.reset();
    }
    return probe;
}

double lanczos_basis_work(Eigen::Index n) {
    constexpr double passes = 3.0 * (3.0 * LANCZOS_SPACE / 4.0) + 10.0;
    return passes * static_cast<double>(n);
}

std::optional<FiedlerEstimate> fiedler_by_shifted_lanczos(const SparseMatrix& laplacian, detail::FiedlerLimits& limits,
                                                          const Meter& meter, StartVector* start) {
    const double sigma = largest_degree_plus_one(laplacian);
    ProjectedShiftedLaplacian op(laplacian, sigma, meter);

    int restarts_made = 0;  // by the last run, before it converged or gave up
    // The first run's leading Ritz vector after its last round, its residual and what its Ritz values
    // then told of lambda_4 / lambda_2.
    Eigen::VectorXd last;
    double last_residual = 1.0, last_spread = 0.0;
    // Reads the estimate of a run that ended, where it converged.
    auto estimate_of = [&](const LanczosRun& solver) -> std::optional<FiedlerEstimate> {
        if (solver.info() != Spectra::CompInfo::Successful) return std::nullopt;
        // sigma - mu lies in (0, sigma]: lambda_2 is positive and at most the smallest degree + 1.
        const double mu = solver.eigenvalues()[0];
        if (!(mu >= -1e-8 * sigma && mu < sigma)) return std::nullopt;
        return rayleigh_estimate(laplacian, solver.eigenvectors().col(0), sigma);
    };
    const Eigen::Index space = std::min<Eigen::Index>(laplacian.rows(), LANCZOS_SPACE);
    // The first run measures its rate (see RoundRate) in rounds, each after the first started afresh
    // from the start the last one filtered: two of MEASURED_RESTARTS restarts, then twice the restarts
    // made so far, until a rate it reads says the restarts left reach the tolerance. It tells the
    // schedule the time that rate projects and goes on to its cap in one round, at the tolerance the
    // value needs (last_round): a fresh start costs a space of products, and near the answer it
    // rebuilds the space less exactly than the restarts kept it. Where two rates read in a row say its
    // cap falls short and another method may still answer, it gives up, for the others: a run's first
    // rates are slower than its last, so one rate alone does not tell (on a small world of 30,000 nodes
    // the second round's rate put it past its cap, and the third within), and two may not either (a
    // preferential-attachment graph of 1,000 nodes converged after 70 restarts), so alone it runs on to
    // its cap.
    // A rate is read only in a round whose top Ritz pair's residual, within which an eigenvalue lies,
    // is below sigma less the top Ritz value, the run's bound on lambda_2 from above: before, the
    // interval reaches sigma, where the values at the bottom of the spectrum lie together, and the
    // rate is the cluster's. Below a path of 300 nodes hung off a random graph of 20,000 (lambda_2
    // 2.8e-5) the bound after two rounds is 2e-3 and falls as fast as the residual; the second round's
    // rate says the cap suffices, the third's that it needs three times that, and the cap is spent for
    // nothing. A run with no such round once it has made EXPECTED_MARGIN times the products expected of
    // it (LANCZOS_EXPECTED_PRODUCTS: past the point where the others join it) passes the lead, where
    // another method may still answer, and follows at its share, in rounds as before, for as long as
    // each brings its residual nearer its bound; the first that tells lambda_2's size tells the
    // schedule its finish, which takes the lead back where it is sooner than the new leader's, and it
    // goes on in one round. A 3-D grid of 36^3 nodes tells it in its third round, a 3-D torus of 20 x 20
    // x 200 in its fourth (it kept the lead; giving up at the third cost the iterations' 12 s for its
    // 1.5), one of 15 x 15 x 300 in its fifth, behind the iterations. Alone, it runs on to its cap in
    // rounds. A round after a fresh start may lose what an earlier one had, and the run then only waits
    // for its next rate.
    auto first_run = [&]() {
        ++limits.lanczos_runs;
        return unless_thrown([&]() -> std::optional<FiedlerEstimate> {
            staged_failure(limits);
            LanczosRun solver(op, 1, space);
            solver.init();
            RoundRate rate;
            const std::uint32_t first_product = op.products();
            Eigen::Index round = MEASURED_RESTARTS;
            int rounds = 0;
            bool short_before = false;  // the last rate read put the run past its cap
            bool resolved_once = false;
            bool passed = false;  // it passed the lead, not knowing lambda_2's size
            double tolerance = RITZ_TOLERANCE;
            double last_reach = std::numeric_limits<double>::infinity();
            bool converged = false;  // in a last round at the tighter tolerance, to RITZ_TOLERANCE
            // The last round, to its end, once the run can tell lambda_2's size (a residual below its
            // bound): at the tolerance the value needs, where that is tighter (see the tighter run
            // below), so that no second run is made for it.
            auto last_round = [&](const LanczosRun::Top& top) {
                round = LANCZOS_RESTARTS;
                const double lower = (sigma - top.value) - top.residual * top.value;
                const double needed = 0.1 * PRECISE_RESIDUAL * lower / sigma;
                if (needed >= limits.lanczos_tolerance_floor) tolerance = std::min(RITZ_TOLERANCE, needed);
            };
            for (Eigen::Index made = 0; made < LANCZOS_RESTARTS;) {
                std::uint32_t again = 0;
                if (made > 0) {
                    solver.start_afresh();
                    again = static_cast<std::uint32_t>(space);
                }
                round = std::min(round, LANCZOS_RESTARTS - made);
                made += round;
                solver.compute(Spectra::SortRule::LargestAlge, round, tolerance, Spectra::SortRule::LargestAlge);
                ++rounds;
                limits.lanczos_iterations += static_cast<std::uint32_t>(solver.num_iterations());
                restarts_made += static_cast<int>(solver.num_iterations());
                if (solver.info() != Spectra::CompInfo::NotConverging) break;
                const std::uint32_t products = op.products() - first_product;
                const LanczosRun::Top top = solver.top();
                // A last round at the tighter tolerance that reached its cap past RITZ_TOLERANCE counts
                // as a run converged to that: the tighter run may follow.
                if (tolerance < RITZ_TOLERANCE && top.residual <= RITZ_TOLERANCE) {
                    converged = true;
                    break;
                }
                last = solver.top_vector();
                last_residual = top.residual;
                // sigma less the third Ritz value bounds lambda_4 from above, as sigma less the top one
                // bounds lambda_2.
                last_spread = (sigma - solver.ritz_value(2)) / (sigma - top.value);
                if (start) start->offer(last, last_residual, last_spread);
                rate.after_round(top.residual, products, again, solver.parted(0.0));
                round = std::max(MEASURED_RESTARTS, made);
                const bool resolved = top.value > 0.0 && top.residual * top.value < sigma - top.value;
                resolved_once = resolved_once || resolved;
                // How far its residual reaches past its bound on lambda_2: below 1 the run tells
                // lambda_2's size.
                const double reach = top.value > 0.0 ? top.residual * top.value / (sigma - top.value)
                                                      : std::numeric_limits<double>::infinity();
                const double reach_before = last_reach;
                last_reach = reach;
                if (!resolved) {
                    if (passed && !(reach < reach_before) && meter.others_active()) return std::nullopt;
                    if (!resolved_once && !passed &&
                        static_cast<double>(products) >= EXPECTED_MARGIN * LANCZOS_EXPECTED_PRODUCTS &&
                        meter.others_active()) {
                        // It cannot tell it will answer: the lead passes, and it follows at its share.
                        // Behind the new leader it projects what its rate, read before it could tell
                        // lambda_2's size, says it needs: it takes the lead back where that leader
                        // projects twice as long, or has run, without projecting, past it (a 3-D
                        // torus of 15 x 15 x 300, whose iterations would take 12 s: 4.5 s -> 3.0 s on
                        // one thread). Before that rate tells, it may be far off; behind a leader
                        // that answers soon it changes nothing.
                        meter.project(std::numeric_limits<double>::infinity());
                        passed = true;
                        const double guess = rate.needed() * meter.clock() / static_cast<double>(products);
                        if (std::isfinite(guess)) meter.project(guess);
                    }
                    continue;
                }
                const double seconds_left = rate.needed() * meter.clock() / static_cast<double>(products);
                if (!rate.read()) {
                    // Behind another, a run that passed the lead tells its finish as soon as it can tell
                    // lambda_2's size, by a rate slower than it will have once its top pair has parted
                    // (it takes the lead back where even that is far sooner), and goes on in one round:
                    // a fresh start near the answer loses digits (a 3-D torus of 15 x 15 x 300 went
                    // from a residual of 5e-10 to one of 1e-6), and the round after it no longer tells.
                    if (passed) {
                        meter.project(seconds_left);
                        last_round(top);
                    }
                    continue;
                }
                meter.project(seconds_left);
                // A restart makes half a space of products.
                const double left = static_cast<double>(LANCZOS_RESTARTS - made) * static_cast<double>(space) / 2.0;
                const bool short_now = !(rate.needed() <= left);
                if (short_now && short_before && meter.others_active()) return std::nullopt;
                short_before = short_now;
                if (!short_now) last_round(top);
            }
            restarts_made -= rounds;
            if (converged) {
                const double mu = solver.ritz_value(0);
                if (!(mu >= -1e-8 * sigma && mu < sigma)) return std::nullopt;
                return rayleigh_estimate(laplacian, solver.top_vector(), sigma);
            }
            return estimate_of(solver);
        });
    };
    auto run = [&](double tolerance, int restarts) {
        ++limits.lanczos_runs;
        return unless_thrown([&]() -> std::optional<FiedlerEstimate> {
            staged_failure(limits);
            LanczosRun solver(op, 1, space);
            solver.init();
            solver.compute(Spectra::SortRule::LargestAlge, restarts, tolerance, Spectra::SortRule::LargestAlge);
            limits.lanczos_iterations += static_cast<std::uint32_t>(solver.num_iterations());
            restarts_made = static_cast<int>(solver.num_iterations()) - 1;
            return estimate_of(solver);
        });
    };
    std::optional<FiedlerEstimate> estimate = first_run();
    // A first run that ends without an answer leaves its vector as the last: a shift-invert run under
    // way from one far worse begins again from it.
    if (start && !estimate && last.size() == laplacian.rows()) start->offer(last, last_residual, last_spread, true);
    // The run stops at a residual small against sigma, which on a graph with a hub and a weak cut is
    // large against lambda_2. It runs again to the residual that is needed: its products are exact,
    // so it gets there where the inexact solves of shift-invert may stop short. It starts afresh, from
    // the first run's start (from the Ritz vector already found, the next basis vectors would be
    // rounding noise), in one round. A run stops once its residual is below its
    // tolerance times sigma - lambda_2 < sigma, and the Rayleigh quotient's is no larger. Where even the
    // floor's tolerance cannot promise the residual needed (lambda_2 / sigma under floor /
    // PRECISE_RESIDUAL), the run is not made. Its restarts are predicted from the first run's, which
    // took restarts_made + 1 tests (its rounds' fresh starts aside) to gain ten digits: at the same rate, the tighter tolerance takes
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

double lanczos_cap_work(const SparseMatrix& laplacian) {
    const double space = static_cast<double>(LANCZOS_SPACE);
    const double step = static_cast<double>(laplacian.nonZeros()) + lanczos_basis_work(laplacian.rows());
    return (space + LANCZOS_RESTARTS * space / 2.0) * step;
}

}  // namespace tarvik::fiedler
