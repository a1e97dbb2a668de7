/*
 * Turns routes and fragility results into text for other tools: GeoJSON strings handed back to
 * Python, and JSON Lines written to a path.
 */
#include <pybind11/stl.h>

#include "area/location_fragility.hpp"
#include "export/geojson.hpp"
#include "export/jsonl.hpp"
#include "python/bindings.hpp"

namespace tarvik::py_bind {

void bind_block_38(py::module_& m) {
    // Leaving out fragility passes None, meaning no extra properties, while None as the graph
    // raises TypeError.
    m.def("route_to_geojson", &path_to_geojson_text, py::arg("graph").none(false), py::arg("path"), py::arg("fragility") = py::none(),
        "Serialize a route path to a GeoJSON LineString Feature (string). If a FragilityResult is supplied, "
        "its bottleneck/distance properties are attached.");
    m.def("location_fragility_to_geojson", &location_fragility_to_geojson_text, py::arg("result").none(false),
          py::arg("center").none(false), "Serialize a LocationFragilityResult to a GeoJSON FeatureCollection (string).");
    // The arguments are converted before the lock is released, so the write does not walk the
    // caller's Python lists.
    m.def("write_fragility_jsonl", &write_fragility_jsonl, py::arg("results"), py::arg("od_pairs"), py::arg("path"),
          "Write batch fragility results to JSON Lines (.jsonl). Always available (no Arrow).",
          py::call_guard<release_lock>());
}

}  // namespace tarvik::py_bind
