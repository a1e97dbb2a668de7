#include "ch/contraction.hpp"
#include "hook.hpp"
#include "regions/geojson.hpp"
#include "regions/reduced_graph.hpp"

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

TARVIK_HOOK(regions_reduced) {
    // crossing_edges has no property: {(region_a, region_b): [(reduced source, reduced target)]}.
    m.def("reduced_crossing_edges", [](const ReducedGraph& r) {
        py::dict out;
        for (const auto& [key, arcs] : r.crossing_edges) out[py::make_tuple(key.region_a, key.region_b)] = arcs;
        return out;
    });
    // The native builder over a bare node_region list (regions with ids and empty boundaries).
    m.def("build_reduced_graph",
          [](const ArrayGraph& g, const ContractionResult& ch, const std::vector<std::int32_t>& node_region,
             const std::vector<std::string>& region_ids, const std::vector<std::uint32_t>& provided) {
              std::vector<RegionInfo> regions;
              for (const auto& id : region_ids) regions.push_back({id, {}});
              ReducedGraphConfig cfg;
              cfg.method = ReducedGraphConfig::Centrality::PROVIDED;
              cfg.precomputed_centrals = provided;
              return build_reduced_graph(g, ch, node_region, regions, cfg);
          });
}
