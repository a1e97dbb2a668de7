#include "fragility/route_trees.hpp"

#include "fragility/fragility_result.hpp"

namespace tarvik {

PreorderTree preorder_tree(const ArrayGraph& graph, std::uint32_t root) {
    DijkstraResult r = dijkstra(graph, root);
    const std::uint32_t n = graph.node_count();
    PreorderTree tree;
    tree.dist = std::move(r.distances);
    tree.pred = std::move(r.predecessors);

    // Children grouped by parent (counting sort), then an iterative depth-first walk numbers the
    // nodes in preorder; a node's subtree size is known when the walk leaves it.
    std::vector<std::uint32_t> child_offsets(static_cast<std::size_t>(n) + 1, 0);
    for (std::uint32_t v = 0; v < n; ++v)
        if (tree.pred[v] != INVALID_NODE) ++child_offsets[static_cast<std::size_t>(tree.pred[v]) + 1];
    for (std::uint32_t j = 1; j <= n; ++j) child_offsets[j] += child_offsets[j - 1];
    std::vector<std::uint32_t> children(child_offsets[n]);
    {
        std::vector<std::uint32_t> cursor(child_offsets.begin(), child_offsets.end() - 1);
        for (std::uint32_t v = 0; v < n; ++v)
            if (tree.pred[v] != INVALID_NODE) children[cursor[tree.pred[v]]++] = v;
    }

    tree.first.assign(n, INVALID_NODE);
    tree.size.assign(n, 0);
    tree.order.clear();
    tree.order.reserve(static_cast<std::size_t>(child_offsets[n]) + 1);
    // Stack of (node, next child slot).
    std::vector<std::pair<std::uint32_t, std::uint32_t>> stack;
    tree.first[root] = 0;
    tree.order.push_back(root);
    stack.emplace_back(root, child_offsets[root]);
    while (!stack.empty()) {
        auto& [v, next] = stack.back();
        if (next < child_offsets[v + 1]) {
            const std::uint32_t c = children[next++];
            tree.first[c] = static_cast<std::uint32_t>(tree.order.size());
            tree.order.push_back(c);
            stack.emplace_back(c, child_offsets[c]);
        } else {
            tree.size[v] = static_cast<std::uint32_t>(tree.order.size()) - tree.first[v];
            stack.pop_back();
        }
    }
    return tree;
}

void ReplacementSearch::start(std::uint32_t n) {
    if (labels_.size() != n) {
        labels_.assign(n, Label{0.0, 0.0, 0});
        stamp_ = 0;
    }
    if (++stamp_ == 0) {
        for (Label& l : labels_) l.stamp = 0;
        stamp_ = 1;
    }
    heap_.clear();
}

double ReplacementSearch::distance_without(const ArrayGraph& graph, const ArrayGraph& reversed,
                                           const RouteTrees& trees, std::uint32_t a, std::uint32_t b,
                                           double primary) {
    const PreorderTree& fwd = trees.from_source;
    const PreorderTree& bwd = trees.to_target;
    const std::uint32_t s = fwd.order.front(), t = bwd.order.front();  // the roots
    // Where either tree reaches the far end of the route without the arc a -> b, a shortest route
    // avoids it and the trip keeps its length.
    if (fwd.pred[b] != a || !fwd.contains(b, t)) return primary;
    if (bwd.pred[a] != b || !bwd.contains(a, s)) return primary;
    start(graph.node_count());
    // The subtree below b gets new distances from the source; the one above a new distances to the
    // target. Search the smaller one (a search towards the target runs over the arcs turned round,
    // where the failed arc reads b -> a).
    if (fwd.size[b] <= bwd.size[a]) return confined(reversed, graph, fwd, b, bwd, a, a, b);
    return confined(graph, reversed, bwd, a, fwd, b, b, a);
}

double ReplacementSearch::confined(const ArrayGraph& in_arcs, const ArrayGraph& out_arcs, const PreorderTree& near,
                                   std::uint32_t root, const PreorderTree& far, std::uint32_t far_root,
                                   std::uint32_t blocked_from, std::uint32_t blocked_to) {
    const std::uint32_t cur = stamp_;
    Label* const labels = labels_.data();
    const double* const near_dist = near.dist.data();
    const double* const far_dist = far.dist.data();
    // Length of the best complete route found so far: a node outside the far subtree keeps its
    // remaining distance, so reaching it closes a route.
    double best = INF_DISTANCE;

    // Seeds: every arc from outside the subtree into it; the node outside keeps its tree distance.
    const std::uint32_t begin = near.first[root], end = begin + near.size[root];
    for (std::uint32_t p = begin; p < end; ++p) {
        const std::uint32_t v = near.order[p];
        const double rest = far_dist[v];
        if (!(rest <= MAX_FINITE_DISTANCE)) continue;  // cannot reach the far end at all
        double label = INF_DISTANCE;
        for (std::uint32_t e = in_arcs.offsets[v]; e < in_arcs.offsets[v + 1]; ++e) {
            const std::uint32_t u = in_arcs.targets[e];
            if (near.contains(root, u) || (u == blocked_from && v == blocked_to)) continue;
            const double d = near_dist[u] + in_arcs.weights[e];
            if (d < label) label = d;
        }
        if (!(label <= MAX_FINITE_DISTANCE)) continue;
        const double key = label + rest;
        if (!far.contains(far_root, v)) {
            if (key < best) best = key;
        } else if (key < best) {
            labels[v] = {label, key, cur};
            heap_.push(v, key);
        }
    }

    // The other tree's distances bound the remaining distance from below (a failure only lengthens
    // paths) and are consistent, so keys come off the heap in order and the first key at or above
    // the best closed route proves it shortest.
    while (!heap_.empty()) {
        const auto [v, key] = heap_.pop();
        if (!(key < best)) break;
        if (key > labels[v].key) continue;  // stale copy
        const double dv = labels[v].dist;
        for (std::uint32_t e = out_arcs.offsets[v]; e < out_arcs.offsets[v + 1]; ++e) {
            const std::uint32_t z = out_arcs.targets[e];
            if (!near.contains(root, z) || (v == blocked_from && z == blocked_to)) continue;
            const double rest = far_dist[z];
            const double d = dv + out_arcs.weights[e];
            const double k = d + rest;
            if (!(k < best)) continue;  // also unreachable ends and NaN weights
            if (!far.contains(far_root, z)) {
                best = k;
                continue;
            }
            Label& l = labels[z];
            if (l.stamp != cur || d < l.dist) {
                l = {d, k, cur};
                heap_.push(z, k);
            }
        }
    }
    return best;
}

}  // namespace tarvik
