#pragma once
// Staged graph simplification: records, degree-2 chain contraction and the driver.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/edge_filter.hpp"
#include "core/edge_geometry.hpp"
#include "core/graph.hpp"

namespace tarvik {

struct ContractionResult;
class ShortcutIndex;

struct DegradationReport {
    struct StageReport {
        std::string stage_name;
        std::uint32_t nodes_before = 0;
        std::uint32_t nodes_after = 0;
        std::uint32_t edges_before = 0;
        std::uint32_t edges_after = 0;
    };

    std::uint32_t od_pairs_sampled = 0;
    double max_stretch = 0.0;
    double p99_stretch = 0.0;
    double p95_stretch = 0.0;
    double p90_stretch = 0.0;
    double median_stretch = 0.0;
    double mean_stretch = 0.0;
    std::uint32_t pairs_connected_before = 0;
    std::uint32_t pairs_connected_after = 0;
    std::uint32_t pairs_disconnected = 0;
    double connectivity_ratio = 0.0;
    std::uint32_t original_bridges = 0;
    std::uint32_t preserved_bridges = 0;
    bool all_bridges_preserved = true;
    std::vector<StageReport> stages;
};

struct SimplificationResult {
    std::shared_ptr<ArrayGraph> graph;
    std::vector<std::uint32_t> new_to_original;
    std::unordered_map<std::uint32_t, std::uint32_t> original_to_new;
    std::uint32_t original_nodes = 0;
    std::uint32_t original_edges = 0;
    std::uint32_t simplified_nodes = 0;
    std::uint32_t simplified_edges = 0;
    DegradationReport degradation;
    EdgeGeometry edge_geometry;
};

struct SimplificationConfig {
    bool contract_degree2 = true;
    EdgeFilter edge_filter;  // empty: no filter stage
    double ch_level_keep_fraction = 1.0;
    bool preserve_bridges = true;
    bool estimate_degradation = true;
    std::uint32_t degradation_samples = 1000;
    std::uint64_t seed = 42;
    bool emit_geometry = true;
};

using NodeSet = std::unordered_set<std::uint32_t>;

// Weight of the first arc u -> v in u's CSR order (never the lightest of parallel arcs).
std::pair<bool, double> arc_weight(const ArrayGraph& graph, std::uint32_t u, std::uint32_t v);

// Replaces every chain of two-neighbour nodes by one arc per direction the whole chain allows.
// Nodes in either set are never contracted. The output always carries coordinates ((0, 0) where
// the input had none); polylines are recorded only when asked and the input has coordinates.
SimplificationResult contract_degree2(const ArrayGraph& graph, const NodeSet& protected_nodes,
                                      const NodeSet& keep_nodes, bool emit_geometry);

// Folds one stage's node map into the running maps between the driver's input and the current graph.
void compose_stage_mapping(std::vector<std::uint32_t> previous, const SimplificationResult& stage,
                           std::vector<std::uint32_t>& running_list,
                           std::unordered_map<std::uint32_t, std::uint32_t>& running_map);

// The driver: filter, degree-2 contraction and hierarchy-level pruning, in that order.
// `ch` may be null; `shortcut_index` is accepted and never read. With the estimate asked for and a
// hierarchy given, invalid_argument "simplify_graph: degradation_samples must be at most 1048576"
// (kMaxDegradationSamples) before any work.
SimplificationResult simplify_graph(const ArrayGraph& graph, const ContractionResult* ch,
                                    const ShortcutIndex* shortcut_index, SimplificationConfig config);

}  // namespace tarvik

namespace tarvik {

// Keeps the arcs the predicate accepts (called with each CSR edge index) and the nodes they touch.
SimplificationResult filter_edges(const ArrayGraph& graph, const EdgeFilter& predicate);

// Keeps the keep_fraction of nodes with the highest levels plus the protected nodes, and the arcs
// between kept nodes. `levels` holds one contraction position per node (longer is accepted).
SimplificationResult prune_by_levels(const ArrayGraph& graph, const std::vector<std::uint32_t>& levels,
                                     double keep_fraction, const NodeSet& protected_nodes);

}  // namespace tarvik

namespace tarvik {

// The stages of simplify_graph without the estimate; `input_levels` (contraction position per
// input node, or null) enables hierarchy-level pruning.
SimplificationResult simplify_stages(const ArrayGraph& graph, const std::vector<std::uint32_t>* input_levels,
                                     const SimplificationConfig& config);

}  // namespace tarvik
