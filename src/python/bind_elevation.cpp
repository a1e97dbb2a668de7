/*
 * Gives Python per-node elevations, built from an array, loaded from SRTM files for the nodes of a
 * graph or read back from a saved file, with lookups by node and by edge.
 */
#include <pybind11/stl.h>

#include "loaders/elevation.hpp"
#include "loaders/srtm.hpp"
#include "python/bindings.hpp"

namespace tarvik::py_bind {

void bind_block_22(py::module_& m) {
    py::class_<ElevationData>(m, "ElevationData")
        .def_property_readonly("node_elevation", [](const ElevationData& e) { return e.node_elevation; })
        .def("has_elevation", &ElevationData::has_elevation, py::arg("node"))
        .def("edge_max_elevation", &ElevationData::edge_max_elevation, py::arg("u"), py::arg("v"));
    m.def("elevation_from_array", &elevation_from_array, py::arg("elevations"),
          "Create ElevationData from a vector of per-node elevations");
    m.def("load_srtm_elevation", &load_srtm_elevation, py::arg("graph").none(false), py::arg("srtm_dir"),
          "Load SRTM HGT elevation data for graph nodes");
    // The arguments are converted before the guard releases the interpreter lock, so other Python
    // threads can run during the write.
    m.def("save_elevation", &save_elevation, py::arg("elevation").none(false), py::arg("path"),
          py::call_guard<release_lock>());
    m.def("load_elevation", &load_elevation, py::arg("path"));
}

}  // namespace tarvik::py_bind
