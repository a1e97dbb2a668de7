#pragma once
// Check of hierarchy distances against plain Dijkstra on the input graph.
#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "core/graph.hpp"

namespace tarvik {

class CHQuery;

enum class ValidationMode : std::int32_t {
    EXHAUSTIVE = 0,  // every ordered pair of distinct nodes
    SAMPLED = 1,     // `pairs` random pairs of distinct nodes; any value but 0 means this
};

struct ValidationConfig {
    ValidationMode mode = ValidationMode::SAMPLED;
    std::uint32_t pairs = 10000;
    std::uint64_t seed = 42;
    double tolerance = 1e-6;
    bool stop_on_first_mismatch = false;
};

struct ValidationReport {
    bool passed = true;
    std::uint32_t pairs_tested = 0;
    std::uint32_t mismatches = 0;
    // Largest |reference - hierarchy| over the pairs where both are finite.
    double max_absolute_error = 0.0;
    // (source, target, reference distance, hierarchy distance) per disagreeing pair, in order found.
    std::vector<std::tuple<std::uint32_t, std::uint32_t, double, double>> mismatch_details;
};

// Compares dijkstra_pair on `graph` with `hierarchy_distance` on every ordered pair of distinct
// nodes (EXHAUSTIVE, s then t ascending) or on `pairs` pairs drawn from MT19937-64 seeded with
// `seed` (s uniform over the nodes, t redrawn while equal to s). Both unreachable agree; one side
// unreachable disagrees without touching max_absolute_error; otherwise the pair agrees when
// tolerance >= |ref - ch| (a NaN difference disagrees). invalid_argument, before any pair is
// compared, "<fn>: pairs must be at most 32768" (kMaxValidationPairs) for SAMPLED, and "<fn>: ..."
// for SAMPLED with pairs >= 1 on fewer than two nodes.
ValidationReport validate_distances(const TarvikGraph& graph,
                                    const std::function<double(std::uint32_t, std::uint32_t)>& hierarchy_distance,
                                    const ValidationConfig& config, const char* fn = "validate");

// The mode named by the Python `mode` argument: "exhaustive" or "sampled", exactly. Any other text
// (a typo would otherwise quietly run the sampled check) raises invalid_argument
// "validate: mode must be 'exhaustive' or 'sampled', got '<text>'".
ValidationMode parse_validation_mode(const std::string& mode);

// validate_distances with the hierarchy distances of `ch_query` (its workspace is used: no other
// thread may use it meanwhile). invalid_argument "validate: ch does not match graph" when the
// query's hierarchy has another node count than `graph`.
ValidationReport validate_ch(const TarvikGraph& graph, const CHQuery& ch_query, ValidationConfig config);

}  // namespace tarvik
