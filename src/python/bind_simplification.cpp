/*
 * Gives Python the graph simplification call, its settings and its results, plus a standalone
 * function that thins edge geometry. A config and a graph go into simplify_graph, and the result
 * object that comes back is the way to the node and edge counts, the degradation report and the
 * simplified edges' geometry. define_bindings runs the block for the report and the block for the
 * geometry before the one for the result, so those classes are already known when the result class
 * is set up. Coordinates and offsets leave as NumPy copies that do not depend on the native
 * object's lifetime.
 */
#include <pybind11/stl.h>

#include "core/edge_geometry.hpp"
#include "python/bindings.hpp"
#include "python/convert.hpp"
#include "ch/contraction.hpp"
#include "ch/shortcut_index.hpp"
#include "structure/simplification.hpp"

namespace tarvik::py_bind {

namespace {

// Copies k points into a new (k, 2) array, latitude in column 0 and longitude in column 1. With k
// = 0 the loop never reads p, so a null pointer is fine and the result keeps its two columns with
// shape (0, 2).
py::array_t<double> coords_array(const Coord* p, std::size_t k) {
    py::array_t<double> out({static_cast<py::ssize_t>(k), py::ssize_t{2}});
    // Checks the number of dimensions once, here; the writes in the loop are then not
    // bounds-checked, so the loop must stay within the shape given above.
    auto w = out.mutable_unchecked<2>();
    for (std::size_t i = 0; i < k; ++i) {
        w(i, 0) = p[i].lat;
        w(i, 1) = p[i].lon;
    }
    return out;
}

}  // namespace

void bind_block_13_geometry(py::module_& m) {
    // Neither argument has a default, so a caller has to choose the tolerance.
    m.def("simplify_edge_geometry", &simplify_edge_geometry, py::arg("geometry"), py::arg("tolerance"),
          "Douglas-Peucker downscale of per-edge geometry (degrees; endpoints kept).");
}

void bind_block_25(py::module_& m) {
    using Stage = DegradationReport::StageReport;
    // Registered before DegradationReport so that the signature of its stages property can name
    // the Python class. Neither class binds a constructor: Python receives these objects from
    // native code and cannot create them.
    py::class_<Stage>(m, "StageReport")
        .def_readonly("stage_name", &Stage::stage_name)
        .def_readonly("nodes_before", &Stage::nodes_before)
        .def_readonly("nodes_after", &Stage::nodes_after)
        .def_readonly("edges_before", &Stage::edges_before)
        .def_readonly("edges_after", &Stage::edges_after);
    py::class_<DegradationReport>(m, "DegradationReport")
        .def_readonly("od_pairs_sampled", &DegradationReport::od_pairs_sampled)
        .def_readonly("max_stretch", &DegradationReport::max_stretch)
        .def_readonly("p99_stretch", &DegradationReport::p99_stretch)
        .def_readonly("p95_stretch", &DegradationReport::p95_stretch)
        .def_readonly("p90_stretch", &DegradationReport::p90_stretch)
        .def_readonly("median_stretch", &DegradationReport::median_stretch)
        .def_readonly("mean_stretch", &DegradationReport::mean_stretch)
        .def_readonly("pairs_connected_before", &DegradationReport::pairs_connected_before)
        .def_readonly("pairs_connected_after", &DegradationReport::pairs_connected_after)
        .def_readonly("pairs_disconnected", &DegradationReport::pairs_disconnected)
        .def_readonly("connectivity_ratio", &DegradationReport::connectivity_ratio)
        .def_readonly("original_bridges", &DegradationReport::original_bridges)
        .def_readonly("preserved_bridges", &DegradationReport::preserved_bridges)
        .def_readonly("all_bridges_preserved", &DegradationReport::all_bridges_preserved)
        // Elements are the report's own entries and keep it alive.
        .def_readonly("stages", &DegradationReport::stages);
}

void bind_block_26(py::module_& m) {
    // offsets and points build a whole new array on each read, so a loop over edges should keep
    // them in a local or call polyline, which copies one edge's points only. Writing to such an
    // array leaves the geometry unchanged.
    py::class_<EdgeGeometry>(m, "EdgeGeometry")
        .def_property_readonly(
            "offsets", [](const EdgeGeometry& g) { return to_numpy(g.offsets); },
            "Prefix-sum offsets into points; size edge_count+1 (empty when no geometry).")
        .def_property_readonly(
            "points", [](const EdgeGeometry& g) { return coords_array(g.points.data(), g.points.size()); },
            "All polyline vertices as an (M, 2) array of [lat, lon].")
        .def_property_readonly("edge_count", &EdgeGeometry::edge_count)
        .def_property_readonly("empty", &EdgeGeometry::empty)
        .def("__len__", &EdgeGeometry::edge_count)
        .def(
            "polyline",
            [](const EdgeGeometry& g, std::uint32_t edge) {
                // Keeps both offset reads below in range, since offsets has one entry more than
                // there are edges. A negative index never gets here: it does not convert to uint32
                // and raises TypeError, so indices do not count from the end as in a Python list.
                if (edge >= g.edge_count()) throw py::index_error("edge index out of range");
                // With offsets [0, 3, 5], edge 1 gives b = 3 and e = 5, so points 3 and 4 come
                // back as a (2, 2) array. Equal offsets give an empty (0, 2) array.
                const std::uint32_t b = g.offsets[edge], e = g.offsets[edge + 1];
                return coords_array(g.points.data() + b, e - b);
            },
            py::arg("edge"), "Edge e's polyline as a (k, 2) array of [lat, lon].");
}

}  // namespace tarvik::py_bind

