#pragma once
// A graph over one central node per region and every border node: central-to-border arcs carry
// hierarchy distances, arcs between regions keep their own weights.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/graph.hpp"
#include "regions/assignment.hpp"
#include "regions/borders.hpp"

namespace tarvik {

struct ContractionResult;

struct ReducedGraphConfig {
    enum class Centrality : std::int32_t { GEOMETRIC_CENTROID = 0, HIGHEST_DEGREE = 1, PROVIDED = 2 };
    Centrality method = Centrality::GEOMETRIC_CENTROID;
    std::vector<std::uint32_t> precomputed_centrals;  // one per region; read only by PROVIDED
    std::uint64_t seed = 42;                          // not read
};

struct RegionInfo {
    std::string region_id;
    std::vector<Coord> boundary;
};

using ArcList = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Move-only; owns its graph (none when there were no regions).
struct ReducedGraph {
    std::unique_ptr<ArrayGraph> graph;
    std::vector<std::string> node_region;
    std::vector<bool> is_central;
    std::unordered_map<std::string, std::uint32_t> central_of;
    std::vector<std::uint32_t> reduced_to_original;
    std::unordered_map<std::uint32_t, std::uint32_t> original_to_reduced;
    // Original arcs between two regions as reduced (source, target), in CSR edge order.
    std::unordered_map<RegionPair, ArcList, RegionPairHash> crossing_edges;

    ReducedGraph() = default;
    ReducedGraph(const ReducedGraph&) = delete;
    ReducedGraph& operator=(const ReducedGraph&) = delete;
    ReducedGraph(ReducedGraph&&) noexcept = default;
    ReducedGraph& operator=(ReducedGraph&&) noexcept = default;

    bool valid() const { return graph && graph->node_count() > 0; }
};

// Central node per region (INVALID_NODE where none). invalid_argument for PROVIDED (or any other
// method value) when precomputed_centrals does not hold one entry per region.
std::vector<std::uint32_t> select_region_centrals(const ArrayGraph& graph, const std::vector<std::int32_t>& node_region,
                                                  const std::vector<RegionInfo>& regions,
                                                  const ReducedGraphConfig& config);

// invalid_argument "node_region size must equal graph.node_count()", "build_reduced_graph: region
// index ... is out of range", "build_reduced_graph: hierarchy ... does not match graph" (check_hierarchy_matches),
// and with GEOMETRIC_CENTROID "build_reduced_graph: region <r> boundary vertex <i> is not finite".
ReducedGraph build_reduced_graph(const ArrayGraph& graph, const ContractionResult& ch,
                                 const std::vector<std::int32_t>& node_region, const std::vector<RegionInfo>& regions,
                                 const ReducedGraphConfig& config = {});

// Adapter over an assignment; `border` does not influence the result. Its messages name
// build_reduced_geography_graph where those above name build_reduced_graph.
ReducedGraph build_reduced_geography_graph(const ArrayGraph& graph, const ContractionResult& ch,
                                           const RegionAssignment& assignment, const BorderEdgeResult& border,
                                           const ReducedGraphConfig& config = {});

}  // namespace tarvik
