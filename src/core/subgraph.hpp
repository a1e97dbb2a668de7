#pragma once
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/geometry.hpp"
#include "core/graph.hpp"

namespace tarvik {

struct SubgraphResult {
    std::shared_ptr<ArrayGraph> graph;
    // Input id of each subgraph node; strictly ascending.
    std::vector<std::uint32_t> new_to_original;
    // Inverse of new_to_original; nodes left out have no entry.
    std::unordered_map<std::uint32_t, std::uint32_t> original_to_new;
};

// Keeps the nodes whose coordinate lies inside the boundary (even-odd rule) and every arc between
// two kept nodes, renumbered in ascending input order. A graph without coordinates or a boundary of
// fewer than three vertices gives an empty subgraph. invalid_argument "<fn>: boundary vertex <i> is
// not finite" (fn names the caller's analysis) for a NaN or infinite vertex, before any work.
SubgraphResult extract_subgraph(const ArrayGraph& graph, const Polygon& boundary, const char* fn);

}  // namespace tarvik
