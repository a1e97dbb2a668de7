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
std::optional<FiedlerEstimate> fiedler_by_shifted_lanczos(const SparseMatrix& laplacian, detail::FiedlerLimits& limits,
                                                          const Meter& meter);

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

// Rounds of MEASURED_RESTARTS restarts, each after a space of products, that a Lanczos run leading the
// schedule is expected to take: the time until it first reads its rate.
inline constexpr int LANCZOS_EXPECTED_ROUNDS = 2;

}  // namespace tarvik::fiedler
