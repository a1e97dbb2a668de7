#pragma once
// Shortest distances from a few sources with some undirected edges blocked, repaired cheaply as
// the blocked edges come back one at a time (distances only ever fall, so a restore needs only a
// decrease-only propagation from the restored edge, not a new search).
#include <cstdint>
#include <limits>
#include <unordered_set>
#include <vector>

#include "core/graph.hpp"

namespace tarvik {

// Distance of a node these searches did not reach. Finite on purpose, so that sums such as
// UNREACHABLE + w stay ordered instead of turning into inf - inf = NaN; readers treat anything at
// or above it (or not finite) as not reached.
inline constexpr double UNREACHABLE = std::numeric_limits<double>::max() / 2;
static_assert(UNREACHABLE + UNREACHABLE <= std::numeric_limits<double>::max(),
              "adding two unreachable distances must not overflow to infinity");

// Adjacency-list copy of a graph, built once per analysis; each searching object keeps its own.
struct LocalGraph {
    struct Edge {
        std::uint32_t to = 0;
        double weight = 0.0;
    };
    std::uint32_t node_count = 0;
    std::vector<std::vector<Edge>> adj;   // out-arcs per node, CSR order, parallel arcs kept
    std::vector<std::uint32_t> node_ids;  // id in the source graph (0 .. n-1 from build_local_graph)
};

LocalGraph build_local_graph(const ArrayGraph& graph);

// Keys are undirected_key(u, v): one key blocks every arc between u and v in both directions.
using BlockedEdgeSet = std::unordered_set<std::uint64_t>;

// Rows are indexed by position in `sources`, columns by node id. Sources and restored nodes must
// be below graph.node_count (not checked). The searches raise invalid_argument
// "incremental_sssp: negative edge weight" when they meet a negative arc (a negative cycle would
// never let them end); NaN weights never relax.
class IncrementalSSSP {
public:
    LocalGraph graph;
    std::vector<std::uint32_t> sources;
    BlockedEdgeSet blocked;
    std::vector<std::vector<double>> dist;           // current, blocked edges removed
    std::vector<std::vector<double>> baseline_dist;  // nothing blocked, or the caller's rows

    // Baseline rows from unblocked searches.
    IncrementalSSSP(const LocalGraph& graph, const std::vector<std::uint32_t>& sources,
                    const BlockedEdgeSet& blocked);
    // Baseline rows copied from the caller (one row per source, node_count entries; not checked).
    IncrementalSSSP(const LocalGraph& graph, const std::vector<std::uint32_t>& sources,
                    const BlockedEdgeSet& blocked, const std::vector<std::vector<double>>& baseline);

    // Distances from `source` avoiding every arc whose undirected key is in `blocked`.
    static std::vector<double> sssp(const LocalGraph& graph, std::uint32_t source, const BlockedEdgeSet& blocked);
    // Makes `row` correct again after the undirected edge (u, v) became usable. Each direction is
    // relaxed through the lightest arc the graph holds in that direction (none: not relaxed), so
    // one-way streets stay one-way; w, the weight the caller restores, is not needed for that.
    static void propagate(const LocalGraph& graph, const BlockedEdgeSet& blocked, std::vector<double>& row,
                          std::uint32_t u, std::uint32_t v, double w);
    // Same after every arc between u and v became usable, each arc relaxed in its own direction
    // with its own weight (one-way arcs and unequal parallel arcs stay exact).
    static void reopen(const LocalGraph& graph, const BlockedEdgeSet& blocked, std::vector<double>& row,
                       std::uint32_t u, std::uint32_t v);

    // Unblocks (u, v) (either order; nothing happens to the key set when it is not blocked) and
    // lowers the rows it shortens. w is the weight of the arcs being restored (see propagate).
    void restore_edge(std::uint32_t u, std::uint32_t v, double w);
};

}  // namespace tarvik
