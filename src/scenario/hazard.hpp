#pragma once
// Hazard footprints: per-edge failure probabilities from polygon zones, and the edges inside one
// polygon. An edge is inside a polygon when both end nodes have coordinates inside it (only the
// nodes are tested); a node without a coordinate is outside every polygon.
#include <cstdint>
#include <utility>
#include <vector>

#include "core/geometry.hpp"
#include "core/graph.hpp"

namespace tarvik {

using HazardZone = std::pair<Polygon, double>;

// One value per CSR edge: the largest of `baseline` and the probabilities of the zones containing
// both ends of the edge (order-independent). Probabilities are taken as given (no clamping); a NaN
// zone probability changes nothing, and a NaN baseline is never raised. Zones without vertices are
// skipped. invalid_argument "hazard_edge_probabilities: zone vertex <i> is not finite" for a NaN or
// infinite vertex of any zone, before any work.
std::vector<double> hazard_edge_probabilities(const ArrayGraph& graph, const std::vector<HazardZone>& zones,
                                              double baseline);

// (source, target) of every edge inside `polygon`, in CSR edge order: parallel edges repeat, a
// self-loop of an inside node gives (u, u). invalid_argument "<fn>: polygon vertex <i> is not
// finite" (fn names the caller's analysis) for a NaN or infinite vertex.
std::vector<std::pair<std::uint32_t, std::uint32_t>> edges_in_polygon(const ArrayGraph& graph,
                                                                       const Polygon& polygon, const char* fn);

}  // namespace tarvik
