#include "hook.hpp"
#include "regions/geojson.hpp"

using namespace tarvik;

TARVIK_HOOK(regions_geojson) {
    // The text loader has no binding of its own; regions come back as (id, label, [(lat, lon)]).
    m.def("load_regions_geojson_string",
          [](const std::string& text, const std::string& id_property, const std::string& label_property) {
              py::list out;
              for (const RegionSpec& r : load_regions_geojson_string(text, GeoJSONLoadConfig{id_property, label_property})) {
                  py::list ring;
                  for (const Coord& c : r.boundary.vertices) ring.append(py::make_tuple(c.lat, c.lon));
                  out.append(py::make_tuple(r.region_id, r.label, ring));
              }
              return out;
          },
          py::arg("text"), py::arg("id_property") = "GEOID", py::arg("label_property") = "NAMELSAD");
}
