#pragma once
// The coarse and reduced graphs are collected as arc lists and turned into CSR once at the end.
#include <cstdint>
#include <memory>
#include <vector>

#include "core/graph.hpp"

namespace tarvik {

struct WeightedArc {
    std::uint32_t from, to;
    double weight;
};

// Sorts the arcs by (source, target) (not stable: parallel arcs end in no particular order) and
// adopts the CSR arrays of an n-node graph built from them in one counting pass.
std::unique_ptr<ArrayGraph> graph_from_arcs(std::size_t n, std::vector<WeightedArc> arcs, std::vector<Coord> coords);

}  // namespace tarvik
