#include "area/incremental_sssp.hpp"

#include <limits>
#include <stdexcept>
#include <utility>

#include "core/dijkstra.hpp"

namespace tarvik {

namespace {

// Settles the entries already in `heap` on `row` in place. Stale entries (key above the row) are
// skipped; relaxation is strict, so equal distances never re-queue a node.
void settle(const LocalGraph& graph, const BlockedEdgeSet& blocked, std::vector<double>& row, FourHeap& heap) {
    const bool any_blocked = !blocked.empty();
    while (!heap.empty()) {
        const auto [u, d] = heap.pop();
        if (d > row[u]) continue;
        for (const LocalGraph::Edge& e : graph.adj[u]) {
            if (e.weight < 0.0) throw std::invalid_argument("incremental_sssp: negative edge weight");
            if (any_blocked && blocked.count(undirected_key(u, e.to)) != 0) continue;
            const double candidate = e.weight + row[u];
            if (row[e.to] > candidate) {
                row[e.to] = candidate;
                heap.push(e.to, candidate);
            }
        }
    }
}

}  // namespace

LocalGraph build_local_graph(const ArrayGraph& graph) {
    LocalGraph lg;
    lg.node_count = graph.node_count();
    lg.adj.resize(lg.node_count);
    for (std::uint32_t u = 0; u < lg.node_count; ++u) {
        const auto ts = graph.outgoing_targets(u);
        const auto ws = graph.outgoing_weights(u);
        auto& list = lg.adj[u];
        list.reserve(ts.size());
        for (std::size_t i = 0; i < ts.size(); ++i) list.push_back({ts[i], ws[i]});
    }
    lg.node_ids.resize(lg.node_count);
    for (std::uint32_t u = 0; u < lg.node_count; ++u) lg.node_ids[u] = u;
    return lg;
}

std::vector<double> IncrementalSSSP::sssp(const LocalGraph& graph, std::uint32_t source,
                                          const BlockedEdgeSet& blocked) {
    std::vector<double> row(graph.node_count, UNREACHABLE);
    row[source] = 0.0;
    FourHeap heap;
    heap.push(source, 0.0);
    settle(graph, blocked, row, heap);
    return row;
}

namespace {

// Lightest arc from -> to of the local graph; +infinity when there is none (or only NaN arcs).
double lightest_arc(const LocalGraph& graph, std::uint32_t from, std::uint32_t to) {
    double best = std::numeric_limits<double>::infinity();
    for (const LocalGraph::Edge& e : graph.adj[from])
        if (e.to == to && e.weight < best) best = e.weight;
    return best;
}

}  // namespace

void IncrementalSSSP::propagate(const LocalGraph& graph, const BlockedEdgeSet& blocked, std::vector<double>& row,
                                std::uint32_t u, std::uint32_t v, double) {
    // Each direction is relaxed only through the arcs the graph holds, with their own weights:
    // relaxing a one-way street backwards would invent a road and report distances shorter than
    // any route. Where both arcs carry the restored weight this is the plain two-way relaxation.
    reopen(graph, blocked, row, u, v);
}

void IncrementalSSSP::reopen(const LocalGraph& graph, const BlockedEdgeSet& blocked, std::vector<double>& row,
                             std::uint32_t u, std::uint32_t v) {
    FourHeap heap;
    for (const auto& [from, to] : {std::pair{u, v}, std::pair{v, u}}) {
        if (blocked.count(undirected_key(from, to)) != 0) continue;
        for (const LocalGraph::Edge& e : graph.adj[from]) {
            if (e.to != to) continue;
            if (e.weight < 0.0) throw std::invalid_argument("incremental_sssp: negative edge weight");
            if (row[to] > row[from] + e.weight) {
                row[to] = row[from] + e.weight;
                heap.push(to, row[to]);
            }
        }
    }
    settle(graph, blocked, row, heap);
}

IncrementalSSSP::IncrementalSSSP(const LocalGraph& graph_, const std::vector<std::uint32_t>& sources_,
                                 const BlockedEdgeSet& blocked_)
    : graph(graph_), sources(sources_), blocked(blocked_) {
    const BlockedEdgeSet none;
    baseline_dist.reserve(sources.size());
    for (std::uint32_t s : sources) baseline_dist.push_back(sssp(graph, s, none));
    dist.reserve(sources.size());
    for (std::uint32_t s : sources) dist.push_back(sssp(graph, s, blocked));
}

IncrementalSSSP::IncrementalSSSP(const LocalGraph& graph_, const std::vector<std::uint32_t>& sources_,
                                 const BlockedEdgeSet& blocked_, const std::vector<std::vector<double>>& baseline)
    : graph(graph_), sources(sources_), blocked(blocked_), baseline_dist(baseline) {
    dist.reserve(sources.size());
    for (std::uint32_t s : sources) dist.push_back(sssp(graph, s, blocked));
}

void IncrementalSSSP::restore_edge(std::uint32_t u, std::uint32_t v, double w) {
    blocked.erase(undirected_key(u, v));
    const double uv = lightest_arc(graph, u, v), vu = lightest_arc(graph, v, u);
    for (std::size_t i = 0; i < sources.size(); ++i) {
        std::vector<double>& row = dist[i];
        const double cu = row[u], cv = row[v];
        // Rows still at their baseline at both ends cannot be shortened by this edge.
        if (cu == baseline_dist[i][u] && cv == baseline_dist[i][v]) continue;
        // The test uses the arcs the graph holds (see propagate), not the caller's weight alone.
        if (cv > cu + uv || cu > cv + vu) propagate(graph, blocked, row, u, v, w);
    }
}

}  // namespace tarvik
