#pragma once
// Hierarchy queries between two points snapped onto arcs: the trip starts and ends part-way along
// an arc, so each side is seeded at both end nodes of its arc with the share of the arc's weight
// between the point and that node. Travel along the arc between two points on the same arc is not
// considered: such a trip leaves the arc at one of its end nodes and comes back to it at one.
#include <cstdint>

#include "ch/query.hpp"
#include "spatial/snapper.hpp"

namespace tarvik {

// Distance between the points; `meeting` receives the node where the two sides met
// (INVALID_NODE when they did not). Uses the query object's workspace. Throws std::out_of_range
// for end nodes at or beyond the hierarchy's node count.
double bidirectional_search_phantom(const CHQuery& q, const SnapResult& a, const SnapResult& b,
                                    std::uint32_t& meeting);
// +infinity when either point was not snapped (its source is INVALID_NODE), without searching.
double snapped_distance(const CHQuery& q, const SnapResult& a, const SnapResult& b);
// The snapped distance with an empty path, also when the distance is finite.
RouteResult snapped_route(const CHQuery& q, const SnapResult& a, const SnapResult& b);

}  // namespace tarvik
