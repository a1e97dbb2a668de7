#include "synthetic/generators.hpp"

#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/random.hpp"

namespace tarvik {

namespace {

constexpr std::uint64_t kMaxEdges = std::numeric_limits<std::uint32_t>::max();

struct Arc {
    std::uint32_t source;
    std::uint32_t target;
    double weight;
};

// Checks the directed edge count (twice the undirected one) against the u32 edge ids.
void check_edge_count(const char* fn, std::uint64_t undirected) {
    if (2 * undirected > kMaxEdges)
        throw std::invalid_argument(std::string(fn) + ": more than 4294967295 edges");
}

// Groups the arcs by source keeping their list order within a source: the graph the edge-list
// constructor builds, without its per-edge records (labels, secondary weights) that generated
// graphs never carry.
ArrayGraph build(std::uint32_t n, const std::vector<Arc>& arcs) {
    std::vector<std::uint32_t> offsets(static_cast<std::size_t>(n) + 1, 0);
    for (const Arc& a : arcs) ++offsets[static_cast<std::size_t>(a.source) + 1];
    std::partial_sum(offsets.begin(), offsets.end(), offsets.begin());
    std::vector<std::uint32_t> cursor(offsets.begin(), offsets.end() - 1);
    std::vector<std::uint32_t> targets(arcs.size());
    std::vector<double> weights(arcs.size());
    for (const Arc& a : arcs) {
        const std::uint32_t slot = cursor[a.source]++;
        targets[slot] = a.target;
        weights[slot] = a.weight;
    }
    return ArrayGraph(std::move(offsets), std::move(targets), std::move(weights), {});
}

void add_both(std::vector<Arc>& arcs, std::uint32_t u, std::uint32_t v, double w) {
    arcs.push_back({u, v, w});
    arcs.push_back({v, u, w});
}

// Spanning tree over a shuffled order, then `extra` random edges between distinct nodes, drawing
// in exactly this order: shuffle; per tree position j then w; per extra edge a, b (redrawn while
// equal to a), w. Requires n >= 2 when extra > 0.
ArrayGraph random_tree_plus(std::uint32_t n, std::uint64_t extra, double lo, double hi, std::uint64_t seed) {
    rng::Engine gen(seed);
    std::vector<std::uint32_t> perm(n);
    std::iota(perm.begin(), perm.end(), 0u);
    rng::shuffle(perm, gen);
    std::vector<Arc> arcs;
    arcs.reserve(2 * (static_cast<std::size_t>(n > 0 ? n - 1 : 0) + extra));
    for (std::uint32_t pos = 1; pos < n; ++pos) {
        const std::uint32_t child = perm[pos];
        const auto parent = perm[rng::uniform_closed(gen, 0, pos - 1)];
        add_both(arcs, child, parent, rng::uniform_real(gen, lo, hi));
    }
    for (std::uint64_t k = 0; k < extra; ++k) {
        const auto a = static_cast<std::uint32_t>(rng::uniform_closed(gen, 0, n - 1));
        auto b = static_cast<std::uint32_t>(rng::uniform_closed(gen, 0, n - 1));
        while (b == a) b = static_cast<std::uint32_t>(rng::uniform_closed(gen, 0, n - 1));
        add_both(arcs, a, b, rng::uniform_real(gen, lo, hi));
    }
    return build(n, arcs);
}

}  // namespace

ArrayGraph make_grid_graph(std::uint32_t rows, std::uint32_t cols) {
    const std::uint64_t n64 = static_cast<std::uint64_t>(rows) * cols;
    if (n64 == 0) return ArrayGraph();
    // The all-ones id is reserved for "no node".
    if (n64 >= std::numeric_limits<std::uint32_t>::max())
        throw std::invalid_argument("make_grid_graph: rows * cols must be below 4294967295");
    check_edge_count("make_grid_graph", static_cast<std::uint64_t>(rows) * (cols - 1) +
                                            static_cast<std::uint64_t>(rows - 1) * cols);
    const auto n = static_cast<std::uint32_t>(n64);
    std::vector<Arc> arcs;
    arcs.reserve(2 * (static_cast<std::size_t>(rows) * (cols - 1) + static_cast<std::size_t>(rows - 1) * cols));
    for (std::uint32_t r = 0; r < rows; ++r)
        for (std::uint32_t c = 0; c < cols; ++c) {
            const std::uint32_t u = r * cols + c;
            if (c + 1 < cols) add_both(arcs, u, u + 1, 1.0);
            if (r + 1 < rows) add_both(arcs, u, u + cols, 1.0);
        }
    return build(n, arcs);
}

ArrayGraph make_random_graph(std::uint32_t n, std::uint32_t m, double min_w, double max_w, std::uint64_t seed) {
    if (n == 0) return ArrayGraph();
    const std::uint64_t tree = n - 1;
    const std::uint64_t extra = m > tree ? m - tree : 0;
    if (n == 1 && extra > 0)
        throw std::invalid_argument("make_random_graph: extra edges need at least two nodes");
    check_edge_count("make_random_graph", tree + extra);
    return random_tree_plus(n, extra, min_w, max_w, seed);
}

ArrayGraph make_tree_with_bridges(std::uint32_t n, std::uint32_t extra_edges, std::uint64_t seed) {
    if (n <= 1 && extra_edges > 0)
        throw std::invalid_argument("make_tree_with_bridges: extra edges need at least two nodes");
    if (n == 0) return ArrayGraph();
    check_edge_count("make_tree_with_bridges", static_cast<std::uint64_t>(n - 1) + extra_edges);
    return random_tree_plus(n, extra_edges, 1.0, 50.0, seed);
}

}  // namespace tarvik
