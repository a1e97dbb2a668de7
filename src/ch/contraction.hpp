#pragma once
// The contraction hierarchy record and its builders.
//
// A hierarchy is immutable once built or loaded: any number of query objects and threads may read
// one record at the same time. Query objects (ch/query.hpp) keep a reference to it.
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/graph.hpp"

namespace tarvik {

struct ContractionResult {
    std::uint32_t num_nodes = 0;

    // Upward arcs u -> v (level[u] < level[v]), grouped by tail u.
    std::vector<std::uint32_t> up_offsets{0};  // n + 1 entries
    std::vector<std::uint32_t> up_targets;
    std::vector<double> up_weights;
    std::vector<std::uint32_t> up_middle;  // INVALID_NODE for an unlowered arc of the graph

    // Downward arcs u -> v (level[u] > level[v]), stored under their head v with the tail u as target,
    // so a backward search from v climbs to higher-ranked nodes through down_targets.
    std::vector<std::uint32_t> down_offsets{0};  // n + 1 entries
    std::vector<std::uint32_t> down_targets;
    std::vector<double> down_weights;
    std::vector<std::uint32_t> down_middle;

    std::vector<std::uint32_t> level;  // rank of each node in the contraction order
    std::vector<std::uint32_t> order;  // node ids in contraction order; order[level[v]] == v

    // edge_key(tail, head) -> middle node of the lightest arc with that tail and head (INVALID_NODE
    // when that arc is an arc of the graph). Unpacking a shortcut (u, v) with middle m continues with
    // (u, m) and (m, v); level[m] is below level[u] and level[v], which bounds every expansion.
    std::unordered_map<std::uint64_t, std::uint32_t> arc_middle;

    // ArrayGraph::fingerprint of the graph this hierarchy was built from; 0 when unknown (a
    // hierarchy read from a file). Not part of the file. See ch/graph_match.hpp.
    std::uint64_t graph_fingerprint = 0;
};

// Options of hierarchy construction. Only `parallel` and `batch_size` are visible from Python.
struct CHBuildConfig {
    double edge_difference_weight = 190.0;
    double deleted_neighbors_weight = 120.0;
    double level_weight = 1.0;
    std::uint32_t witness_settle_limit = 500;
    std::uint32_t priority_settle_limit = 50;
    bool parallel = false;
    std::uint32_t batch_size = 0;  // parallel builder only; 0 chooses it from the node count
};

// Called with the percentage of nodes contracted so far (0..100) on the constructing thread.
using ContractionProgress = std::function<void(int)>;

// Builds the hierarchy of `graph` (sequentially, or in passes on worker threads when
// cfg.parallel is set). The graph is only read; it is not referenced by the result, which records
// its fingerprint. invalid_argument for a negative weight (check_hierarchy_weights); NaN arcs are
// left out, since no search ever relaxes them.
ContractionResult build_ch(const ArrayGraph& graph, CHBuildConfig cfg = {},
                           const ContractionProgress& progress = {});

// Checks every structural property a query, unpacking or the shortcut index relies on: array
// sizes against num_nodes, CSR offsets, ids in range, level/order inverse permutations, and every
// arc_middle entry ranked below both ends of its key (so expansions terminate). Returns an empty
// string when the record is sound, otherwise a description of the first fault.
std::string check_contraction_result(const ContractionResult& ch);

}  // namespace tarvik
