#pragma once
// Working set of the Monte Carlo and greedy-betweenness removals: a fixed sample of
// origin-destination pairs inside the area, their undisturbed distances, and the state score of a
// removal state. Node ids are those of the analysed subgraph.
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "area/incremental_sssp.hpp"
#include "core/graph.hpp"

namespace tarvik::progressive {

using LocalEdge = LocalGraph::Edge;

struct OdSample {
    std::uint32_t source = 0;
    std::uint32_t target = 0;
    double baseline_distance = 0.0;  // nothing blocked; always below UNREACHABLE
};

// Built once per strategy call; read-only afterwards, so runs on several threads share it.
struct StrategyContext {
    LocalGraph adjacency;                // the area's arcs, CSR order per node
    std::vector<OdSample> samples;       // in order of acceptance; a pair may repeat
    std::vector<std::uint32_t> sources;  // distinct sample sources, first occurrence first
    std::unordered_map<std::uint32_t, std::uint32_t> source_index;  // node -> position in sources
    std::vector<std::vector<double>> baseline_distances;           // one row per source
};

// Draws the pair sample with MT19937-64 seeded by `seed`: od_count pairs from 5 x od_count draws
// (20 from 100 when od_count is 0); a draw of equal ends or an unreachable target spends its
// attempt. Each distinct source's search is its baseline row; the searches held while drawing
// never pass min(pairs, nodes) rows, the table_bytes of the working set.
StrategyContext build_context(const ArrayGraph& graph, std::uint32_t od_count, std::uint64_t seed);

// Bytes of one distance table of the working set of an area of `nodes` nodes and `pairs` pairs
// (the count build_context draws for): a row of `nodes` distances per distinct origin, of which
// there are at most min(pairs, nodes).
std::uint64_t table_bytes(std::uint32_t nodes, std::uint32_t pairs);

// Asked before any table is built: when `least` such tables (the undisturbed one and one removal
// state, at the least) pass kMaxProgressiveTableBytes together, invalid_argument "<fn>:
// od_sample_count must be at most <count> on an area of <n> nodes (<od_sample_count> would need
// <bytes> bytes of distance tables; at most 2147483648)".
void check_tables_within_bound(const char* fn, std::uint32_t nodes, std::uint32_t od_sample_count,
                               std::uint32_t pairs, std::uint64_t least);

// Distances from `source` with every arc whose undirected key is blocked left out; UNREACHABLE
// where no path remains.
std::vector<double> sssp(const LocalGraph& adjacency, std::uint32_t source, const BlockedEdgeSet& blocked);

// 0 for an unharmed state; 0.6 x the share of cut pairs plus 0.4 x the mean stretch of the
// connected ones beyond 1, scaled by 1/5 and capped at 1.
double state_score(std::span<const OdSample> samples, std::span<const double> current);

// Lowers one source's row `d` after the edge (a, b) came back (its key already erased from
// `blocked`); a row at baseline at both ends is left alone. Every arc between a and b is relaxed in
// its own direction with its own weight, so the row equals a fresh search of the new state.
void relax_restored_edge(const LocalGraph& adjacency, const BlockedEdgeSet& blocked, std::uint32_t a,
                         std::uint32_t b, std::vector<double>& d, const std::vector<double>& base);

// A candidate edge in subgraph ids with the weight of its first a -> b arc.
struct LocalCandidate {
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    double w = 0.0;
};

// Scores of levels 1 .. k for one removal order: level L scores the state with the first
// min(L, order.size()) entries removed. The deepest state is searched from scratch, every
// shallower one is reached by restoring one edge at a time.
std::vector<double> replay_removals(const StrategyContext& ctx, std::span<const LocalCandidate> order,
                                    std::uint32_t k);

}  // namespace tarvik::progressive
