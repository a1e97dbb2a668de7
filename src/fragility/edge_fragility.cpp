/*
 * Rates each undirected edge by the trip between its own two ends, with and without the edge, and
 * reports the values per arc. Bridge detection runs first and its flags decide which edges need
 * queries. Arcs are then folded into undirected edges, a thread team measures each non-bridge edge
 * once, and the results are copied back to the arcs through the arc-to-edge map.
 */
#include "fragility/edge_fragility.hpp"

#include <optional>
#include <unordered_map>

#include "ch/blocked_query.hpp"
#include "core/team_size.hpp"
#include "fragility/fragility_result.hpp"
#include "fragility/parallel.hpp"
#include "fragility/route_fragility.hpp"
#include "structure/bridges.hpp"

namespace tarvik {

namespace {

// Graphs with at most this many undirected edges are rated on the calling thread.
constexpr std::size_t SERIAL_EDGE_LIMIT = 8;

// ends and bridge grow together and share one index, the edge number that of_arc stores.
struct UndirectedEdges {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ends;  // (smaller, larger), first appearance
    std::vector<std::uint8_t> bridge;                          // flag of the edge's first arc
    std::vector<std::uint32_t> of_arc;                         // per arc, its edge (INVALID_NODE: self-loop)
};

// Scans arcs in CSR order and numbers an edge when its first arc appears. With arcs 2->5 and 5->2,
// the first adds ends (2, 5) as edge 0 and the second only finds that entry, so both arcs map to
// 0.
UndirectedEdges undirected_edges(const ArrayGraph& g, const std::vector<std::uint8_t>& is_bridge) {
    UndirectedEdges out;
    out.of_arc.assign(g.edge_count(), INVALID_NODE);
    std::unordered_map<std::uint64_t, std::uint32_t> index;
    index.reserve(g.edge_count() / 2 + 1);
    for (std::uint32_t u = 0; u < g.node_count(); ++u)
        for (std::uint32_t e = g.offsets[u]; e < g.offsets[u + 1]; ++e) {
            const std::uint32_t v = g.targets[e];
            if (v == u) continue;
            // The proposed number is the current size of ends, which is the slot the push below
            // fills; it is ignored when the key already exists.
            const auto [it, fresh] = index.try_emplace(undirected_key(u, v), static_cast<std::uint32_t>(out.ends.size()));
            if (fresh) {
                out.ends.emplace_back(std::min(u, v), std::max(u, v));
                out.bridge.push_back(is_bridge[e]);
            }
            out.of_arc[e] = it->second;
        }
    return out;
}

}  // namespace

EdgeFragilityResult edge_fragility(const ContractionResult& ch, const ShortcutIndex& shortcut_index,
                                   const ArrayGraph& graph, EdgeFragilityConfig config) {
    check_fragility_inputs("edge_fragility", ch, shortcut_index, graph);
    const std::size_t m = graph.edge_count();
    EdgeFragilityResult r;
    // These defaults are the final values for self-loops, and for all arcs when the ratio is not
    // requested.
    r.fragility_ratio.assign(m, 1.0);
    r.replacement_distance.assign(m, INF_DISTANCE);
    r.stranded_count.assign(m, 0);
    {
        EdgeBridgeInfo info = bridge_edge_info(graph);
        r.is_bridge = std::move(info.is_bridge);
        if (config.compute_stranded) r.stranded_count = std::move(info.cut_size);
    }
    if (!config.compute_ratio) return r;

    const UndirectedEdges edges = undirected_edges(graph, r.is_bridge);
    const std::size_t k = edges.ends.size();
    // Starting at INF gives bridges their result, since the loop skips them without writing.
    std::vector<double> ratio(k, INF_DISTANCE), replacement(k, INF_DISTANCE);
    const auto count = static_cast<std::int64_t>(k);
    RegionErrors errors;
#pragma omp parallel num_threads(max_team_threads()) if (k > SERIAL_EDGE_LIMIT)
    {
        // Each thread builds its own query inside the try, so a failing constructor cannot throw
        // out of the region; the optional keeps it alive for the loop.
        std::optional<BlockedCHQuery> bq;
        try {
            bq.emplace(ch, shortcut_index, graph);
        } catch (...) {
            errors.record(0);
        }
#pragma omp for schedule(dynamic, 1)
        for (std::int64_t j = 0; j < count; ++j) {
            const auto i = static_cast<std::size_t>(j);
            // An OpenMP loop cannot be left early, so after a failure the remaining iterations run
            // through empty.
            if (!bq || errors.failed() || edges.bridge[i]) continue;
            try {
                const auto [a, b] = edges.ends[i];
                // The base is the shortest distance between the ends, not the edge's weight. With
                // base 4 and a detour of 10 the ratio is 2.5; if another path is already the
                // shortest, both queries agree and the ratio is 1.0.
                const double base = bq->distance_blocking(a, b, {});
                const double repl = bq->distance_blocking(a, b, {{a, b}, {b, a}});
                replacement[i] = repl;
                // A zero-length base (ends joined by a zero-weight path) has no finite inflation.
                ratio[i] = !(repl <= MAX_FINITE_DISTANCE) ? INF_DISTANCE : (base <= 0.0 ? INF_DISTANCE : repl / base);
            } catch (...) {
                errors.record(static_cast<std::uint64_t>(j));
            }
        }
    }
    errors.rethrow_if_any();

    for (std::size_t e = 0; e < m; ++e) {
        const std::uint32_t j = edges.of_arc[e];
        if (j == INVALID_NODE) continue;  // self-loops keep 1.0 and INF
        r.fragility_ratio[e] = ratio[j];
        r.replacement_distance[e] = replacement[j];
    }
    return r;
}

}  // namespace tarvik
