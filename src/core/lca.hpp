#pragma once
// Lowest common ancestors on a rooted tree given as a parent array (a shortest-path tree:
// predecessors of a DijkstraResult, hop counts as depths): Euler tour plus a sparse table of range
// minima, O(n log n) to build, O(1) per query.
#include <cstdint>
#include <vector>

namespace tarvik {

class LCA {
public:
    // parents[i] is INVALID_NODE for the root and for nodes outside its tree. Depths are the
    // caller's (hop counts from the root give true ancestors). invalid_argument "LCA: ..." when
    // the arrays are shorter than n, root >= n, a parent id is out of range, or the parent array
    // has a cycle through the root (the tour would never end).
    LCA(const std::vector<std::uint32_t>& parents, const std::vector<std::uint32_t>& depths, std::uint32_t root,
        std::uint32_t n);

    // Lowest common ancestor of two nodes of the root's tree; invalid_argument "LCA::query: ..."
    // for a node outside it.
    std::uint32_t query(std::uint32_t u, std::uint32_t v) const;

    // Tour position of the smallest depth in tour positions l..r (l <= r < tour size); ties go to
    // the left candidate.
    std::uint32_t rmq(std::uint32_t l, std::uint32_t r) const;

    const std::vector<std::uint32_t>& tour() const { return tour_; }
    const std::vector<std::uint32_t>& first_position() const { return first_; }
    const std::vector<std::uint32_t>& tour_depths() const { return tour_depth_; }
    const std::vector<std::vector<std::uint32_t>>& sparse_table() const { return table_; }

private:
    std::uint32_t n_;
    std::vector<std::uint32_t> depth_;
    std::vector<std::uint32_t> first_;
    std::vector<std::uint32_t> tour_;
    std::vector<std::uint32_t> tour_depth_;
    std::vector<std::vector<std::uint32_t>> table_;
    std::vector<std::uint32_t> log_;
};

}  // namespace tarvik
