/*
 * Maps graph nodes to regions by testing coordinates against rings, and checks finished
 * assignments before other code indexes with them. Assignment refuses non-finite rings, builds one
 * bounding box per ring, then tries the regions in order for each node, running the costly ring
 * test only where the box allows it. The result carries its own copy of the region list, and the
 * stored indices are positions in that copy. The checks at the end throw on the first mismatch and
 * change nothing.
 */
#include "regions/assignment.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace tarvik {

const std::string& RegionAssignment::region_id_of(std::uint32_t node) const {
    // Static because the function returns a reference, which must outlive the call on the fallback
    // paths too.
    static const std::string empty;
    if (node >= region_index.size()) return empty;
    const std::int32_t r = region_index[node];
    if (r < 0 || static_cast<std::size_t>(r) >= regions.size()) return empty;
    return regions[static_cast<std::size_t>(r)].region_id;
}

void check_finite_region_boundary(const char* function, std::size_t region, const std::vector<Coord>& ring) {
    const std::string what = "region " + std::to_string(region) + " boundary";
    check_finite_polygon(function, what.c_str(), ring);
}

RegionAssignment assign_nodes_to_regions(const ArrayGraph& graph, const std::vector<RegionSpec>& regions,
                                         const AssignmentConfig& /*config*/) {
    for (std::size_t j = 0; j < regions.size(); ++j)
        check_finite_region_boundary("assign_nodes_to_regions", j, regions[j].boundary.vertices);
    RegionAssignment out;
    out.regions = regions;
    const std::uint32_t n = graph.node_count();
    // Starting at -1 lets the loop below leave a node alone when nothing matches. Each node raises
    // either one region count or unassigned_count, so together they add up to n.
    out.region_index.assign(n, -1);
    out.region_node_counts.assign(regions.size(), 0);

    // Boxes only skip rings that cannot contain the point. The latitude test mirrors the ring
    // test's span rule exactly; the longitude test keeps a margin far above the rounding of the
    // crossing longitude, beyond which every spanning edge is crossed on the same side (an even
    // count) or none is.
    struct Box {
        // The default box excludes no finite point, so an empty ring, which keeps it, is still
        // decided by the ring test.
        double lat_min = -INF_DISTANCE, lat_max = INF_DISTANCE, lon_lo = -INF_DISTANCE, lon_hi = INF_DISTANCE;
    };
    std::vector<Box> boxes(regions.size());
    for (std::size_t j = 0; j < regions.size(); ++j) {
        const auto& ring = regions[j].boundary.vertices;
        if (ring.empty()) continue;
        // The box starts inside out, so the first vertex sets all four sides.
        Box b{INF_DISTANCE, -INF_DISTANCE, INF_DISTANCE, -INF_DISTANCE};
        for (const Coord& c : ring) {
            b.lat_min = std::min(b.lat_min, c.lat);
            b.lat_max = std::max(b.lat_max, c.lat);
            b.lon_lo = std::min(b.lon_lo, c.lon);
            b.lon_hi = std::max(b.lon_hi, c.lon);
        }
        // The margin grows with the size of the longitudes, as rounding does: a ring from 10 to 20
        // is widened by 1e-9 * 31 = 3.1e-8 on both sides.
        const double margin = 1e-9 * (1.0 + std::fabs(b.lon_lo) + std::fabs(b.lon_hi));
        b.lon_lo -= margin;
        b.lon_hi += margin;
        boxes[j] = b;
    }

    for (std::uint32_t i = 0; i < n; ++i) {
        const auto c = graph.node_coordinate(i);
        if (!c) {
            ++out.unassigned_count;
            continue;
        }
        bool found = false;
        for (std::size_t j = 0; j < regions.size(); ++j) {
            // Latitude is half-open: a point at lat_min goes on to the ring test, one at lat_max
            // is skipped.
            const Box& b = boxes[j];
            // A NaN coordinate fails every comparison and goes to the ring test.
            if (c->lat < b.lat_min || c->lat >= b.lat_max || c->lon < b.lon_lo || c->lon > b.lon_hi) continue;
            if (point_in_polygon(*c, regions[j].boundary.vertices)) {
                out.region_index[i] = static_cast<std::int32_t>(j);
                ++out.region_node_counts[j];
                found = true;
                // Stopping here lets the earlier region win where rings overlap, and keeps the
                // node from being counted twice.
                break;
            }
        }
        if (!found) ++out.unassigned_count;
    }
    return out;
}

void check_region_indices(const std::vector<std::int32_t>& region_index, std::size_t regions, const char* function) {
    for (std::size_t v = 0; v < region_index.size(); ++v) {
        const std::int32_t idx = region_index[v];
        // Any negative index passes, not just -1, since the sign alone means no region.
        if (idx >= 0 && static_cast<std::size_t>(idx) >= regions)
            throw std::invalid_argument(std::string(function) + ": region index " + std::to_string(idx) +
                                        " of node " + std::to_string(v) + " is out of range (" +
                                        std::to_string(regions) + " regions)");
    }
}

void check_assignment_matches(const ArrayGraph& graph, const RegionAssignment& assignment, const char* function) {
    const std::uint32_t n = graph.node_count();
    if (assignment.region_index.size() != n)
        throw std::invalid_argument(std::string(function) + ": assignment has " +
                                    std::to_string(assignment.region_index.size()) + " entries, graph has " +
                                    std::to_string(n) + " nodes");
    check_region_indices(assignment.region_index, assignment.regions.size(), function);
}

}  // namespace tarvik
