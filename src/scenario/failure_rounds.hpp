#pragma once
// Networks failing in rounds. A failure-round array gives every CSR edge the round in which it is
// removed (whole numbers from 1) or NaN when it never is. Connectivity ignores direction and weight.
#include <cstdint>
#include <utility>
#include <vector>

#include "core/graph.hpp"

namespace tarvik {

struct NetworkDisruption {
    // Per stage s = 0 .. R: 1 - (sum of squared component sizes without the edges of stage <= s) / n^2.
    std::vector<double> severed_fraction;
    // Per CSR edge: first stage at which an end node is cut off from the hub while the edge is still
    // present; NaN when that never happens.
    std::vector<double> stranded_round;
};

// Largest stage network_disruption accepts beyond the edge count: a curve of this many entries
// (plus the per-stage edge lists) stays in the low hundreds of megabytes.
inline constexpr std::uint32_t kMaxDisruptionStagesFloor = 1u << 20;

// One round per probability (NaN = not selected). Candidates: p > 0, and in a random realisation
// (exposure_order false) also p > U, with exactly one canonical draw U per index from MT19937-64
// seeded with `seed`. Candidates are ranked by probability (descending, then index); a `limit` in
// [0, k) keeps only the first `limit`; `stages` < 1 gives one round per candidate, otherwise
// candidate i of k gets floor(i * stages / k) + 1.
std::vector<double> failure_sequence_from_probabilities(const std::vector<double>& edge_probabilities,
                                                        std::int32_t limit, std::int32_t stages,
                                                        std::uint64_t seed, bool exposure_order);

// Per CSR edge, the 1-based position in `removal_sequence` of the pair that removed it: a pair (a, b)
// removes the earliest edge a -> b in CSR order not removed yet; unknown or exhausted pairs are
// skipped but still use up their position.
std::vector<double> edge_failure_round(const ArrayGraph& graph,
                                       const std::vector<std::pair<std::uint32_t, std::uint32_t>>& removal_sequence);

// Disruption curve and stranded stages of `failure_round` (one entry per CSR edge; a round's stage
// is the round truncated toward zero). The hub is the node of largest total degree (lowest id on
// ties). invalid_argument "network_disruption: ..." when the length differs from the edge count,
// for rounds that are infinite or whose stage is negative or at least 2^31, and when the largest
// stage exceeds max(edge count, kMaxDisruptionStagesFloor).
NetworkDisruption network_disruption(const ArrayGraph& graph, const std::vector<double>& failure_round);

}  // namespace tarvik
