#include "fragility/route_trees.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/c_numbers.hpp"
#include "ch/one_to_all.hpp"
#include "fragility/fragility_result.hpp"

namespace tarvik {

namespace {

// x, or the largest double not above the exact sum w + y (w, y >= 0) when x exceeds that sum. The
// comparison is on the exact sum, not the rounded one: the rounding error of w + y is itself a
// double (two-sum).
double at_most_sum(double x, double w, double y) {
    const double s = w + y;
    if (!(s < INF_DISTANCE)) return x;  // nothing exceeds an infinite sum
    const double yy = s - w;
    const double err = (w - (s - yy)) + (y - yy);
    const double below = err < 0.0 ? std::nextafter(s, -INF_DISTANCE) : s;
    return x > below ? below : x;
}

[[noreturn]] void throw_negative(const char* fn, bool reversed, std::uint32_t u, std::uint32_t v, double w) {
    // A search over the turned-round graph meets the arc v -> u of the graph as u -> v.
    if (reversed) std::swap(u, v);
    throw std::invalid_argument(std::string(fn) + ": negative edge weight " + format_fixed6(w) + " on arc " +
                                std::to_string(u) + " -> " + std::to_string(v) +
                                " (shortest paths need non-negative weights)");
}

// Lays the labelled nodes out in preorder (children in the order they were first labelled).
void number_tree(PreorderTree& tree) {
    std::vector<std::uint32_t>& first_child = tree.first_child;
    std::vector<std::uint32_t>& next_sibling = tree.next_sibling;
    for (const std::uint32_t v : tree.labelled) first_child[v] = INVALID_NODE;
    for (auto it = tree.labelled.rbegin(); it != tree.labelled.rend(); ++it) {
        const std::uint32_t v = *it, p = tree.pred[v];
        if (p == INVALID_NODE) continue;
        next_sibling[v] = first_child[p];
        first_child[p] = v;
    }
    tree.order.clear();
    auto& stack = tree.scratch_stack;  // (node, next child)
    stack.clear();
    const std::uint32_t root = tree.labelled.front();
    tree.first[root] = 0;
    tree.order.push_back(root);
    stack.emplace_back(root, first_child[root]);
    while (!stack.empty()) {
        const std::uint32_t v = stack.back().first, c = stack.back().second;
        if (c != INVALID_NODE) {
            stack.back().second = next_sibling[c];
            tree.first[c] = static_cast<std::uint32_t>(tree.order.size());
            tree.order.push_back(c);
            stack.emplace_back(c, first_child[c]);
        } else {
            tree.size[v] = static_cast<std::uint32_t>(tree.order.size()) - tree.first[v];
            stack.pop_back();
        }
    }
}

}  // namespace

void zero_bounds(PreorderTree& tree, std::uint32_t n) {
    tree.by_node = false;
    tree.bound.assign(n, 0.0);
}

double PreorderTree::work_out_bound(std::uint32_t v) {
    // distance(x) = min(the climb's distance of x, min over the arcs from x to nodes ranked above
    // it of the arc's weight plus their distance): worked out depth first, highest ranks first.
    const ContractionResult& ch = *hierarchy;
    const auto& offsets = towards_far_end ? ch.up_offsets : ch.down_offsets;
    const std::uint32_t* const off = offsets.data();
    const std::uint32_t* const tgt = (towards_far_end ? ch.up_targets : ch.down_targets).data();
    const double* const wts = (towards_far_end ? ch.up_weights : ch.down_weights).data();
    double* const d = bound.data();
    auto& stack = scratch_stack;  // (node, next arc to look at)
    stack.clear();
    stack.emplace_back(v, off[v]);
    while (!stack.empty()) {
        const std::uint32_t x = stack.back().first;
        std::uint32_t e = stack.back().second;
        const std::uint32_t end = off[x + 1];
        while (e < end && d[tgt[e]] == d[tgt[e]]) ++e;
        if (e < end) {
            stack.back().second = e + 1;
            stack.emplace_back(tgt[e], off[tgt[e]]);
            continue;
        }
        double best = climb[x];
        for (std::uint32_t i = off[x]; i < end; ++i) {
            const double via = d[tgt[i]] + wts[i];
            if (via < best) best = via;
        }
        d[x] = best;
        worked_out.push_back(x);
        stack.pop_back();
    }
    return d[v];
}

bool bound_tree(const ContractionResult& ch, const ArrayGraph& arcs, const ArrayGraph& in_arcs,
                std::uint32_t far_end, bool towards_far_end, bool own_hierarchy, PreorderTree& tree) {
    const std::uint32_t n = arcs.node_count();
    if (own_hierarchy && ch.num_nodes == n && far_end < n) {
        constexpr double unknown = std::numeric_limits<double>::quiet_NaN();
        if (!tree.by_node || tree.bound.size() != n) {
            tree.bound.assign(n, unknown);
            tree.climb.assign(n, INF_DISTANCE);
        } else {
            for (const std::uint32_t v : tree.worked_out) tree.bound[v] = unknown;
            for (const std::uint32_t v : tree.climbed) tree.climb[v] = INF_DISTANCE;
        }
        tree.worked_out.clear();
        tree.climbed.clear();
        tree.by_node = true;
        tree.hierarchy = &ch;
        tree.towards_far_end = towards_far_end;
        // The climb from the far end; the rest of each node's distance is worked out on demand.
        climb_hierarchy(ch, far_end, towards_far_end, tree.climb, &tree.climbed, tree.scratch_heap);
        return true;
    }
    tree.by_node = false;
    std::vector<double>& bound = tree.bound;
    auto give_up = [&] {
        bound.assign(n, 0.0);
        return false;
    };
    if (ch.num_nodes != n || far_end >= n) return give_up();
    hierarchy_distances(ch, far_end, towards_far_end, bound, tree.scratch_heap);
    for (double& x : bound) x = x == x ? x * PreorderTree::BOUND_SCALE : 0.0;

    // A bound is sound when no arc u -> v has bound[u] above its weight plus bound[v]: then along any
    // route to the far end (where the bound is 0) the bounds never exceed the distance left. Lower
    // each bound that breaks this, then the tails of the arcs into every node lowered.
    double* const b = bound.data();
    const std::uint32_t* const off = arcs.offsets.data();
    const std::uint32_t* const tgt = arcs.targets.data();
    const double* const wts = arcs.weights.data();
    std::vector<std::uint32_t>& lowered = tree.scratch_nodes;
    lowered.clear();
    for (std::uint32_t u = 0; u < n; ++u) {
        double bu = b[u];
        const double before = bu;
        for (std::uint32_t e = off[u], end = off[u + 1]; e < end; ++e) {
            const double w = wts[e];
            if (w < 0.0) return give_up();  // the searches must meet it and say so
            if (w != w) continue;            // never relaxed by any search
            bu = at_most_sum(bu, w, b[tgt[e]]);
        }
        if (bu != before) {
            b[u] = bu;
            lowered.push_back(u);
        }
    }
    // Figures from a hierarchy of this graph need only a few such repairs (rounding); many mean a
    // hierarchy that does not fit, and the trees are better grown without bounds.
    std::uint64_t repairs = lowered.size();
    const std::uint64_t budget = n / 16 + 1024;
    const std::uint32_t* const in_off = in_arcs.offsets.data();
    const std::uint32_t* const in_tgt = in_arcs.targets.data();
    const double* const in_w = in_arcs.weights.data();
    while (!lowered.empty()) {
        if (repairs > budget) return give_up();
        const std::uint32_t v = lowered.back();
        lowered.pop_back();
        for (std::uint32_t e = in_off[v], end = in_off[v + 1]; e < end; ++e) {
            const std::uint32_t u = in_tgt[e];
            const double w = in_w[e];
            if (w != w) continue;
            const double lowered_bound = at_most_sum(b[u], w, b[v]);
            if (lowered_bound == b[u]) continue;
            b[u] = lowered_bound;
            lowered.push_back(u);
            ++repairs;
        }
    }
    return true;
}

void start_tree(PreorderTree& tree, std::uint32_t n, std::uint32_t root) {
    if (tree.dist.size() != n) {
        tree.dist.assign(n, INF_DISTANCE);
        tree.pred.assign(n, INVALID_NODE);
        tree.first.assign(n, INVALID_NODE);
        tree.size.assign(n, 0);
        tree.first_child.assign(n, INVALID_NODE);
        tree.next_sibling.assign(n, INVALID_NODE);
    } else {
        for (const std::uint32_t v : tree.labelled) {
            tree.dist[v] = INF_DISTANCE;
            tree.pred[v] = INVALID_NODE;
            tree.first[v] = INVALID_NODE;
            tree.size[v] = 0;
        }
    }
    tree.labelled.clear();
    tree.order.clear();
    tree.heap.clear();
    tree.dist[root] = 0.0;
    tree.labelled.push_back(root);
    tree.heap.push(root, tree.bound_of(root));
}

void grow_tree(const char* fn, const ArrayGraph& graph, bool reversed, double limit, PreorderTree& tree) {
    const std::uint32_t* const off = graph.offsets.data();
    const std::uint32_t* const tgt = graph.targets.data();
    const double* const wts = graph.weights.data();
    double* const dist = tree.dist.data();
    std::uint32_t* const pred = tree.pred.data();
    FourHeap& heap = tree.heap;
    // Keys are distance plus bound. With sound bounds a node whose key stays above the limit can
    // lie on no route of length up to the limit, and every node of such a route is labelled with
    // its exact distance before the keys pass the limit. A node may be labelled again after its
    // turn (the bounds need not be consistent to the last bit); it then takes its turn again.
    while (!heap.empty() && heap.top().key <= limit) {
        const auto [u, key] = heap.pop();
        const double du = dist[u];
        if (key > du + tree.bound_of(u)) continue;  // stale copy
        for (std::uint32_t e = off[u], end = off[u + 1]; e < end; ++e) {
            const std::uint32_t v = tgt[e];
            const double w = wts[e];
            if (w < 0.0) throw_negative(fn, reversed, u, v, w);
            const double nd = du + w;
            if (nd < dist[v]) {
                if (dist[v] == INF_DISTANCE) tree.labelled.push_back(v);
                dist[v] = nd;
                pred[v] = u;
                heap.push(v, nd + tree.bound_of(v));
            }
        }
    }
    number_tree(tree);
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

double ReplacementSearch::shortest_without(const ArrayGraph& graph, const ArrayGraph& reversed,
                                           const RouteTrees& trees, std::uint32_t a, std::uint32_t b,
                                           double primary, double inside) {
    if (subtree_to_search(trees, a, b) == 0) return primary;
    const PreorderTree& fwd = trees.from_source;
    const PreorderTree& bwd = trees.to_target;
    // The subtree below b gets new distances from the source; the one above a new distances to the
    // target. Search the smaller one (a search towards the target runs over the arcs turned round,
    // where the failed arc reads b -> a).
    return fwd.size[b] <= bwd.size[a] ? confined(reversed, graph, fwd, b, bwd, a, a, b, inside)
                                      : confined(graph, reversed, bwd, a, fwd, b, b, a, inside);
}

double ReplacementSearch::confined(const ArrayGraph& in_arcs, const ArrayGraph& out_arcs, const PreorderTree& near,
                                   std::uint32_t root, const PreorderTree& far, std::uint32_t far_root,
                                   std::uint32_t blocked_from, std::uint32_t blocked_to, double inside) {
    const double* const near_dist = near.dist.data();
    const double* const far_dist = far.dist.data();
    // Length of the best complete route found so far: a node outside the far subtree keeps its
    // remaining distance, so reaching it closes a route.
    double best = INF_DISTANCE;
    // Only nodes whose two distances add up to at most `inside` take part: their distances are
    // exact, and no other node lies on a route that short.
    auto takes_part = [&](std::uint32_t x) { return near_dist[x] + far_dist[x] <= inside; };

    // Labels live only inside the subtree, indexed by preorder position from its root: the seed
    // scan below walks them in memory order.
    const std::uint32_t begin = near.first[root], end = begin + near.size[root];
    labels_.assign(near.size[root], Label{INF_DISTANCE, INF_DISTANCE});
    Label* const labels = labels_.data();  // position p of the subtree at p - begin
    const std::uint32_t* const first = near.first.data();
    heap_.clear();

    // Seeds: every arc from outside the subtree into it; the node outside keeps its tree distance.
    const double* const via = near.via.data();
    std::uint64_t scanned = end - begin;  // summed here, in a register, and kept at the end
    for (std::uint32_t p = begin; p < end; ++p) {
        // No route through v can be shorter than its unblocked one (also skips nodes that cannot
        // reach the far end at all, and those that take no part).
        if (!(via[p] < best) || via[p] > inside) continue;
        const std::uint32_t v = near.order[p];
        const double rest = far_dist[v];
        double label = INF_DISTANCE;
        scanned += in_arcs.offsets[v + 1] - in_arcs.offsets[v];
        for (std::uint32_t e = in_arcs.offsets[v]; e < in_arcs.offsets[v + 1]; ++e) {
            const std::uint32_t u = in_arcs.targets[e];
            if (near.contains(root, u) || (u == blocked_from && v == blocked_to) || !takes_part(u)) continue;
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
        scanned += 1 + (out_arcs.offsets[v + 1] - out_arcs.offsets[v]);
        for (std::uint32_t e = out_arcs.offsets[v]; e < out_arcs.offsets[v + 1]; ++e) {
            const std::uint32_t z = out_arcs.targets[e];
            if (!near.contains(root, z) || (v == blocked_from && z == blocked_to)) continue;
            const double rest = far_dist[z];
            const double d = dv + out_arcs.weights[e];
            const double k = d + rest;
            if (!(k < best) || !takes_part(z)) continue;  // also unreachable ends and NaN weights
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
    scanned_ += scanned;
    return best;
}

void RoutePlaces::record(std::span<const std::uint32_t> path, std::uint32_t n) {
    if (first.size() != n) {
        first.assign(n, INVALID_NODE);
        last.assign(n, INVALID_NODE);
    }
    for (std::uint32_t j = 0; j < path.size(); ++j) {
        if (first[path[j]] == INVALID_NODE) first[path[j]] = j;
        last[path[j]] = j;
    }
}

void RoutePlaces::forget(std::span<const std::uint32_t> path) {
    for (const std::uint32_t v : path) first[v] = last[v] = INVALID_NODE;
}

bool ReplacementSearch::cut_off(const ArrayGraph& graph, const ArrayGraph& reversed,
                                std::span<const std::uint32_t> path, const RoutePlaces& places, std::size_t i,
                                std::uint64_t budget) {
    const std::uint32_t n = graph.node_count();
    const std::uint32_t a = path[i], b = path[i + 1];
    for (auto& seen : seen_)
        if (seen.size() != n) seen.assign(n, 0);
    if (++stamp_ == 0) {  // the stamp wrapped: forget every old mark
        for (auto& seen : seen_) std::fill(seen.begin(), seen.end(), 0);
        stamp_ = 1;
    }
    const std::uint32_t mark = stamp_;
    // The route's nodes up to a are reached from its origin without a -> b, and those from b on
    // reach its destination, as long as the route does not run over a -> b once more (only
    // zero-length detours allow that). Each side starts at the failed edge and takes in one more
    // of these route nodes, walking away from the failure, with every node it expands: a way
    // round close to the failure is found after a few steps, while a cut still needs each side to
    // take in everything its end reaches.
    std::size_t last = i, first_after = i + 1;  // route nodes each side may take in
    for (std::size_t j = 0; j < i; ++j)
        if (path[j] == a && path[j + 1] == b) {
            last = j;
            break;
        }
    for (std::size_t j = path.size() - 1; j > i + 1; --j)
        if (path[j - 1] == a && path[j] == b) {
            first_after = j;
            break;
        }
    // Next route node each side takes in; the forward side walks down to 0, the backward side up
    // to the end. `left` counts what is still to take.
    std::size_t next[2] = {last, first_after};
    std::size_t left[2] = {last + 1, path.size() - first_after};
    std::size_t head[2] = {0, 0};
    queue_[0].clear();
    queue_[1].clear();
    std::uint64_t visited = 0;
    // Marks y as found by `side`; false when y belongs to the other side already (the two meet):
    // found by it, or one of the route nodes it has still to take in.
    const std::uint32_t* const first_place = places.first.data();
    const std::uint32_t* const last_place = places.last.data();
    auto found = [&](int side, std::uint32_t y) {
        if (seen_[1 - side][y] == mark) return false;
        if (side == 0 ? last_place[y] != INVALID_NODE && last_place[y] >= first_after
                      : first_place[y] != INVALID_NODE && first_place[y] <= last)
            return false;
        if (seen_[side][y] != mark) {
            seen_[side][y] = mark;
            queue_[side].push_back(y);
            ++visited;
            ++visits_;
        }
        return true;
    };
    // Whichever side has found fewer nodes goes on, so a cut is proven at about twice the cost of
    // its smaller side. Arcs no search relaxes (NaN) or whose use makes a route infinite are left
    // out, as are the failed arcs.
    for (;;) {
        for (int side = 0; side < 2; ++side)
            if (left[side] == 0 && head[side] == queue_[side].size()) return true;  // this end is cut off
        if (visited > budget) return false;
        const int side = queue_[0].size() <= queue_[1].size() ? 0 : 1;
        if (left[side] > 0) {
            --left[side];
            const std::uint32_t v = path[next[side]];
            next[side] = side == 0 ? next[side] - 1 : next[side] + 1;
            if (!found(side, v)) return false;
        }
        if (head[side] == queue_[side].size()) continue;
        const ArrayGraph& arcs = side == 0 ? graph : reversed;
        const std::uint32_t x = queue_[side][head[side]++];
        for (std::uint32_t e = arcs.offsets[x]; e < arcs.offsets[x + 1]; ++e) {
            const std::uint32_t y = arcs.targets[e];
            if (!(arcs.weights[e] < INF_DISTANCE) || (side == 0 ? x == a && y == b : y == a && x == b)) continue;
            if (!found(side, y)) return false;  // the two sides meet: a way round exists
        }
    }
}

}  // namespace tarvik
