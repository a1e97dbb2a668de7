/*
 * Tests nodes against polygons and carries the answers over to edges, either raising edge values
 * zone by zone or listing the edges with both ends inside. Vertices are checked for finiteness
 * first, so the box and point tests see finite rings only. The zone path tests nodes on demand
 * behind a bounding box, while the single-polygon path tests each node once up front.
 */
#include "scenario/hazard.hpp"

#include <algorithm>

namespace tarvik {

namespace {

struct Box {
    double min_lat, max_lat, min_lon, max_lon;
};

// Expects a non-empty ring, since ring[0] seeds all four bounds; the caller skips empty zones
// first.
Box bounding_box(const std::vector<Coord>& ring) {
    Box b{ring[0].lat, ring[0].lat, ring[0].lon, ring[0].lon};
    for (const Coord& c : ring) {
        b.min_lat = std::min(b.min_lat, c.lat);
        b.max_lat = std::max(b.max_lat, c.lat);
        b.min_lon = std::min(b.min_lon, c.lon);
        b.max_lon = std::max(b.max_lon, c.lon);
    }
    return b;
}

}  // namespace

std::vector<double> hazard_edge_probabilities(const ArrayGraph& graph, const std::vector<HazardZone>& zones,
                                              double baseline) {
    for (const auto& zone : zones) check_finite_polygon("hazard_edge_probabilities", "zone", zone.first.vertices);
    const std::uint32_t n = graph.node_count();
    const std::uint32_t m = graph.edge_count();
    std::vector<double> prob(m, baseline);
    if (m == 0) return prob;
    const std::vector<std::uint32_t> source = edge_sources(graph);
    // Per-zone node cache: each node costs at most one polygon test per zone, and only nodes at an
    // edge the zone could still raise are tested at all.
    std::vector<std::uint8_t> tested(n), inside(n);
    for (const auto& [zone, p] : zones) {
        const std::vector<Coord>& ring = zone.vertices;
        if (ring.empty()) continue;
        const Box box = bounding_box(ring);
        // Answers hold for one ring only, so tested is cleared per zone; inside can keep old
        // values because it is read only once tested is set.
        std::fill(tested.begin(), tested.end(), 0);
        auto is_inside = [&](std::uint32_t u) {
            if (!tested[u]) {
                tested[u] = 1;
                const auto c = graph.node_coordinate(u);
                inside[u] = c && c->lat >= box.min_lat && c->lat <= box.max_lat && c->lon >= box.min_lon &&
                            c->lon <= box.max_lon && point_in_polygon(*c, ring);
            }
            return inside[u] != 0;
        };
        for (std::uint32_t e = 0; e < m; ++e) {
            // With baseline 0.1 and zones 0.3 then 0.2 around one edge, the first raises it to 0.3
            // and the second stops here without a node test.
            if (!(p > prob[e])) continue;  // also skips NaN on either side
            if (!is_inside(source[e])) continue;
            if (is_inside(graph.targets[e])) prob[e] = p;
        }
    }
    return prob;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> edges_in_polygon(const ArrayGraph& graph,
                                                                       const Polygon& polygon, const char* fn) {
    check_finite_polygon(fn, "polygon", polygon.vertices);
    const std::uint32_t n = graph.node_count();
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    if (n == 0) return out;
    std::vector<bool> inside(n);
    for (std::uint32_t u = 0; u < n; ++u) {
        const auto c = graph.node_coordinate(u);
        inside[u] = c && point_in_polygon(*c, polygon.vertices);
    }
    // Needs the finished node pass, as a target may have a higher id than its source.
    for (std::uint32_t u = 0; u < n; ++u) {
        if (!inside[u]) continue;
        for (const std::uint32_t v : graph.outgoing_targets(u))
            if (inside[v]) out.emplace_back(u, v);
    }
    return out;
}

}  // namespace tarvik
