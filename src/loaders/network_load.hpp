#pragma once
// What the file loaders of power, internet, air and transit networks return, and the one CSR
// assembly they share.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/graph.hpp"

namespace tarvik {

struct NetworkLoadResult {
    std::unique_ptr<ArrayGraph> graph;  // never null after a normal return
    // One entry per edge in the CSR order of graph, or empty when the source has no capacity.
    // Declared after graph so that it is released first.
    std::vector<double> capacity;
};

using NodePair = std::pair<std::uint32_t, std::uint32_t>;

// One loaded arc before grouping.
struct LoadedArc {
    std::uint32_t from = 0;
    std::uint32_t to = 0;
    double weight = 0.0;
    double capacity = 0.0;
};

// Groups arcs by their from node with a stable counting sort, so the arcs of one node keep their
// order in `arcs`. Every end must be below n. Keeps the capacities in CSR order when asked to.
// length_error when there are more arcs than a graph can number.
NetworkLoadResult assemble_network(std::uint32_t n, const std::vector<LoadedArc>& arcs, std::vector<Coord> coords,
                                   bool keep_capacity);

// Two arcs of weight 1.0 per pair, a -> b then b -> a, grouped as above; no capacity.
NetworkLoadResult assemble_unit_two_way(std::uint32_t n, const std::vector<NodePair>& pairs,
                                        std::vector<Coord> coords);

}  // namespace tarvik
