#pragma once
// GridSFM power-grid model files (JSON): buses with coordinates as nodes, in-service branches as
// directed edges weighted by length in km, with capacities in MVA.
#include <string>

#include "loaders/network_load.hpp"

namespace tarvik {

// runtime_error "Cannot open GridSFM model file: <path>", "Invalid JSON in GridSFM model file
// '<path>': <parse error>", "GridSFM model file missing object field 'bus': <path>" (and
// 'branch'), "Failed to read GridSFM model file: <path>" where a read fails part way; a value of the
// wrong type raises the JSON library's type error. Numbers read as in the C locale.
NetworkLoadResult load_gridsfm_network(const std::string& path);

}  // namespace tarvik
