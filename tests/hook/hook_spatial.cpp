/*
 * Opens the edge index, the snapper and the hierarchy queries between snapped points to Python
 * tests. Arrays and tuples are converted to native structs, the native call runs, and its result
 * is flattened into dicts, lists or NumPy arrays that own their data. Index and snap hooks build
 * their structure anew in each call, except those that load an index from a file. The query hooks
 * take hand-made snap results, so they need no snapper.
 */
#include <chrono>
#include <string>

#include "core/graph.hpp"
#include "hook.hpp"
#include "ch/snapped_query.hpp"
#include "spatial/edge_index.hpp"
#include "spatial/snap_quality.hpp"
#include "spatial/snapper.hpp"

using namespace tarvik;

namespace {

using f64_array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Rows are (lat, lon) pairs, so the array must have two columns. Other element types and memory
// layouts have already been converted to contiguous doubles by the f64_array type.
std::vector<Coord> coords_from(const f64_array& a) {
    // Tested first because an empty Python list becomes a one-dimensional array, which
    // unchecked<2>() would refuse with an exception.
    if (a.size() == 0) return {};
    auto r = a.unchecked<2>();
    std::vector<Coord> out(static_cast<std::size_t>(r.shape(0)));
    for (py::ssize_t i = 0; i < r.shape(0); ++i) out[static_cast<std::size_t>(i)] = {r(i, 0), r(i, 1)};
    return out;
}

// Copies into a newly allocated array, so the result does not depend on the lifetime of v.
template <class T>
py::array_t<T> arr(const std::vector<T>& v) {
    py::array_t<T> out(static_cast<py::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), out.mutable_data());
    return out;
}

// Gives one row per box with both latitudes before both longitudes, the order in which
// bbox_min_dist below takes its bounds. An empty list still gives a two-dimensional array, of
// shape (0, 4).
py::array_t<double> box_rows(const std::vector<EdgeIndex::BBox>& b) {
    py::array_t<double> out({static_cast<py::ssize_t>(b.size()), py::ssize_t{4}});
    auto w = out.mutable_unchecked<2>();
    for (std::size_t i = 0; i < b.size(); ++i) {
        w(i, 0) = b[i].min_lat;
        w(i, 1) = b[i].max_lat;
        w(i, 2) = b[i].min_lon;
        w(i, 3) = b[i].max_lon;
    }
    return out;
}

// Splits the index's structs into parallel arrays: entry i of each node array describes node i,
// and entry i of each edge array describes edge record i. Storage order is kept, so two indexes
// can be compared element by element.
py::dict index_arrays(const EdgeIndex& idx) {
    std::vector<EdgeIndex::BBox> node_boxes;
    std::vector<std::uint32_t> first, count, src, tgt, edge;
    std::vector<std::uint8_t> leaf;
    for (const auto& n : idx.nodes) {
        node_boxes.push_back(n.bbox);
        first.push_back(n.first);
        count.push_back(n.count);
        // Kept as a byte, so Python receives a uint8 array beside the other node arrays.
        leaf.push_back(n.is_leaf);
    }
    for (const auto& e : idx.edges) {
        src.push_back(e.source);
        tgt.push_back(e.target);
        edge.push_back(e.edge);
    }
    std::vector<double> lat, lon;
    for (const auto& c : idx.coords) {
        lat.push_back(c.lat);
        lon.push_back(c.lon);
    }
    py::dict d;
    d["node_bbox"] = box_rows(node_boxes);
    d["node_first"] = arr(first);
    d["node_count"] = arr(count);
    d["node_is_leaf"] = arr(leaf);
    d["edge_source"] = arr(src);
    d["edge_target"] = arr(tgt);
    d["edge_edge"] = arr(edge);
    d["bboxes"] = box_rows(idx.bboxes);
    d["coord_lat"] = arr(lat);
    d["coord_lon"] = arr(lon);
    return d;
}

// Keeps the order in which the query returned the candidates, so tests can check the ranking as
// well as the members.
py::list candidates(const std::vector<EdgeIndex::Candidate>& cs) {
    py::list out;
    for (const auto& c : cs) out.append(py::make_tuple(c.source, c.target, c.edge, c.distance));
    return out;
}

