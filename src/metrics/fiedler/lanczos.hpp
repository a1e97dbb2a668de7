#pragma once
// lambda_2 by a Lanczos run on sigma I - L, the method that needs no solves.
#include <limits>
#include <optional>

#include "metrics/fiedler.hpp"
#include "metrics/fiedler/common.hpp"
#include "metrics/fiedler/scheduler.hpp"
#include "metrics/graph_matrices.hpp"

namespace tarvik::fiedler {

// lambda_2 by a restart-bounded Lanczos run on sigma I - L, where the smallest Laplacian eigenvalues
// become the largest; nothing when the run does not converge, reports a value that cannot be the one
// sought, or leaves a residual too large against lambda_2. The value is the Rayleigh quotient of the
// Ritz vector on L itself.
// After each round of its first run it leaves its leading Ritz vector in `start`, where given.
std::optional<FiedlerEstimate> fiedler_by_shifted_lanczos(const SparseMatrix& laplacian, detail::FiedlerLimits& limits,
                                                          const Meter& meter, StartVector* start = nullptr);

// A short Lanczos run made before the methods start: its first space and one restart, both tested, and
// its answer where it converged to the residual every answer needs. Where it fails, or cannot get its
// memory, it has no answer, and the methods go on as if it had not been made.
inline constexpr int LANCZOS_PROBE_PRODUCTS = 40;  // about: a space of 20, and half a space each of two restarts
struct LanczosProbe {
    std::optional<FiedlerEstimate> answer;
};
LanczosProbe lanczos_probe(const SparseMatrix& laplacian, detail::FiedlerLimits& limits);

// Multiply-adds of one step of a restarted Lanczos run in a space of 20 (the Lanczos run's and
// shift-invert's) besides the operator: the eigen-solver checks the new vector against the basis,
// corrects it and checks again (three passes over a basis that grows from the half a restart keeps to
// the whole, three quarters of it on average), and makes ten passes over single vectors (scaling, the
// three-term recurrence, norms, and the operator's centring).
double lanczos_basis_work(Eigen::Index n);

// Multiply-adds of the Lanczos run on `laplacian` at its cap: a first space, then half a space a
// restart up to its cap, each step a product with the Laplacian and the work on the basis.
double lanczos_cap_work(const SparseMatrix& laplacian);

// The products a Lanczos run leading the schedule is expected to make before it first reads its rate:
// two rounds, each a space of products and MEASURED_RESTARTS restarts of half a space. The schedule
// prices its expectation by them, and the run passes the lead where it has made EXPECTED_MARGIN times
// as many and still cannot tell lambda_2's size.
inline constexpr double LANCZOS_EXPECTED_PRODUCTS = 2.0 * KRYLOV_SPACE * (1.0 + MEASURED_RESTARTS / 2.0);

}  // namespace tarvik::fiedler
