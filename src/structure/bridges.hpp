#pragma once
// Bridges of the undirected view of a graph: every arc u -> v (u != v) belongs to the pair
// {min, max}; a pair joined by three or more arcs (either direction) is never a bridge.
#include <cstdint>
#include <utility>
#include <vector>

#include "core/graph.hpp"

namespace tarvik {

struct BridgeResult {
    // (smaller id, larger id), ascending by first then second, no duplicates.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> bridges;
    // Empty from find_bridges; one detour distance per bridge once costs are computed.
    std::vector<double> costs;
};

struct EdgeBridgeInfo {
    // Both indexed by CSR edge index. Every arc of a bridge pair is flagged, whatever its direction.
    std::vector<std::uint8_t> is_bridge;
    // Nodes on the smaller side of the bridge's cut within its component; 0 for non-bridges.
    std::vector<std::uint32_t> cut_size;
};

BridgeResult find_bridges(const ArrayGraph& graph);
EdgeBridgeInfo bridge_edge_info(const ArrayGraph& graph);

}  // namespace tarvik
