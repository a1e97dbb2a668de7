/*
 * Replaces runs of nodes that have exactly two neighbours with single arcs between the nodes at
 * their ends. contract_degree2 builds undirected neighbour lists, decides which nodes may vanish,
 * walks each run from an anchor (a node that stays) while adding up both directions, then
 * renumbers the anchors and lays out a new CSR graph. Finished walks wait in a list of chain
 * records, since arcs can be placed only once the count per new source is known. A ring of
 * contractible nodes alone has no anchor, so nothing of it reaches the output.
 */
#include <algorithm>

#include "structure/simplification.hpp"

namespace tarvik {

// The flag tells a missing arc from one whose weight is 0.0, so callers must test it before they
// use the number.
std::pair<bool, double> arc_weight(const ArrayGraph& graph, std::uint32_t u, std::uint32_t v) {
    const auto ts = graph.outgoing_targets(u);
    const auto ws = graph.outgoing_weights(u);
    for (std::size_t i = 0; i < ts.size(); ++i)
        if (ts[i] == v) return {true, ws[i]};
    return {false, 0.0};
}

namespace {

// One replacement arc between two anchors, in input ids. The polyline runs from -> to with both
// ends included and stays empty when geometry is not recorded.
struct ChainRecord {
    std::uint32_t from;
    std::uint32_t to;
    double weight;
    std::vector<Coord> polyline;
};

Coord coord_or_origin(const ArrayGraph& g, std::uint32_t u) {
    return u < g.coords.size() ? g.coords[u] : Coord{};
}

}  // namespace

SimplificationResult contract_degree2(const ArrayGraph& graph, const NodeSet& protected_nodes,
                                      const NodeSet& keep_nodes, bool emit_geometry) {
    const std::uint32_t n = graph.node_count();
    const bool record_geometry = emit_geometry && !graph.coords.empty();

    // Undirected neighbour sets without multiplicity. Sorted small vectors keep the walk order
    // fixed for a given input and are much lighter than one hash set per node.
    std::vector<std::vector<std::uint32_t>> nbrs(n);
    for (std::uint32_t u = 0; u < n; ++u)
        for (std::uint32_t v : graph.outgoing_targets(u)) {
            nbrs[u].push_back(v);
            nbrs[v].push_back(u);
        }
    for (auto& s : nbrs) {
        std::sort(s.begin(), s.end());
        s.erase(std::unique(s.begin(), s.end()), s.end());
    }

    std::vector<bool> contractible(n, false), visited(n, false);
    for (std::uint32_t u = 0; u < n; ++u)
        contractible[u] = nbrs[u].size() == 2 && !protected_nodes.count(u) && !keep_nodes.count(u);

    std::vector<ChainRecord> chains;
    std::vector<Coord> polyline;
    // A chain can be entered from either end. The first anchor to reach it marks its nodes
    // visited, so the other end skips it and each direction is recorded at most once.
    for (std::uint32_t a = 0; a < n; ++a) {
        if (contractible[a]) continue;
        for (std::uint32_t c : nbrs[a]) {
            if (!contractible[c] || visited[c]) continue;
            polyline.clear();
            if (record_geometry) polyline.push_back(coord_or_origin(graph, a));
            bool forward = true, backward = true;
            double fsum = 0.0, bsum = 0.0;
            std::uint32_t prev = a, cur = c;
            while (contractible[cur]) {
                visited[cur] = true;
                if (record_geometry) polyline.push_back(coord_or_origin(graph, cur));
                // A missing arc rules out that direction for good, yet the walk goes on, because
                // the other direction may hold and the remaining nodes must still be marked. With
                // anchors 0 and 2 and arcs 0 -> 1 (3), 1 -> 2 (4) and 2 -> 1 (5), forward gives 7
                // and backward fails at 1 -> 0.
                if (auto [ok, w] = arc_weight(graph, prev, cur); ok) fsum += w; else forward = false;
                if (auto [ok, w] = arc_weight(graph, cur, prev); ok) bsum += w; else backward = false;
                const auto& s = nbrs[cur];
                // Leaves by the neighbour it did not come from: with neighbours {3, 8} and prev 3,
                // next is 8.
                const std::uint32_t next = s[0] == prev ? s[1] : s[0];
                prev = cur;
                cur = next;
            }
            const std::uint32_t e = cur;
            bool forward_complete = false;
            if (auto [ok, w] = arc_weight(graph, prev, e); ok) {
                fsum += w;
                forward_complete = forward;
            }
            if (auto [ok, w] = arc_weight(graph, e, prev); ok) bsum += w; else backward = false;
            if (record_geometry) polyline.push_back(coord_or_origin(graph, e));
            if (e == a) continue;  // a loop back to its own anchor joins nothing
            if (forward_complete) chains.push_back({a, e, fsum, polyline});
            if (backward) chains.push_back({e, a, bsum, std::vector<Coord>(polyline.rbegin(), polyline.rend())});
        }
    }

    SimplificationResult r;
    std::vector<std::uint32_t> new_id(n, INVALID_NODE);
    // Anchors with neighbours are numbered first and isolated nodes last. If 0 is isolated and 1
    // and 2 are joined, then 1 becomes 0, 2 becomes 1 and 0 becomes 2.
    for (int pass = 0; pass < 2; ++pass)
        for (std::uint32_t u = 0; u < n; ++u) {
            if (contractible[u] || nbrs[u].empty() != (pass == 1)) continue;
            new_id[u] = static_cast<std::uint32_t>(r.new_to_original.size());
            r.new_to_original.push_back(u);
            r.original_to_new.emplace(u, new_id[u]);
        }
    const std::uint32_t kept = static_cast<std::uint32_t>(r.new_to_original.size());

    // Count, then place: anchor-to-anchor arcs in input CSR order first, then chain records.
    std::vector<std::uint32_t> offsets(static_cast<std::size_t>(kept) + 1, 0);
    // Counts go one place past their source so that the running sum turns them into start
    // positions. The placing loops below must skip exactly the same arcs, or slots would spill
    // into the next node's range.
    for (std::uint32_t u = 0; u < n; ++u) {
        if (contractible[u]) continue;
        for (std::uint32_t v : graph.outgoing_targets(u))
            if (!contractible[v]) ++offsets[new_id[u] + 1];
    }
    for (const auto& ch : chains) ++offsets[new_id[ch.from] + 1];
    for (std::size_t i = 1; i < offsets.size(); ++i) offsets[i] += offsets[i - 1];
    const std::size_t m = offsets.back();
    std::vector<std::uint32_t> targets(m);
    std::vector<double> weights(m);
    std::vector<std::vector<Coord>> lines(record_geometry ? m : 0);
    std::vector<std::uint32_t> cursor(offsets.begin(), offsets.end() - 1);
    for (std::uint32_t u = 0; u < n; ++u) {
        if (contractible[u]) continue;
        const auto ts = graph.outgoing_targets(u);
        const auto ws = graph.outgoing_weights(u);
        for (std::size_t i = 0; i < ts.size(); ++i) {
            if (contractible[ts[i]]) continue;
            const std::uint32_t slot = cursor[new_id[u]]++;
            targets[slot] = new_id[ts[i]];
            weights[slot] = ws[i];
            if (record_geometry) lines[slot] = {coord_or_origin(graph, u), coord_or_origin(graph, ts[i])};
        }
    }
    for (auto& ch : chains) {
        const std::uint32_t slot = cursor[new_id[ch.from]]++;
        targets[slot] = new_id[ch.to];
        weights[slot] = ch.weight;
        if (record_geometry) lines[slot] = std::move(ch.polyline);
    }
    // Line i covers the points from offsets[i] up to offsets[i + 1], in the same order as the arcs
    // in targets.
    if (record_geometry) {
        r.edge_geometry.offsets.reserve(m + 1);
        r.edge_geometry.offsets.push_back(0);
        for (auto& line : lines) {
            r.edge_geometry.points.insert(r.edge_geometry.points.end(), line.begin(), line.end());
            r.edge_geometry.offsets.push_back(static_cast<std::uint32_t>(r.edge_geometry.points.size()));
        }
    }
    std::vector<Coord> coords(kept);
    for (std::uint32_t i = 0; i < kept; ++i) coords[i] = coord_or_origin(graph, r.new_to_original[i]);

    r.graph = std::make_shared<ArrayGraph>(std::move(offsets), std::move(targets), std::move(weights), std::move(coords));
    r.original_nodes = n;
    r.original_edges = graph.edge_count();
    r.simplified_nodes = kept;
    r.simplified_edges = r.graph->edge_count();
    return r;
}

}  // namespace tarvik
