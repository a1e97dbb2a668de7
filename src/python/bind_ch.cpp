/*
 * Exposes contraction hierarchies to Python, from building, saving and loading them to distance,
 * route and matrix queries, together with landmark lower bounds. A CH comes from one of the two
 * build functions or from CH.load, and a CHQuery is then constructed over it and keeps it alive.
 * Query answers return as floats, RouteResult objects or a numpy array. Saving and the default
 * build drop the interpreter lock while they run; the other bindings keep it.
 */
#include <pybind11/stl.h>

#include <string>

#include "ch/ch_file.hpp"
#include "ch/contraction.hpp"
#include "ch/landmarks.hpp"
#include "ch/query.hpp"
#include "core/c_numbers.hpp"
#include "python/bindings.hpp"
#include "python/convert.hpp"

namespace tarvik::py_bind {

namespace {

std::string route_repr(const RouteResult& r) {
    // INF_DISTANCE marks an unreachable target, so the text says so instead of printing the marker
    // as a length.
    if (r.distance == INF_DISTANCE) return "RouteResult(no path)";
    return "RouteResult(distance=" + format_fixed6(r.distance) + ", path_len=" + std::to_string(r.path.size()) + ")";
}

// Arcs are counted from the lengths of the two target arrays, upward and downward separately.
std::string ch_repr(const ContractionResult& ch) {
    return "CH(nodes=" + std::to_string(ch.num_nodes) + ", up_edges=" + std::to_string(ch.up_targets.size()) +
           ", down_edges=" + std::to_string(ch.down_targets.size()) + ")";
}

}  // namespace

void bind_block_01(py::module_& m) {
    // The path getter returns a copy, so each read builds a new list and edits to it do not reach
    // the result.
    py::class_<RouteResult>(m, "RouteResult")
        .def_readonly("distance", &RouteResult::distance)
        .def_property_readonly("path", [](const RouteResult& r) { return r.path; })
        .def("__repr__", &route_repr);
}

void bind_block_04(py::module_& m) {
    py::class_<ContractionResult> ch(m, "CH");
    ch.def_readonly("num_nodes", &ContractionResult::num_nodes);
    ch.def("__repr__", &ch_repr);
    // The guard drops the lock only after the path has become a std::string, so no Python object
    // is touched while the file is written.
    ch.def(
        "save", [](const ContractionResult& c, const std::string& path) { save_ch(c, path); }, py::arg("path"),
        py::call_guard<release_lock>());
    ch.def_static("load", &load_ch, py::arg("path"),
                  "Load a hierarchy written by CH.save. The file does not record the graph the hierarchy was "
                  "built from: the first analysis that pairs it with a graph compares its arcs with the graph's "
                  "and refuses a hierarchy of another graph.");

    py::class_<CHQuery> query(m, "CHQuery");
    // Ties the hierarchy (argument 2) to the new query (argument 1). Without it,
    // CHQuery(build_ch(g)) would let Python free the hierarchy at once, as no other name holds it.
    query.def(py::init<const ContractionResult&>(), py::arg("ch").none(false), py::keep_alive<1, 2>());
    query.def("distance", &CHQuery::distance, py::arg("source"), py::arg("target"));
    query.def("route", &CHQuery::route, py::arg("source"), py::arg("target"));
    query.def(
        "distance_matrix",
        [](const CHQuery& q, const std::vector<std::uint32_t>& origins, const std::vector<std::uint32_t>& destinations) {
            const std::vector<double> cells = q.distance_matrix(origins, destinations);
            // The array is laid out row by row, so a flat copy fills it in order. With 2 origins
            // and 3 destinations there are 6 cells, and cells[4] lands at out[1, 1].
            py::array_t<double> out({static_cast<py::ssize_t>(origins.size()), static_cast<py::ssize_t>(destinations.size())});
            // With no origins or no destinations there is nothing to copy, but the array keeps its
            // shape, such as (0, 3).
            if (!cells.empty()) std::copy(cells.begin(), cells.end(), out.mutable_data());
            return out;
        },
        py::arg("origins"), py::arg("destinations"), "Compute distance matrix, returns numpy array (origins x destinations)");

    // The lambda passes the graph alone and so leaves the build settings to C++;
    // build_ch_with_config is the way to choose them.
    m.def(
        "build_ch", [](const ArrayGraph& g) { return build_ch(g); }, py::arg("graph").none(false),
        py::call_guard<release_lock>(), "Build contraction hierarchy from graph");
    // Function form of CHQuery.route, with the same result.
    m.def(
        "route", [](const CHQuery& q, std::uint32_t source, std::uint32_t target) { return q.route(source, target); },
        py::arg("ch_query").none(false), py::arg("source"), py::arg("target"));
}

void bind_block_17(py::module_& m) {
    py::class_<LandmarkData>(m, "LandmarkData")
        .def_readonly("num_landmarks", &LandmarkData::num_landmarks)
        .def("lower_bound", &LandmarkData::lower_bound, py::arg("source"), py::arg("target"));
    // Calls that leave out the seed all pass 42.
    m.def("precompute_landmarks", &precompute_landmarks, py::arg("graph").none(false), py::arg("num_landmarks") = 16,
          py::arg("seed") = 42, "Precompute landmark distances for ALT lower bounds");
}

void bind_block_20(py::module_& m) {
    py::class_<CHBuildConfig>(m, "CHBuildConfig")
        .def(py::init<>())
        .def_readwrite("parallel", &CHBuildConfig::parallel)
        .def_readwrite("batch_size", &CHBuildConfig::batch_size);
    // The config arrives by value, so the build has its own copy and the caller's object stays as
    // it was.
    m.def(
        "build_ch_with_config", [](const ArrayGraph& g, CHBuildConfig cfg) { return build_ch(g, cfg); },
        py::arg("graph").none(false), py::arg("config").none(false), "Build CH with custom configuration");
}

}  // namespace tarvik::py_bind