namespace tarvik::py_bind {

void bind_block_27(py::module_& m) {
    // Has to come before simplify_graph below, whose default config is turned into a Python object
    // at registration and needs this class by then.
    py::class_<SimplificationConfig>(m, "SimplificationConfig")
        .def(py::init<>())
        .def_readwrite("contract_degree2", &SimplificationConfig::contract_degree2)
        .def_readwrite("ch_level_keep_fraction", &SimplificationConfig::ch_level_keep_fraction)
        .def_readwrite("preserve_bridges", &SimplificationConfig::preserve_bridges)
        .def_readwrite("estimate_degradation", &SimplificationConfig::estimate_degradation)
        .def_readwrite("degradation_samples", &SimplificationConfig::degradation_samples)
        .def_readwrite("seed", &SimplificationConfig::seed)
        .def_readwrite("emit_geometry", &SimplificationConfig::emit_geometry);
    // The graph getter returns its member by value, while the def_readonly members that are bound
    // classes are handed out as references that keep the result alive.
    py::class_<SimplificationResult>(m, "SimplificationResult")
        .def_property_readonly("graph", [](const SimplificationResult& r) { return r.graph; })
        .def_readonly("new_to_original", &SimplificationResult::new_to_original)
        .def_readonly("original_nodes", &SimplificationResult::original_nodes)
        .def_readonly("original_edges", &SimplificationResult::original_edges)
        .def_readonly("simplified_nodes", &SimplificationResult::simplified_nodes)
        .def_readonly("simplified_edges", &SimplificationResult::simplified_edges)
        .def_readonly("degradation", &SimplificationResult::degradation)
        .def_readonly("edge_geometry", &SimplificationResult::edge_geometry)
        .def("__repr__", [](const SimplificationResult& r) {
            // For 10 nodes cut to 4 and 24 edges cut to 8 this reads
            // "SimplificationResult(nodes=10 -> 4, edges=24 -> 8)".
            return "SimplificationResult(nodes=" + std::to_string(r.original_nodes) + " -> " +
                   std::to_string(r.simplified_nodes) + ", edges=" + std::to_string(r.original_edges) + " -> " +
                   std::to_string(r.simplified_edges) + ")";
        });
    // None for ch or shortcut_index arrives as a null pointer, while None for graph is refused
    // with TypeError. The default config is one Python object shared by all calls that omit it;
    // taking config by value means that moving from it uses up a copy and leaves that shared
    // object as it was.
    m.def(
        "simplify_graph",
        [](const ArrayGraph& graph, const ContractionResult* ch, const ShortcutIndex* shortcut_index,
           SimplificationConfig config) { return simplify_graph(graph, ch, shortcut_index, std::move(config)); },
        py::arg("graph").none(false), py::arg("ch") = py::none(), py::arg("shortcut_index") = py::none(),
        py::arg("config") = SimplificationConfig(), "Simplify graph with configurable pruning and degradation estimation");
}

}  // namespace tarvik::py_bind
