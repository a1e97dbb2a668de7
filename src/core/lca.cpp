/*
 * Turns a parent array into an Euler tour and answers ancestor queries as range-minimum lookups
 * over that tour. The constructor works in a fixed order: child lists, tour, depth per tour
 * position, then a sparse table whose entries are tour positions rather than nodes or depths. A
 * query maps both nodes to their first tour positions, finds the shallowest position between them
 * and reads the node there.
 */
#include "core/lca.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include "core/graph.hpp"

namespace tarvik {

LCA::LCA(const std::vector<std::uint32_t>& parents, const std::vector<std::uint32_t>& depths, std::uint32_t root,
         std::uint32_t n)
    : n_(n) {
    if (parents.size() < n || depths.size() < n)
        throw std::invalid_argument("LCA: parent and depth arrays need " + std::to_string(n) + " entries");
    // This also rejects n = 0, so 2n - 1 below cannot wrap around.
    if (root >= n)
        throw std::invalid_argument("LCA: root " + std::to_string(root) + " out of range (" + std::to_string(n) +
                                    " nodes)");
    depth_.assign(depths.begin(), depths.begin() + n);

    // Children in ascending id order, as CSR.
    std::vector<std::uint32_t> child_start(static_cast<std::size_t>(n) + 1, 0);
    // Counts go one slot late so that the prefix sum turns them into start offsets. Parents
    // {INVALID_NODE, 0, 0, 1} count to {0, 2, 1, 0, 0} and sum to {0, 2, 3, 3, 3}: node 0 owns
    // children[0..1], node 1 owns children[2].
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t p = parents[i];
        if (p == INVALID_NODE) continue;
        if (p >= n)
            throw std::invalid_argument("LCA: parent " + std::to_string(p) + " of node " + std::to_string(i) +
                                        " out of range (" + std::to_string(n) + " nodes)");
        ++child_start[static_cast<std::size_t>(p) + 1];
    }
    for (std::size_t i = 1; i < child_start.size(); ++i) child_start[i] += child_start[i - 1];
    std::vector<std::uint32_t> children(child_start[n]);
    {
        // Filling advances a copy, because the walk below still needs the original starts.
        std::vector<std::uint32_t> cursor(child_start.begin(), child_start.end() - 1);
        for (std::uint32_t i = 0; i < n; ++i)
            if (parents[i] != INVALID_NODE) children[cursor[parents[i]]++] = i;
    }

    // Euler tour with an explicit stack: shortest-path trees can be very deep. A tree of k <= n
    // nodes has a tour of 2k - 1 entries, so a longer tour means a cycle through the root.
    const std::size_t max_tour = 2 * static_cast<std::size_t>(n) - 1;
    // Nodes the walk never reaches keep INVALID_NODE, which is how query recognises them.
    first_.assign(n, INVALID_NODE);
    tour_.reserve(2 * static_cast<std::size_t>(n));
    std::vector<std::pair<std::uint32_t, std::uint32_t>> stack;  // (node, next child position)
    first_[root] = 0;
    tour_.push_back(root);
    stack.emplace_back(root, child_start[root]);
    while (!stack.empty()) {
        // These references die when emplace_back reallocates the stack, so k is advanced before
        // the push and neither is used after it.
        auto& [u, k] = stack.back();
        if (k < child_start[static_cast<std::size_t>(u) + 1]) {
            const std::uint32_t c = children[k++];
            if (tour_.size() >= max_tour) throw std::invalid_argument("LCA: the parent array has a cycle through the root");
            first_[c] = static_cast<std::uint32_t>(tour_.size());
            tour_.push_back(c);
            stack.emplace_back(c, child_start[c]);
        } else {
            stack.pop_back();
            if (!stack.empty()) {
                if (tour_.size() >= max_tour)
                    throw std::invalid_argument("LCA: the parent array has a cycle through the root");
                // Re-entering the parent after each child puts the common ancestor between any two
                // first positions. The example above gives the tour 0 1 3 1 0 2 0.
                tour_.push_back(stack.back().first);
            }
        }
    }

    const std::size_t m = tour_.size();
    tour_depth_.resize(m);
    for (std::size_t i = 0; i < m; ++i) tour_depth_[i] = depth_[tour_[i]];

    log_.assign(m + 1, 0);
    for (std::size_t x = 2; x <= m; ++x) log_[x] = log_[x / 2] + 1;

    const std::uint32_t levels = log_[m];
    table_.resize(static_cast<std::size_t>(levels) + 1);
    table_[0].resize(m);
    for (std::size_t i = 0; i < m; ++i) table_[0][i] = static_cast<std::uint32_t>(i);
    for (std::uint32_t j = 1; j <= levels; ++j) {
        const std::size_t len = std::size_t{1} << j, half = len / 2;
        const auto& prev = table_[j - 1];
        auto& cur = table_[j];
        // One entry per window that fits: 7 positions and len 4 give 4 starts.
        cur.resize(m + 1 - len);
        for (std::size_t i = 0; i + len <= m; ++i) {
            const std::uint32_t a = prev[i], b = prev[i + half];
            cur[i] = tour_depth_[b] < tour_depth_[a] ? b : a;
        }
    }
}

std::uint32_t LCA::rmq(std::uint32_t l, std::uint32_t r) const {
    // Two windows of length 2^j cover the range and may overlap, which a minimum tolerates. For l
    // = 2, r = 4, j is 1 and the windows are 2..3 and 3..4.
    const std::uint32_t j = log_[r - l + 1];
    const std::uint32_t a = table_[j][l];
    const std::uint32_t b = table_[j][r + 1 - (std::uint32_t{1} << j)];
    return tour_depth_[b] < tour_depth_[a] ? b : a;
}

std::uint32_t LCA::query(std::uint32_t u, std::uint32_t v) const {
    // The bound check comes first, so an id past the end never indexes first_.
    std::uint32_t l = u < n_ ? first_[u] : INVALID_NODE;
    std::uint32_t r = v < n_ ? first_[v] : INVALID_NODE;
    if (l == INVALID_NODE || r == INVALID_NODE)
        throw std::invalid_argument("LCA::query: node " + std::to_string(l == INVALID_NODE ? u : v) +
                                    " is not in the tree");
    if (l > r) std::swap(l, r);
    return tour_[rmq(l, r)];
}

}  // namespace tarvik
