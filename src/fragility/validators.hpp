#pragma once
// Self-checks of the blocked distances against a naive reference: per route edge of random pairs,
// the graph is copied without that edge and plain Dijkstra measures the pair on the copy.
#include <cstdint>

#include "ch/contraction.hpp"
#include "ch/shortcut_index.hpp"
#include "core/graph.hpp"

namespace tarvik {

struct FragilityValidationConfig {
    std::uint32_t sample_count = 100;  // trials, one drawn pair each
    std::uint64_t seed = 42;           // low 32 bits seed the 32-bit Mersenne Twister
    double tolerance = 1e-6;           // largest absolute difference that still agrees
};

struct FragilityValidationReport {
    bool passed = true;  // cleared by the first mismatch
    std::uint32_t pairs_tested = 0;
    std::uint32_t edges_tested = 0;
    std::uint32_t mismatches = 0;
    double max_absolute_error = 0.0;  // over comparisons where both distances were finite
};

// Counts one comparison of a tested distance with its reference: one side infinite is a mismatch
// with error 0, both infinite a match, finite sides mismatch when |x - r| > tolerance.
void compare_distances(FragilityValidationReport& report, double tested, double reference, double tolerance);

// Copy of `graph` without every arc u -> v (parallel copies included; v -> u stays), no coordinates.
ArrayGraph graph_without_edge(const ArrayGraph& graph, std::uint32_t u, std::uint32_t v);

// Checks the replacement distances route_fragility reports. A graph without nodes gives the start
// report (no pair can be drawn). Both validators refuse a sample_count above kMaxValidationTrials
// (invalid_argument "<fn>: sample_count must be at most 100") before any trial.
FragilityValidationReport validate_fragility(const ContractionResult& ch, const ShortcutIndex& shortcut_index,
                                             const ArrayGraph& graph, FragilityValidationConfig config);

// Checks distance_blocking directly, blocking each edge of the hierarchy's own route in turn.
FragilityValidationReport validate_shortcut_interaction(const ContractionResult& ch,
                                                        const ShortcutIndex& shortcut_index,
                                                        const ArrayGraph& graph, FragilityValidationConfig config);

}  // namespace tarvik
