#pragma once
// Regions from GeoJSON FeatureCollections: one region per Polygon or MultiPolygon feature, its
// boundary the outer ring of the (first) polygon.
#include <string>
#include <vector>

#include "regions/assignment.hpp"

namespace tarvik {

struct GeoJSONLoadConfig {
    std::string region_id_property = "GEOID";
    std::string label_property = "NAMELSAD";
};

// Reads the first JSON value of the file (whatever follows it is ignored). runtime_error
// "Cannot open GeoJSON file: <path>", also for a path that is not a regular file; "Failed to read
// GeoJSON file: <path>" where a read fails part way; the JSON library's parse and type errors
// propagate. Numbers read as in the C locale, here and from text.
std::vector<RegionSpec> load_regions_geojson(const std::string& path, const GeoJSONLoadConfig& config = {});

// Strict parse of the whole text (only whitespace may follow the value).
std::vector<RegionSpec> load_regions_geojson_string(const std::string& text, const GeoJSONLoadConfig& config = {});

}  // namespace tarvik
