#pragma once
// The composite fragility index of one area (a county cut out of a road network by its boundary),
// its records, and the analysis context that prepares an area once for many runs.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/geometry.hpp"
#include "core/graph.hpp"
#include "core/subgraph.hpp"
#include "fragility/fragility_result.hpp"
#include "metrics/betweenness.hpp"
#include "structure/bridges.hpp"

namespace tarvik {

struct ContractionResult;
class ShortcutIndex;

// Used as given: neither normalised nor checked.
struct CountyFragilityWeights {
    double bridge_weight = 0.3;
    double connectivity_weight = 0.25;
    double accessibility_weight = 0.25;
    double fragility_weight = 0.2;
};

struct CountyFragilityConfig {
    Polygon boundary;                      // ignored when a valid analysis context is given
    std::uint32_t betweenness_samples = 0;  // 0 = every node is a betweenness source
    std::uint32_t od_sample_count = 100;    // origin-destination draws; 0 = no sample
    std::uint64_t seed = 42;
    CountyFragilityWeights weights;
    std::vector<std::uint64_t> auxiliary_values;  // carried for callers, never read here
    // Full-graph (source, target) pairs treated as removed in both directions, in the
    // origin-destination sample only; pairs not inside the analysed graph are ignored.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> removed_edges;
    bool skip_spectral = false;  // leave algebraic connectivity and Kirchhoff index at 0.0
};

// A node of an area with out-edges leaving it.
struct EntryPoint {
    std::uint32_t original_node = INVALID_NODE;  // full-graph id
    std::uint32_t local_node = INVALID_NODE;     // index in the subgraph or working graph
    std::vector<std::uint32_t> outside_targets;  // full-graph heads outside the area, CSR order, repeats kept
};

struct CountyFragilityResult {
    double composite_index = 0.0;
    BridgeResult bridges;  // local ids of the analysed graph
    BetweennessResult betweenness;
    double algebraic_connectivity = 0.0;
    double kirchhoff_index_value = 0.0;
    std::vector<EntryPoint> entry_points;
    std::vector<FragilityResult> accessibility_routes;
    double accessibility_score = 0.0;
    std::vector<FragilityResult> sampled_fragilities;  // one per drawn pair with distinct ends
    double fragility_p25 = 0.0;
    double fragility_p50 = 0.0;
    double fragility_p75 = 0.0;
    double fragility_p90 = 0.0;
    double fragility_p99 = 0.0;
    std::uint32_t subgraph_nodes = 0;
    std::uint32_t subgraph_edges = 0;
    std::uint32_t entry_point_count = 0;
};

struct AnalysisContextConfig {
    Polygon boundary;
    bool simplify = true;  // contract degree-2 chains of areas above 100 nodes
};

// One area prepared once; immutable after build_analysis_context. Copies share the two graphs.
struct AnalysisContext {
    SubgraphResult subgraph;
    std::shared_ptr<ArrayGraph> working_graph;  // contracted graph when simplified, else subgraph.graph
    std::vector<std::uint32_t> working_to_original;  // INVALID_NODE where the contraction map leaves the subgraph
    BridgeResult bridges;                         // working ids
    std::vector<EntryPoint> entry_points;         // local_node = working id
    double extraction_seconds = 0.0;
    double simplification_seconds = 0.0;
    double bridges_seconds = 0.0;
    double entry_points_seconds = 0.0;
    double total_seconds = 0.0;  // 0 for an empty area
    std::uint32_t subgraph_nodes = 0;
    std::uint32_t subgraph_edges = 0;
    std::uint32_t working_nodes = 0;
    std::uint32_t working_edges = 0;
    double node_ratio = 1.0;
    bool simplified = false;
    // ArrayGraph::fingerprint of the graph the context was cut from; 0 when unknown.
    std::uint64_t graph_fingerprint = 0;

    bool valid() const { return working_graph && working_graph->node_count() > 0; }
};

// Composite index of the area: bridges, betweenness, spectral values (unless skip_spectral),
// accessibility and an origin-destination sample with config.removed_edges blocked. With a valid
// `context` its working graph is analysed and `boundary`, `ch` and `shortcut_index` serve nothing.
// An area without nodes gives the all-zero result. Reentrant: keeps no shared state, so several
// threads may call it at once on the same inputs. invalid_argument "county_fragility_index: ..."
// for a hierarchy, shortcut index or context (valid or not) of another graph, an od_sample_count
// above 1048576 (kMaxOdSamples), a non-finite boundary vertex (when the boundary is used) and a
// negative arc in the analysed graph.
CountyFragilityResult county_fragility_index(const ArrayGraph& graph, const ContractionResult& ch,
                                             const ShortcutIndex& shortcut_index, const CountyFragilityConfig& config,
                                             const AnalysisContext* context = nullptr);

// Bytes the allocator takes for a block of `bytes` (glibc: an 8-byte header, 16-byte steps, 32 at
// the least); none for none. The unit of the memory counts below.
inline std::uint64_t heap_block_bytes(std::uint64_t bytes) {
    if (bytes == 0) return 0;
    const std::uint64_t block = (bytes + 8 + 15) / 16 * 16;
    return block < 32 ? 32 : block;
}

// Bytes a result holds: its record and the blocks of all its lists (by capacity), the trip
// records' own lists and the entry points' and routes' included.
std::uint64_t held_bytes(const CountyFragilityResult& result);

// Bytes of one trip record of the origin-destination sample at most: the record and the blocks of
// its two-node path and its one entry (120 on x86-64).
std::uint64_t trip_record_bytes();

// What one county_fragility_index call takes while it runs, at most, on one thread, estimated for
// an area of `area_nodes` nodes and `area_edges` arcs cut from a graph of `graph_nodes` nodes:
// - per origin-destination draw: its pair, its index among its origin's pairs, its two distances,
//   its record and its ratio (kCountyDrawBytes);
// - per node and arc of the area: its copy, local graph, bridges, betweenness searches and scores,
//   spectral values and search rows (measured at about 380 bytes a node on Porto's roads, 1.9 arcs
//   a node);
// - per node of the whole graph: the route trees or the hierarchy query the accessibility term
//   runs over the whole graph (about 140 to 225 bytes a node measured; kBatchThreadBytesPerNode).
// At 1,048,576 draws on a small area of Andorra this gives 177 MB, where about 125 MB were measured.
inline constexpr std::uint64_t kCountyDrawBytes = 160;
inline constexpr std::uint64_t kCountyAreaNodeBytes = 256;
inline constexpr std::uint64_t kCountyAreaEdgeBytes = 128;
inline constexpr std::uint64_t kCountyGraphNodeBytes = 256;
std::uint64_t county_analysis_bytes(std::uint64_t graph_nodes, std::uint64_t area_nodes, std::uint64_t area_edges,
                                    std::uint64_t od_sample_count);

// The checks of a county configuration that need no graph, for the analyses that run the county index
// several times (named `fn` in the errors): invalid_argument "<fn>: boundary vertex <i> is not finite"
// and "<fn>: od_sample_count must be at most 1048576" (kMaxOdSamples).
void check_county_config(const char* fn, const CountyFragilityConfig& config);

// Cuts the area, contracts its degree-2 chains (above 100 nodes, when asked), finds its bridges and
// entry points, and times each stage. `ch` and `shortcut_index` are accepted and not read.
AnalysisContext build_analysis_context(const ArrayGraph& graph, const ContractionResult& ch,
                                       const ShortcutIndex& shortcut_index, const AnalysisContextConfig& config);

}  // namespace tarvik
