#pragma once
// Per-edge polylines of a graph, stored flat: edge e's points are points[offsets[e] .. offsets[e+1]).
#include <cstdint>
#include <vector>

#include "core/geometry.hpp"

namespace tarvik {

struct EdgeGeometry {
    std::vector<std::uint32_t> offsets;  // edge_count + 1 entries from 0, or empty (no geometry)
    std::vector<Coord> points;           // each polyline runs from the edge's source to its target

    std::uint32_t edge_count() const { return offsets.empty() ? 0 : static_cast<std::uint32_t>(offsets.size() - 1); }
    bool empty() const { return offsets.size() < 2; }
};

// Douglas-Peucker thinning of every polyline in plain degrees (no longitude scaling); the first
// and last point of each edge always stay. A tolerance <= 0 returns an exact copy.
EdgeGeometry simplify_edge_geometry(const EdgeGeometry& geometry, double tolerance);

}  // namespace tarvik
