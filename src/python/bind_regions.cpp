/*
 * Exposes region handling to Python: loading boundaries from GeoJSON, assigning graph nodes to
 * them, and using that assignment to find boundary nodes, summarize border edges, coarsen the
 * graph, build a reduced graph or write a binary file. Large members leave C++ in two ways: as
 * views tied to the owning Python object, or as copies made on each read. Config classes are
 * registered ahead of the functions that use them as defaults, because pybind11 converts defaults
 * at definition time. The stl.h include supplies the conversions for standard containers and has
 * to be visible wherever such types are bound.
 */
#include <pybind11/stl.h>

#include "ch/contraction.hpp"

#include "python/bindings.hpp"
#include "python/convert.hpp"
#include "regions/assignment.hpp"
#include "regions/borders.hpp"
#include "regions/coarsening.hpp"
#include "regions/geojson.hpp"
#include "regions/reduced_graph.hpp"
#include "regions/region_file.hpp"

namespace tarvik::py_bind {

namespace {

// The five boundary presets differ only in the two property names they read.
void def_geojson_preset(py::module_& m, const char* name, const char* id_property, const char* label_property,
                        const char* doc) {
    // The lambda captures the two property-name pointers, not their text, so the strings must live
    // as long as the module. The callers pass string literals, which do; the buffer of a temporary
    // string would dangle by the first Python call.
    m.def(
        name,
        [id_property, label_property](const std::string& path) {
            // The config is filled by position, identifier property first and label property
            // second. Calling load_tiger_states(path) therefore loads with region_id_property
            // "STATEFP" and label_property "NAME".
            return load_regions_geojson(path, GeoJSONLoadConfig{id_property, label_property});
        },
        py::arg("geojson_path"), doc);
}

// What a region file holds of an assignment, copied: every field but the boundaries.
RegionAssignment without_boundaries(const RegionAssignment& a) {
    // Filled by position, so the order here has to follow the field order of RegionAssignment. The
    // empty braces stand for the regions, which are added below.
    RegionAssignment out{a.region_index, {}, a.region_node_counts, a.unassigned_count};
    out.regions.reserve(a.regions.size());
    // Keeps the number and order of the regions, so position i in the copy matches position i in
    // the source. Three regions give three specs with their ids and labels and empty boundaries;
    // no regions give an empty list.
    for (const RegionSpec& r : a.regions) out.regions.push_back({r.region_id, r.label, {}});
    return out;
}

}  // namespace

void bind_block_35(py::module_& m) {
    py::class_<AssignmentConfig>(m, "AssignmentConfig")
        .def(py::init<>())
        .def_readwrite("seed", &AssignmentConfig::seed);
    // Reading boundary returns a reference into the spec and keeps the spec alive, so edits to it
    // change the spec. Assigning copies the polygon, so later edits to the assigned object do not
    // reach the spec.
    py::class_<RegionSpec>(m, "RegionSpec")
        .def(py::init<>())
        .def_readwrite("region_id", &RegionSpec::region_id)
        .def_readwrite("label", &RegionSpec::label)
        .def_property(
            "boundary", [](RegionSpec& s) -> Polygon& { return s.boundary; },
            [](RegionSpec& s, const Polygon& p) { s.boundary = p; }, py::return_value_policy::reference_internal);
    // The regions getter takes the Python object itself because views_of needs the owner along
    // with the vector; a region edited through such a view changes this assignment. In contrast,
    // region_index and region_node_counts return by value, so each read makes a copy and is best
    // kept in a variable when used in a loop.
    py::class_<RegionAssignment>(m, "RegionAssignment")
        .def_property_readonly("region_index", [](const RegionAssignment& a) { return a.region_index; })
        .def_property_readonly("regions",
                               [](py::object self) { return views_of(self.cast<RegionAssignment&>().regions, self); })
        .def_property_readonly("region_node_counts", [](const RegionAssignment& a) { return a.region_node_counts; })
        .def_readonly("unassigned_count", &RegionAssignment::unassigned_count)
        .def("region_id_of", &RegionAssignment::region_id_of, py::arg("node"));
    py::class_<GeoJSONLoadConfig>(m, "GeoJSONLoadConfig")
        .def(py::init<>())
        .def_readwrite("region_id_property", &GeoJSONLoadConfig::region_id_property)
        .def_readwrite("label_property", &GeoJSONLoadConfig::label_property);

    // The default AssignmentConfig is built once, when this line runs, and needs the class
    // registered above; otherwise importing the module would fail.
    m.def("assign_nodes_to_regions", &assign_nodes_to_regions, py::arg("graph").none(false), py::arg("regions"),
          py::arg("config").none(false) = AssignmentConfig(), "Assign graph nodes to geographic boundary regions");
    m.def(
        "load_regions_geojson",
        [](const std::string& path, const GeoJSONLoadConfig& config) {
            // Copied while the interpreter lock is held: other threads run while a lease is waited for.
            const GeoJSONLoadConfig copy = config;
            return load_regions_geojson(path, copy);
        },
        py::arg("geojson_path"), py::arg("config").none(false) = GeoJSONLoadConfig(),
        "Load boundary regions from a GeoJSON file");
    // Bound directly, with no lambda: the binding neither copies the assignment nor releases the
    // interpreter lock.
    m.def("boundary_nodes", &boundary_nodes, py::arg("graph").none(false), py::arg("assignment").none(false),
          "Find nodes at region boundaries");
    // All the preset arguments after the module are plain C strings, so swapping two of them still
    // compiles. The order is Python name, identifier property, label property, help text.
    def_geojson_preset(m, "load_tiger_counties", "GEOID", "NAMELSAD", "Load TIGER county boundaries (GEOID/NAMELSAD)");
    def_geojson_preset(m, "load_tiger_states", "STATEFP", "NAME", "Load TIGER state boundaries (STATEFP/NAME)");
    def_geojson_preset(m, "load_tiger_cbsas", "CBSAFP", "NAME", "Load TIGER CBSA boundaries (CBSAFP/NAME)");
    def_geojson_preset(m, "load_tiger_places", "GEOID", "NAMELSAD", "Load TIGER place boundaries (GEOID/NAMELSAD)");
    def_geojson_preset(m, "load_tiger_urban_areas", "UACE10", "NAME10",
                       "Load TIGER urban area boundaries (UACE10/NAME10)");

    py::class_<RegionPair>(m, "RegionPair")
        .def(py::init<>())
        .def_readwrite("region_a", &RegionPair::region_a)
        .def_readwrite("region_b", &RegionPair::region_b);
    // The regions property returns a reference to the RegionPair inside the summary and keeps the
    // summary alive while that pair is in use. The property itself has no setter.
    py::class_<BorderEdgeSummary>(m, "BorderEdgeSummary")
        .def_property_readonly(
            "regions", [](const BorderEdgeSummary& s) -> const RegionPair& { return s.regions; },
            py::return_value_policy::reference_internal)
        .def_readonly("edge_count", &BorderEdgeSummary::edge_count)
        .def_readonly("total_weight", &BorderEdgeSummary::total_weight)
        .def_readonly("min_weight", &BorderEdgeSummary::min_weight)
        .def_readonly("max_weight", &BorderEdgeSummary::max_weight);
    py::class_<BorderEdgeResult>(m, "BorderEdgeResult")
        .def_readonly("total_border_edges", &BorderEdgeResult::total_border_edges)
        .def_readonly("connected_pairs", &BorderEdgeResult::connected_pairs)
        .def_readonly("unassigned_edges", &BorderEdgeResult::unassigned_edges);
    m.def("summarize_border_edges", &summarize_border_edges, py::arg("graph").none(false),
          py::arg("assignment").none(false), "Summarize edges crossing region boundaries");
}

void bind_block_35_coarsening(py::module_& m) {
    py::class_<CoarseningConfig>(m, "CoarseningConfig")
        .def(py::init<>())
        .def_readwrite("compute_centroids", &CoarseningConfig::compute_centroids)
        .def_readwrite("min_border_edges", &CoarseningConfig::min_border_edges);
    // The graph stays owned by the result: get() only lends the pointer, and self goes along as
    // its owner. The other members are returned by value, a new copy on each read.
    py::class_<CoarseningResult>(m, "CoarseningResult")
        .def_property_readonly("graph",
                               [](py::object self) { return graph_view(self.cast<CoarseningResult&>().graph.get(), self); })
        .def_property_readonly("region_labels", [](const CoarseningResult& r) { return r.region_labels; })
        .def_property_readonly("region_ids", [](const CoarseningResult& r) { return r.region_ids; })
        .def_property_readonly("node_counts", [](const CoarseningResult& r) { return r.node_counts; })
        .def_property_readonly("internal_edge_counts", [](const CoarseningResult& r) { return r.internal_edge_counts; });
    // Needs three inputs besides the config, none of which may be None: the graph, the region
    // assignment and the border edges.
    m.def("coarsen_graph", &coarsen_graph, py::arg("graph").none(false), py::arg("assignment").none(false),
          py::arg("border_edges").none(false), py::arg("config").none(false) = CoarseningConfig(),
          "Coarsen graph by collapsing regions to single nodes");
}

void bind_block_40(py::module_& m) {
    m.def(
        "save_region_assignment",
        [](const RegionAssignment& assignment, const std::string& path) {
            // Views of its regions can rename them from another thread while the file is written:
            // the file is written from a copy of what it holds (the boundaries it does not hold).
            const RegionAssignment saved = without_boundaries(assignment);
            // Released only after the copy is complete, so reading the live assignment happens
            // under the lock and the file writing does not hold up other Python threads.
            release_lock release;
            save_region_assignment(saved, path);
        },
        py::arg("assignment").none(false), py::arg("path"), "Save a RegionAssignment to a binary file");
    // Since the file holds no boundaries, saving an assignment and loading it again brings back
    // ids and labels but not the polygons.
    m.def("load_region_assignment", &load_region_assignment, py::arg("path"),
          "Load a RegionAssignment from a binary file");
}

void bind_block_40_reduced(py::module_& m) {
    using Centrality = ReducedGraphConfig::Centrality;
    // The class object is kept in a variable because the enum needs it as its scope. In Python the
    // enum then reads ReducedGraphConfig.Centrality, not a module-level name.
    py::class_<ReducedGraphConfig> config(m, "ReducedGraphConfig");
    py::enum_<Centrality>(config, "Centrality")
        .value("GEOMETRIC_CENTROID", Centrality::GEOMETRIC_CENTROID)
        .value("HIGHEST_DEGREE", Centrality::HIGHEST_DEGREE)
        .value("PROVIDED", Centrality::PROVIDED);
    // Continues on the same class object; constructing a second py::class_ for this type would
    // make pybind11 throw. The enum is registered by now, so the generated signatures can use its
    // Python name.
    config.def(py::init<>())
        .def_readwrite("method", &ReducedGraphConfig::method)
        .def_readwrite("precomputed_centrals", &ReducedGraphConfig::precomputed_centrals)
        .def_readwrite("seed", &ReducedGraphConfig::seed);
    // Follows the pattern of CoarseningResult: the graph is a view owned by this object, and the
    // index members are copied on each read. Here valid is bound as a method, so Python has to
    // call it; the bare attribute is a bound method and always truthy.
    py::class_<ReducedGraph>(m, "ReducedGraph")
        .def_property_readonly("graph",
                               [](py::object self) { return graph_view(self.cast<ReducedGraph&>().graph.get(), self); })
        .def_property_readonly("node_region", [](const ReducedGraph& r) { return r.node_region; })
        .def_property_readonly("is_central", [](const ReducedGraph& r) { return r.is_central; })
        .def_property_readonly("central_of", [](const ReducedGraph& r) { return r.central_of; })
        .def_property_readonly("reduced_to_original", [](const ReducedGraph& r) { return r.reduced_to_original; })
        .def_property_readonly("original_to_reduced", [](const ReducedGraph& r) { return r.original_to_reduced; })
        .def("valid", &ReducedGraph::valid);
    // The keyword for the border argument is border here but border_edges in coarsen_graph.
    // Keyword names are part of the Python interface, so renaming either one breaks callers.
    m.def("build_reduced_geography_graph", &build_reduced_geography_graph, py::arg("graph").none(false),
          py::arg("ch").none(false), py::arg("assignment").none(false), py::arg("border").none(false),
          py::arg("config").none(false) = ReducedGraphConfig(),
          "Build a reduced graph from a RegionAssignment (adapter over build_reduced_graph)");
}

}  // namespace tarvik::py_bind