py::dict snap_dict(const SnapResult& s) {
    py::dict d;
    d["source"] = s.source;
    d["target"] = s.target;
    d["fraction"] = s.fraction;
    d["projected"] = py::make_tuple(s.projected.lat, s.projected.lon);
    d["weight_to_source"] = s.weight_to_source;
    d["weight_to_target"] = s.weight_to_target;
    d["distance_m"] = s.distance_m;
    d["at_node"] = s.at_node;
    d["edge_weight"] = s.edge_weight;
    return d;
}

py::dict report_dict(const SnapQualityReport& r) {
    py::dict d;
    d["total"] = r.total;
    d["succeeded"] = r.succeeded;
    d["failed"] = r.failed;
    d["exact_node"] = r.exact_node;
    d["warned"] = r.warned;
    d["p50_distance_m"] = r.p50_distance_m;
    d["p90_distance_m"] = r.p90_distance_m;
    d["p95_distance_m"] = r.p95_distance_m;
    d["p99_distance_m"] = r.p99_distance_m;
    d["max_distance_m"] = r.max_distance_m;
    return d;
}

// steady_clock never goes backwards, so an adjustment of the system time cannot distort a measured
// span.
double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

TARVIK_HOOK(spatial_index) {
    // Raw arrays rather than a Graph, so coordinate arrays shorter than the node count can be tried.
    m.def("edge_index_build", [](const f64_array& coords, std::vector<std::uint32_t> offsets,
                                 std::vector<std::uint32_t> targets) {
        return index_arrays(EdgeIndex::build(coords_from(coords), offsets, targets));
    });
    m.def("edge_index_query", [](const f64_array& coords, std::vector<std::uint32_t> offsets,
                                 std::vector<std::uint32_t> targets, double lat, double lon, std::size_t k) {
        // The index lives only for this expression; the candidates are returned by value as Python
        // tuples.
        return candidates(EdgeIndex::build(coords_from(coords), offsets, targets).query_nearest({lat, lon}, k));
    });
    m.def("bbox_min_dist", [](double min_lat, double max_lat, double min_lon, double max_lon, double lat, double lon) {
        return EdgeIndex::bbox_min_dist({min_lat, max_lat, min_lon, max_lon}, {lat, lon});
    });
    m.def("edge_index_save", [](const f64_array& coords, std::vector<std::uint32_t> offsets,
                                std::vector<std::uint32_t> targets, const std::string& path) {
        // Together with edge_index_load this allows a round trip: the dict from the loaded file
        // can be compared with the one edge_index_build gives for the same arrays.
        EdgeIndex::build(coords_from(coords), offsets, targets).save(path);
    });
    m.def("edge_index_load", [](const std::string& path) { return index_arrays(EdgeIndex::load(path)); });
    m.def("edge_index_load_query", [](const std::string& path, double lat, double lon, std::size_t k) {
        // Answers from the loaded index alone, without the original arrays, so it shows whether
        // the file holds what a query needs.
        return candidates(EdgeIndex::load(path).query_nearest({lat, lon}, k));
    });
}

