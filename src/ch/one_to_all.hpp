#pragma once
// Distances between one node and every node of the graph, read off a contraction hierarchy: a
// search up the hierarchy from the node, then a single pass over all nodes from the highest rank
// down in which each node takes its best arc from the nodes ranked above it (those are final by
// then, since every shortest route is an up-then-down route of the hierarchy).
//
// The distances add shortcut weights, so they can differ from a search over the graph in the last
// bits; callers that need a bound on the graph's own distances treat them as estimates.
#include <cstdint>
#include <vector>

#include "ch/contraction.hpp"
#include "core/dijkstra.hpp"

namespace tarvik {

// The first half: distances from root (towards_root false) or to it (true) over the hierarchy arcs
// that climb away from it, written into `dist`, which must hold INF_DISTANCE for every node; each
// node reached is appended to `reached` (the entries to reset) when it is given.
void climb_hierarchy(const ContractionResult& ch, std::uint32_t root, bool towards_root, std::vector<double>& dist,
                     std::vector<std::uint32_t>* reached, FourHeap& heap);

// out[v] = distance root -> v (towards_root false) or v -> root (towards_root true), INF_DISTANCE
// where there is none. `heap` is working storage. `root` must be below the node count of a record
// that passed check_contraction_result.
void hierarchy_distances(const ContractionResult& ch, std::uint32_t root, bool towards_root, std::vector<double>& out,
                         FourHeap& heap);

}  // namespace tarvik
