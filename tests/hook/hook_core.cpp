/*
 * Gives tests direct access to the geometry functions, the edge-list graph constructor and the
 * ring index. Coordinates come in as plain (lat, lon) pairs and are turned into Coord values
 * before each call, so Python needs no coordinate class.
 */
#include "core/geometry.hpp"
#include "core/graph.hpp"
#include "hook.hpp"

using namespace tarvik;

TARVIK_HOOK(core_geometry) {
    m.def("haversine_meters", [](double alat, double alon, double blat, double blon) {
        return haversine_meters({alat, alon}, {blat, blon});
    });
    m.def("point_in_polygon", [](double lat, double lon, const std::vector<std::pair<double, double>>& ring) {
        std::vector<Coord> r;
        for (auto [a, b] : ring) r.push_back({a, b});
        return point_in_polygon({lat, lon}, r);
    });
    m.def("project_to_segment", [](std::pair<double, double> p, std::pair<double, double> a,
                                   std::pair<double, double> b) {
        auto r = project_to_segment({p.first, p.second}, {a.first, a.second}, {b.first, b.second});
        return py::make_tuple(py::make_tuple(r.projected.lat, r.projected.lon), r.fraction, r.distance_m);
    });
    m.def("edge_list_graph", [](std::uint32_t n, const std::vector<std::tuple<std::uint32_t, std::uint32_t, double>>& es) {
        std::vector<Edge> edges;
        // Every edge gets the same secondary weight and label, so the lookups below have something
        // to find if the graph keeps them.
        for (auto [s, t, w] : es) edges.push_back(Edge{s, t, w, 7.0, "label"});
        ArrayGraph g(n, std::move(edges));
        // Stays true only if no edge yields a label or a secondary weight; a graph without edges
        // also gives true.
        bool labels_empty = true;
        for (std::uint32_t u = 0; u < g.node_count(); ++u)
            for (auto v : g.outgoing_targets(u))
                labels_empty = labels_empty && !g.edge_label(u, v) && !g.edge_secondary_weight(u, v);
        return py::make_tuple(g.offsets, g.targets, g.weights, labels_empty);
    });
}

#include "core/ring_index.hpp"

TARVIK_HOOK(core_ring_index) {
    // (indexed answers, plain answers) for many points against one ring.
    m.def("ring_index_vs_plain", [](const std::vector<std::pair<double, double>>& points,
                                    const std::vector<std::pair<double, double>>& ring) {
        std::vector<Coord> r;
        for (auto [a, b] : ring) r.push_back({a, b});
        const RingIndex idx(r);
        std::vector<bool> fast, plain;
        for (auto [a, b] : points) {
            // Both tests see the same point and the same ring, so position i of the two lists can
            // be compared directly.
            fast.push_back(idx.contains({a, b}));
            plain.push_back(point_in_polygon({a, b}, r));
        }
        return py::make_tuple(fast, plain);
    });
}
