#include "structure/bridges.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

namespace tarvik {

namespace {

constexpr std::uint32_t UNVISITED = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t NO_GROUP = std::numeric_limits<std::uint32_t>::max();

// The undirected view: arcs grouped by pair, pairs numbered in ascending key order, and a CSR
// adjacency over the pairs. Built with a counting sort on the smaller endpoint and a sort of each
// (usually tiny) bucket on the larger one, so it stays linear on road networks and needs no hash.
struct UndirectedView {
    // Arcs in pair-key order: (larger endpoint << 32) | CSR edge index, bucketed by smaller endpoint.
    std::vector<std::uint64_t> arcs;
    // Per pair: endpoints and the start of its run in `arcs` (run_start has one closing entry).
    std::vector<std::uint32_t> smaller, larger, run_start;
    // Adjacency: per node slots of (neighbour, pair).
    std::vector<std::uint32_t> adj_offsets, adj_node, adj_group;

    std::uint32_t multiplicity(std::uint32_t g) const { return run_start[g + 1] - run_start[g]; }
    std::uint32_t arc_edge(std::size_t i) const { return static_cast<std::uint32_t>(arcs[i]); }
};

UndirectedView build_view(const ArrayGraph& g) {
    const std::uint32_t n = g.node_count();
    UndirectedView v;
    std::vector<std::uint32_t> bucket(static_cast<std::size_t>(n) + 1, 0);
    for (std::uint32_t u = 0; u < n; ++u)
        for (std::uint32_t t : g.outgoing_targets(u))
            if (t != u) ++bucket[static_cast<std::size_t>(std::min(u, t)) + 1];
    for (std::uint32_t i = 0; i < n; ++i) bucket[i + 1] += bucket[i];
    v.arcs.resize(bucket[n]);
    {
        std::vector<std::uint32_t> next(bucket.begin(), bucket.end() - 1);
        for (std::uint32_t u = 0; u < n; ++u) {
            const std::uint32_t first = g.offsets[u];
            const auto ts = g.outgoing_targets(u);
            for (std::uint32_t k = 0; k < ts.size(); ++k) {
                const std::uint32_t t = ts[k];
                if (t == u) continue;
                const std::uint32_t lo = std::min(u, t), hi = std::max(u, t);
                v.arcs[next[lo]++] = (static_cast<std::uint64_t>(hi) << 32) | (first + k);
            }
        }
    }
    std::vector<std::uint32_t> deg(static_cast<std::size_t>(n) + 1, 0);
    for (std::uint32_t lo = 0; lo < n; ++lo) {
        const auto b = v.arcs.begin() + bucket[lo], e = v.arcs.begin() + bucket[lo + 1];
        if (e - b > 1) std::sort(b, e);
        for (std::uint32_t i = bucket[lo]; i < bucket[lo + 1]; ++i) {
            const std::uint32_t hi = static_cast<std::uint32_t>(v.arcs[i] >> 32);
            if (i == bucket[lo] || static_cast<std::uint32_t>(v.arcs[i - 1] >> 32) != hi) {
                v.smaller.push_back(lo);
                v.larger.push_back(hi);
                v.run_start.push_back(i);
                ++deg[lo + 1];
                ++deg[static_cast<std::size_t>(hi) + 1];
            }
        }
    }
    v.run_start.push_back(static_cast<std::uint32_t>(v.arcs.size()));
    for (std::uint32_t i = 0; i < n; ++i) deg[i + 1] += deg[i];
    v.adj_offsets = deg;
    v.adj_node.resize(deg[n]);
    v.adj_group.resize(deg[n]);
    std::vector<std::uint32_t>& next = deg;  // reused as fill cursors
    const auto groups = static_cast<std::uint32_t>(v.smaller.size());
    for (std::uint32_t j = 0; j < groups; ++j) {
        const std::uint32_t a = v.smaller[j], b = v.larger[j];
        v.adj_node[next[a]] = b;
        v.adj_group[next[a]++] = j;
        v.adj_node[next[b]] = a;
        v.adj_group[next[b]++] = j;
    }
    return v;
}

// Iterative low-link search over the view. For each component (root in ascending id order) calls
// on_bridge(group, subtree size of the deeper side) for its bridges, then on_component_done(size).
template <class OnBridge, class OnComponent>
void search_bridges(const UndirectedView& v, std::uint32_t n, OnBridge&& on_bridge, OnComponent&& on_component_done) {
    std::vector<std::uint32_t> disc(n, UNVISITED), low(n), subtree(n, 0);
    struct Frame {
        std::uint32_t node, entry_group, slot;
    };
    std::vector<Frame> stack;
    std::uint32_t counter = 0;
    for (std::uint32_t r = 0; r < n; ++r) {
        if (disc[r] != UNVISITED) continue;
        disc[r] = low[r] = counter++;
        subtree[r] = 1;
        stack.push_back({r, NO_GROUP, v.adj_offsets[r]});
        while (!stack.empty()) {
            Frame& f = stack.back();
            const std::uint32_t u = f.node;
            if (f.slot < v.adj_offsets[u + 1]) {
                const std::uint32_t s = f.slot++;
                const std::uint32_t g = v.adj_group[s], w = v.adj_node[s];
                if (g == f.entry_group) continue;
                if (disc[w] == UNVISITED) {
                    disc[w] = low[w] = counter++;
                    subtree[w] = 1;
                    stack.push_back({w, g, v.adj_offsets[w]});  // invalidates f
                } else if (disc[w] < low[u]) {
                    low[u] = disc[w];
                }
                continue;
            }
            const std::uint32_t entry = f.entry_group;
            stack.pop_back();
            if (stack.empty()) break;
            const std::uint32_t p = stack.back().node;
            if (low[u] < low[p]) low[p] = low[u];
            subtree[p] += subtree[u];
            if (disc[p] < low[u] && v.multiplicity(entry) <= 2) on_bridge(entry, subtree[u]);
        }
        on_component_done(subtree[r]);
    }
}

}  // namespace

BridgeResult find_bridges(const ArrayGraph& graph) {
    BridgeResult out;
    const std::uint32_t n = graph.node_count();
    if (n == 0) return out;
    const UndirectedView v = build_view(graph);
    std::vector<std::uint32_t> groups;
    search_bridges(
        v, n, [&](std::uint32_t g, std::uint32_t) { groups.push_back(g); }, [](std::uint32_t) {});
    // Pairs are numbered in key order, so ascending pair numbers are ascending (smaller, larger).
    std::sort(groups.begin(), groups.end());
    out.bridges.reserve(groups.size());
    for (std::uint32_t g : groups) out.bridges.emplace_back(v.smaller[g], v.larger[g]);
    return out;
}

EdgeBridgeInfo bridge_edge_info(const ArrayGraph& graph) {
    const std::uint32_t n = graph.node_count();
    EdgeBridgeInfo out;
    out.is_bridge.assign(graph.edge_count(), 0);
    out.cut_size.assign(graph.edge_count(), 0);
    if (n == 0) return out;
    const UndirectedView v = build_view(graph);
    // The component size is known only once its search ends, so bridges wait until then.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pending;  // (group, deeper side size)
    search_bridges(
        v, n, [&](std::uint32_t g, std::uint32_t side) { pending.emplace_back(g, side); },
        [&](std::uint32_t component) {
            for (auto [g, side] : pending) {
                const std::uint32_t c = std::min(side, component - side);
                for (std::uint32_t i = v.run_start[g]; i < v.run_start[g + 1]; ++i) {
                    out.is_bridge[v.arc_edge(i)] = 1;
                    out.cut_size[v.arc_edge(i)] = c;
                }
            }
            pending.clear();
        });
    return out;
}


BridgeClassification classify_bridges(const ArrayGraph& graph, const EdgeFilter& edge_filter) {
    std::unordered_set<std::uint64_t> full;
    for (auto [a, b] : find_bridges(graph).bridges) full.insert(edge_key(a, b));

    // The accepted arcs in CSR order are already grouped by source: the same graph the edge-list
    // constructor would build, without its sort.
    const std::uint32_t n = graph.node_count();
    std::vector<std::uint32_t> offsets(static_cast<std::size_t>(n) + 1, 0), targets;
    std::vector<double> weights;
    std::uint32_t e = 0;
    for (std::uint32_t u = 0; u < n; ++u) {
        const auto ts = graph.outgoing_targets(u);
        const auto ws = graph.outgoing_weights(u);
        for (std::size_t k = 0; k < ts.size(); ++k, ++e)
            if (edge_filter(e)) {
                targets.push_back(ts[k]);
                weights.push_back(ws[k]);
            }
        offsets[u + 1] = static_cast<std::uint32_t>(targets.size());
    }
    const ArrayGraph filtered(std::move(offsets), std::move(targets), std::move(weights), {});

    BridgeClassification out;
    out.bridges = find_bridges(filtered).bridges;
    out.types.reserve(out.bridges.size());
    for (auto [a, b] : out.bridges) {
        const bool structural = full.count(edge_key(a, b)) != 0;
        out.types.push_back(structural ? BridgeType::STRUCTURAL : BridgeType::FILTER_INDUCED);
        ++(structural ? out.structural_count : out.filter_induced_count);
    }
    return out;
}

}  // namespace tarvik
