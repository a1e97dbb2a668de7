#include "fragility/route_trees.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "fragility/fragility_result.hpp"

namespace tarvik {

void preorder_tree(const char* fn, const ArrayGraph& graph, std::uint32_t root, bool reversed, PreorderTree& tree) {
    // The tree's arrays lend their storage to the search and take it back.
    DijkstraResult r{std::move(tree.dist), std::move(tree.pred)};
    try {
        dijkstra_into(graph, root, r, tree.scratch_heap);
    } catch (const std::invalid_argument& e) {
        // Report the failure as the caller's, with the arc the right way round.
        std::string message = e.what();
        const std::string prefix = "dijkstra: ";
        if (message.rfind(prefix, 0) != 0) throw;
        message = std::string(fn) + ": " + message.substr(prefix.size());
        // "on arc x -> y" of the turned-round graph is the arc y -> x.
        const std::size_t at = message.find(" on arc ");
        const std::size_t arrow = message.find(" -> ", at);
        if (reversed && at != std::string::npos && arrow != std::string::npos) {
            const std::size_t tail_begin = at + 8;
            const std::size_t head_begin = arrow + 4;
            const std::size_t head_end = message.find_first_not_of("0123456789", head_begin);
            const std::string tail = message.substr(tail_begin, arrow - tail_begin);
            const std::string head = message.substr(head_begin, head_end - head_begin);
            message.replace(tail_begin, head_end - tail_begin, head + " -> " + tail);
        }
        throw std::invalid_argument(message);
    }
    const std::uint32_t n = graph.node_count();
    tree.dist = std::move(r.distances);
    tree.pred = std::move(r.predecessors);

    // Children grouped by parent (counting sort), then an iterative depth-first walk numbers the
    // nodes in preorder; a node's subtree size is known when the walk leaves it. The buffers are
    // the tree's own, so a thread that builds tree after tree reuses them.
    std::vector<std::uint32_t>& child_offsets = tree.scratch_offsets;
    std::vector<std::uint32_t>& children = tree.scratch_children;
    child_offsets.assign(static_cast<std::size_t>(n) + 1, 0);
    for (std::uint32_t v = 0; v < n; ++v)
        if (tree.pred[v] != INVALID_NODE) ++child_offsets[static_cast<std::size_t>(tree.pred[v]) + 1];
    for (std::uint32_t j = 1; j <= n; ++j) child_offsets[j] += child_offsets[j - 1];
    children.resize(child_offsets[n]);
    for (std::uint32_t v = 0; v < n; ++v)
        if (tree.pred[v] != INVALID_NODE) children[child_offsets[tree.pred[v]]++] = v;
    // The placing pass moved every offset one group on; shift them back.
    for (std::uint32_t j = n; j > 0; --j) child_offsets[j] = child_offsets[j - 1];
    child_offsets[0] = 0;

    tree.first.assign(n, INVALID_NODE);
    tree.size.assign(n, 0);
    tree.order.clear();
    tree.order.reserve(static_cast<std::size_t>(child_offsets[n]) + 1);
    // Stack of (node, next child slot).
    auto& stack = tree.scratch_stack;
    stack.clear();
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
}

void link_trees(RouteTrees& trees) {
    for (PreorderTree* tree : {&trees.from_source, &trees.to_target}) {
        const std::vector<double>& other = tree == &trees.from_source ? trees.to_target.dist : trees.from_source.dist;
        tree->via.resize(tree->order.size());
        for (std::size_t p = 0; p < tree->order.size(); ++p) {
            const std::uint32_t v = tree->order[p];
            tree->via[p] = tree->dist[v] + other[v];
        }
    }
}

std::uint32_t ReplacementSearch::subtree_to_search(const RouteTrees& trees, std::uint32_t a, std::uint32_t b) {
    const PreorderTree& fwd = trees.from_source;
    const PreorderTree& bwd = trees.to_target;
    const std::uint32_t s = fwd.order.front(), t = bwd.order.front();  // the roots
    // Where either tree reaches the far end of the route without the arc a -> b, a shortest route
    // avoids it and the trip keeps its length.
    if (fwd.pred[b] != a || !fwd.contains(b, t)) return 0;
    if (bwd.pred[a] != b || !bwd.contains(a, s)) return 0;
    return std::min(fwd.size[b], bwd.size[a]);
}

double ReplacementSearch::distance_without(const ArrayGraph& graph, const ArrayGraph& reversed,
                                           const RouteTrees& trees, std::uint32_t a, std::uint32_t b,
                                           double primary) {
    if (subtree_to_search(trees, a, b) == 0) return primary;
    const PreorderTree& fwd = trees.from_source;
    const PreorderTree& bwd = trees.to_target;
    // The subtree below b gets new distances from the source; the one above a new distances to the
    // target. Search the smaller one (a search towards the target runs over the arcs turned round,
    // where the failed arc reads b -> a).
    const double found = fwd.size[b] <= bwd.size[a] ? confined(reversed, graph, fwd, b, bwd, a, a, b)
                                                    : confined(graph, reversed, bwd, a, fwd, b, b, a);
    // A failure never shortens the trip; an equally long detour summed in another order may come
    // out an ulp short of the route's own length, and must not read as a ratio below 1.
    return found < primary ? primary : found;
}

double ReplacementSearch::confined(const ArrayGraph& in_arcs, const ArrayGraph& out_arcs, const PreorderTree& near,
                                   std::uint32_t root, const PreorderTree& far, std::uint32_t far_root,
                                   std::uint32_t blocked_from, std::uint32_t blocked_to) {
    const double* const near_dist = near.dist.data();
    const double* const far_dist = far.dist.data();
    // Length of the best complete route found so far: a node outside the far subtree keeps its
    // remaining distance, so reaching it closes a route.
    double best = INF_DISTANCE;

    // Labels live only inside the subtree, indexed by preorder position from its root: the seed
    // scan below walks them in memory order.
    const std::uint32_t begin = near.first[root], end = begin + near.size[root];
    labels_.assign(near.size[root], Label{INF_DISTANCE, INF_DISTANCE});
    Label* const labels = labels_.data();  // position p of the subtree at p - begin
    const std::uint32_t* const first = near.first.data();
    heap_.clear();

    // Seeds: every arc from outside the subtree into it; the node outside keeps its tree distance.
    const double* const via = near.via.data();
    for (std::uint32_t p = begin; p < end; ++p) {
        // No route through v can be shorter than its unblocked one (also skips nodes that cannot
        // reach the far end at all).
        if (!(via[p] < best)) continue;
        const std::uint32_t v = near.order[p];
        const double rest = far_dist[v];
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
            labels[p - begin] = {label, key};
            heap_.push(p, key);
        }
    }

    // The other tree's distances bound the remaining distance from below (a failure only lengthens
    // paths) and are consistent, so keys come off the heap in order and the first key at or above
    // the best closed route proves it shortest.
    while (!heap_.empty()) {
        const auto [p, key] = heap_.pop();
        if (!(key < best)) break;
        if (key > labels[p - begin].key) continue;  // stale copy
        const double dv = labels[p - begin].dist;
        const std::uint32_t v = near.order[p];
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
            const std::uint32_t q = first[z];
            Label& l = labels[q - begin];
            if (d < l.dist) {
                l = {d, k};
                heap_.push(q, k);
            }
        }
    }
    return best;
}

}  // namespace tarvik
