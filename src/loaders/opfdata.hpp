#pragma once
// OPFData example files (JSON): buses as nodes, AC lines and transformers as arcs in both
// directions, with capacities in MVA.
#include <string>

#include "loaders/network_load.hpp"

namespace tarvik {

// runtime_error "OPFData: cannot open file: <path>", "OPFData: failed to read file: <path>" (a read
// that fails part way), "OPFData: invalid JSON in <path>: <parse error>", "OPFData: missing
// top-level 'grid' object in <path>", "OPFData: missing 'grid.nodes' in <path>", "OPFData: missing
// 'grid.nodes.bus' array in <path>", and the edge-group errors "OPFData: senders/receivers length
// mismatch in edge group '<group>'" and "OPFData: bus id out of range in edge group '<group>'"; a
// value of the wrong type raises the JSON library's type error. Numbers read as in the C locale.
NetworkLoadResult load_opfdata_graph(const std::string& path);

}  // namespace tarvik
