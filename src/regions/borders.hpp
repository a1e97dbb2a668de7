#pragma once
// Where regions meet: boundary nodes and per-pair summaries of the arcs between regions.
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "core/graph.hpp"
#include "regions/assignment.hpp"

namespace tarvik {

// Two region indices; as a key of two regions the smaller comes first.
struct RegionPair {
    std::int32_t region_a = 0;
    std::int32_t region_b = 0;
    bool operator==(const RegionPair&) const = default;
};

struct RegionPairHash {
    std::size_t operator()(const RegionPair& p) const noexcept {
        return static_cast<std::size_t>((static_cast<std::uint64_t>(static_cast<std::uint32_t>(p.region_a)) << 32) |
                                        static_cast<std::uint32_t>(p.region_b));
    }
};

inline RegionPair region_pair_key(std::int32_t a, std::int32_t b) {
    return a < b ? RegionPair{a, b} : RegionPair{b, a};
}

struct BorderEdgeSummary {
    RegionPair regions;
    std::uint32_t edge_count = 0;
    double total_weight = 0.0;
    double min_weight = 0.0;
    double max_weight = 0.0;
    double alternate_weight = 0.0;  // 0 from summarize_border_edges; coarsening may prefer it
};

struct BorderEdgeResult {
    std::unordered_map<RegionPair, BorderEdgeSummary, RegionPairHash> summaries;
    std::uint32_t total_border_edges = 0;
    std::uint32_t connected_pairs = 0;
    std::uint32_t unassigned_edges = 0;
};

// Unassigned nodes, and each assigned node with an arc leaving its region together with the head
// of its first such arc. Raises invalid_argument when the assignment does not match the graph.
std::unordered_set<std::uint32_t> boundary_nodes(const ArrayGraph& graph, const RegionAssignment& assignment);

// Directed arcs between two regions, per unordered pair; arcs touching unassigned nodes counted
// apart. Raises invalid_argument when the assignment does not match the graph.
BorderEdgeResult summarize_border_edges(const ArrayGraph& graph, const RegionAssignment& assignment);

}  // namespace tarvik