TARVIK_HOOK(spatial_snap) {
    m.def("snapper_snap", [](const ArrayGraph& g, double lat, double lon, double max_distance_m) {
        return snap_dict(Snapper(g).snap({lat, lon}, max_distance_m));
    });
    m.def("snapper_snap_batch", [](const ArrayGraph& g, const f64_array& points, double max_distance_m) {
        // Two separate spans are timed: build_s covers the construction of the snapper and snap_s
        // the batch call. Converting the points falls between them and counts in neither.
        const auto t0 = std::chrono::steady_clock::now();
        Snapper snapper(g);
        const double build_s = seconds_since(t0);
        const std::vector<Coord> pts = coords_from(points);
        const auto t1 = std::chrono::steady_clock::now();
        const std::vector<SnapResult> rs = snapper.snap_batch(pts, max_distance_m);
        const double snap_s = seconds_since(t1);
        std::vector<std::uint32_t> src, tgt;
        std::vector<double> frac, plat, plon, wts, wtt, dist, ew;
        std::vector<std::uint8_t> at;
        // Spreads the results over one vector per field; entry i of each describes result i, in
        // the order snap_batch returned them.
        for (const auto& s : rs) {
            src.push_back(s.source);
            tgt.push_back(s.target);
            frac.push_back(s.fraction);
            plat.push_back(s.projected.lat);
            plon.push_back(s.projected.lon);
            wts.push_back(s.weight_to_source);
            wtt.push_back(s.weight_to_target);
            dist.push_back(s.distance_m);
            at.push_back(s.at_node);
            ew.push_back(s.edge_weight);
        }
        py::dict d;
        d["source"] = arr(src);
        d["target"] = arr(tgt);
        d["fraction"] = arr(frac);
        d["projected_lat"] = arr(plat);
        d["projected_lon"] = arr(plon);
        d["weight_to_source"] = arr(wts);
        d["weight_to_target"] = arr(wtt);
        d["distance_m"] = arr(dist);
        d["at_node"] = arr(at);
        d["edge_weight"] = arr(ew);
        // The warning argument is fixed at 200.0 here; snap_quality_of lets the caller choose it.
        d["quality"] = report_dict(snap_quality(rs, 200.0));
        d["build_s"] = build_s;
        d["snap_s"] = snap_s;
        return d;
    });
    // Reports over hand-made results: (source, distance_m, at_node) per result.
    m.def("snap_quality_of", [](const std::vector<std::tuple<std::uint32_t, double, bool>>& items, double warn) {
        std::vector<SnapResult> rs;
        for (auto [s, d, at] : items) {
            // A new result for each item, so the fields not set below hold their defaults and
            // nothing carries over from the item before.
            SnapResult r;
            r.source = s;
            // The source doubles as the target, since the items carry a single node.
            r.target = s;
            r.distance_m = d;
            r.at_node = at;
            rs.push_back(r);
        }
        return report_dict(snap_quality(rs, warn));
    });
}

namespace {
// (source, target, weight_to_source, weight_to_target): the fields the hierarchy queries read.
SnapResult phantom(const std::tuple<std::uint32_t, std::uint32_t, double, double>& t) {
    // Fields outside the tuple keep their defaults, so these results suit only code that reads the
    // four set here.
    SnapResult r;
    // Assigns by position, so the order in tie must match the tuple: (3, 7, 1.5, 2.5) gives source
    // 3, target 7, weight_to_source 1.5 and weight_to_target 2.5.
    std::tie(r.source, r.target, r.weight_to_source, r.weight_to_target) = t;
    return r;
}
}  // namespace

TARVIK_HOOK(spatial_snapped_queries) {
    using Point = std::tuple<std::uint32_t, std::uint32_t, double, double>;
    m.def("snapped_distance", [](const ContractionResult& ch, const Point& a, const Point& b) {
        // A new query object for each call, so no earlier search can influence the answer;
        // snapped_distances below does the opposite.
        return snapped_distance(CHQuery(ch), phantom(a), phantom(b));
    });
    m.def("snapped_route", [](const ContractionResult& ch, const Point& a, const Point& b) {
        const RouteResult r = snapped_route(CHQuery(ch), phantom(a), phantom(b));
        return py::make_tuple(r.distance, r.path);
    });
    m.def("bidirectional_search_phantom", [](const ContractionResult& ch, const Point& a, const Point& b) {
        // Preset to the invalid marker, so a search that never assigns a meeting node hands that
        // marker back to Python.
        std::uint32_t meeting = INVALID_NODE;
        // The search writes the meeting node through its last argument, so the call must finish
        // before the tuple is built.
        const double d = bidirectional_search_phantom(CHQuery(ch), phantom(a), phantom(b), meeting);
        return py::make_tuple(d, meeting);
    });
    // One query object answering many pairs in turn, as a caller reusing its workspace would.
    m.def("snapped_distances", [](const ContractionResult& ch, const std::vector<Point>& a,
                                  const std::vector<Point>& b) {
        // Shared by all pairs on purpose: state left over from one search would show as a
        // difference from the single-pair hook.
        CHQuery q(ch);
        std::vector<double> out;
        // Stops at the end of the shorter list, so 3 points against 5 give 3 distances.
        for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) out.push_back(snapped_distance(q, phantom(a[i]), phantom(b[i])));
        return out;
    });
}
