#pragma once
// Synthetic test graphs of known shape. Every edge is inserted in both directions with one weight,
// so all three graphs are symmetric; random draws follow core/random.hpp, so equal arguments give
// identical graphs on every build.
#include <cstdint>

#include "core/graph.hpp"

namespace tarvik {

// rows x cols grid, node r*cols + c, unit weights. invalid_argument "make_grid_graph: ..." when the
// node or edge count does not fit the u32 ids.
ArrayGraph make_grid_graph(std::uint32_t rows, std::uint32_t cols);

// Random spanning tree over a shuffled node order plus max(m - (n-1), 0) extra random edges, weights
// uniform in [min_w, max_w) (not checked). n = 0 gives the empty graph whatever m is.
// invalid_argument "make_random_graph: ..." for n = 1 with m >= 1 (no second node for an extra edge)
// and when the edge count does not fit u32.
ArrayGraph make_random_graph(std::uint32_t n, std::uint32_t m, double min_w, double max_w, std::uint64_t seed);

// Random tree with `extra_edges` extra random edges, weights uniform in [1, 50); tree edges are
// bridges unless an extra edge closes a cycle over them. invalid_argument
// "make_tree_with_bridges: ..." for n <= 1 with extra_edges >= 1 and when the edge count does not fit.
ArrayGraph make_tree_with_bridges(std::uint32_t n, std::uint32_t extra_edges, std::uint64_t seed);

}  // namespace tarvik
