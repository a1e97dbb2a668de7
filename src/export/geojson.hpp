#pragma once
// GeoJSON of routes (a LineString Feature, with the route's fragility when given) and of location
// results (a FeatureCollection with the analysed centre as a Point). Keys come out in ascending byte
// order, non-finite numbers as null, doubles in their shortest round-trip form.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/graph.hpp"
#include "fragility/fragility_result.hpp"

namespace tarvik {

// Route Feature; ids without a coordinate (also ids beyond the graph) add no position.
nlohmann::json path_to_geojson(const ArrayGraph& graph, const std::vector<std::uint32_t>& path,
                               const FragilityResult* fragility);

struct LocationFragilityResult;

// Location FeatureCollection: one Point feature at `center` (the caller's, not the result's) with
// the headline figures of the analysis as properties.
nlohmann::json location_fragility_to_geojson(const LocationFragilityResult& result, Coord center);
std::string location_fragility_to_geojson_text(const LocationFragilityResult& result, Coord center);

// Indented text (two spaces) and one line feed, replacing the target only once all of it is
// written. Raises "Cannot open file for writing: <path>", and "Failed to write file: <path>" when
// writing, closing or the rename fails.
void write_geojson(const nlohmann::json& document, const std::string& path);

// The route Feature as compact text (no whitespace anywhere), for callers that want the text only.
std::string path_to_geojson_text(const ArrayGraph& graph, const std::vector<std::uint32_t>& path,
                                 const FragilityResult* fragility);

// Bottleneck of a route for export: the first entry, replaced only by a later entry with a strictly
// greater ratio (ties keep the earliest; a NaN ratio never replaces). nullptr without entries.
const EdgeFragility* export_bottleneck(const FragilityResult& result);

}  // namespace tarvik
