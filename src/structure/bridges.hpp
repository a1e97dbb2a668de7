#pragma once
// Bridges of the undirected view of a graph: every arc u -> v (u != v) belongs to the pair
// {min, max}; a pair joined by three or more arcs (either direction) is never a bridge.
#include <cstdint>
#include <utility>
#include <vector>

#include "core/edge_filter.hpp"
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

struct ContractionResult;
class ShortcutIndex;

BridgeResult find_bridges(const ArrayGraph& graph);

// Replaces `costs` with one detour per bridge (a, b): the shortest a -> b distance that avoids the
// arc a -> b, from a blocked-edge query over the graph's hierarchy and shortcut index. Pairs are
// checked against the hierarchy before anything is written.
void compute_bridge_costs(BridgeResult& result, const ArrayGraph& graph, const ContractionResult& ch,
                          const ShortcutIndex& shortcut_index);
EdgeBridgeInfo bridge_edge_info(const ArrayGraph& graph);

enum class BridgeType : std::uint8_t {
    STRUCTURAL = 0,      // a bridge of the full graph too
    FILTER_INDUCED = 1,  // a bridge only because the filter left out part of a cycle
};

struct BridgeClassification {
    // Member order makes types go first on destruction.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> bridges;
    std::vector<BridgeType> types;
    std::uint32_t structural_count = 0;
    std::uint32_t filter_induced_count = 0;
};

// Bridges of the graph restricted to the edges the filter accepts (called once per edge, in CSR
// order), each labelled by whether the full graph has it as a bridge too. An empty filter throws
// std::bad_function_call once the graph has an edge.
BridgeClassification classify_bridges(const ArrayGraph& graph, const EdgeFilter& edge_filter);

}  // namespace tarvik
