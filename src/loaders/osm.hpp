#pragma once
// OpenStreetMap road graphs: travel-time graphs (seconds) with node coordinates, read in one pass.
// The reader library stays inside osm.cpp; this header only names plain records.
#include <string>
#include <unordered_map>

#include "core/graph.hpp"
#include "loaders/edge_metadata.hpp"

namespace tarvik {

using SpeedTable = std::unordered_map<std::string, double>;  // km/h by highway class

struct OSMConfig {
    std::string pbf_path;      // format and compression are taken from the name
    SpeedTable speed_profile;  // ways whose class is not a key are ignored
    bool bidirectional = true; // two-way segments also yield the reverse edge
};

struct SpeedProfile {
    static SpeedTable car();
};

struct OSMLoadResult {
    ArrayGraph graph;
    EdgeMetadata metadata;  // CSR edge order of graph
};

ArrayGraph load_osm_graph(const OSMConfig& config);
// Same graph as load_osm_graph, plus the kept tags of every edge.
OSMLoadResult load_osm_graph_with_labels(const OSMConfig& config);

}  // namespace tarvik
