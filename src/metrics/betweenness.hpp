#pragma once
// Edge and node betweenness on weighted directed graphs (Brandes), optionally on sampled sources
// and within a distance limit. Light header: the cascade and county analyses embed these records.
#include <cstdint>
#include <vector>

#include "core/graph.hpp"

namespace tarvik {

struct BetweennessConfig {
    std::uint32_t sample_sources = 0;  // 0, or >= node count: every node is a source
    double range_limit = 0.0;          // > 0: nodes farther than this from the source are not settled
    std::uint64_t seed = 42;           // seed of the source sample
    bool deterministic = false;        // run on one thread
    std::vector<double> edge_capacity;  // per edge in CSR order; fills criticality when sized exactly
};

struct BetweennessResult {
    std::vector<double> edge_scores;  // per edge, CSR order
    std::vector<double> node_scores;  // per node, as an intermediate node only
    std::uint32_t sources_used = 0;
    std::vector<double> criticality;  // edge score / capacity; empty without a capacity per edge
};

// Raises std::invalid_argument "edge_betweenness: negative edge weight" when a search meets a
// negative arc. Scores do not depend on the number of threads.
BetweennessResult edge_betweenness(const ArrayGraph& graph, BetweennessConfig config = {});

// Edge score times capacity, per edge.
std::vector<double> capacity_weighted_importance(const BetweennessResult& betweenness,
                                                 const std::vector<double>& capacity);

}  // namespace tarvik
