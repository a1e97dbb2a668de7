#pragma once
// lambda_2 by a Lanczos run on sigma I - L, the method that needs no solves.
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

}  // namespace tarvik::fiedler
