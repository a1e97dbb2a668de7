#include "ch/blocked_query.hpp"
#include "ch/graph_match.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/c_numbers.hpp"

namespace tarvik {

namespace {

constexpr double MAX_FINITE = std::numeric_limits<double>::max();

[[noreturn]] void throw_negative(std::uint32_t u, std::uint32_t v, double w) {
    throw std::invalid_argument("distance_blocking: negative edge weight " + format_fixed6(w) + " on arc " +
                                std::to_string(u) + " -> " + std::to_string(v) +
                                " (shortest paths need non-negative weights)");
}

}  // namespace

void BlockedArcSet::insert_all(const BlockedPairs& pairs, std::uint32_t num_nodes) {
    for (const auto& [a, b] : pairs)
        if (a < num_nodes && b < num_nodes) keys_.push_back(edge_key(a, b));
    finish();
}

void BlockedArcSet::finish() {
    std::sort(keys_.begin(), keys_.end());
    keys_.erase(std::unique(keys_.begin(), keys_.end()), keys_.end());
}

bool unpacks_blocked_edge(const ContractionResult& ch, std::uint32_t u, std::uint32_t v, std::uint32_t middle,
                          const BlockedArcSet& blocked) {
    if (middle == INVALID_NODE || !ranked_below(ch, middle, u, v)) return blocked.contains(edge_key(u, v));
    std::vector<std::pair<std::uint32_t, std::uint32_t>> stack{{u, middle}, {middle, v}};
    while (!stack.empty()) {
        const auto [a, b] = stack.back();
        stack.pop_back();
        const std::uint32_t g = split_middle(ch, a, b);
        if (g != INVALID_NODE) {
            stack.emplace_back(a, g);
            stack.emplace_back(g, b);
        } else if (blocked.contains(edge_key(a, b))) {
            return true;
        }
    }
    return false;
}

BlockedCHQuery::BlockedCHQuery(const ContractionResult& ch, const ShortcutIndex& index, const ArrayGraph& graph)
    : ch_(ch), index_(index), graph_(graph), num_nodes_(ch.num_nodes), reversed_(graph.reversed()) {
    check_hierarchy_matches("BlockedCHQuery", ch, graph);
    if (&index.hierarchy() != &ch)
        throw std::invalid_argument("BlockedCHQuery: shortcut index was built over another hierarchy");

    // A hierarchy read without its arc_middle map (version-1 files) cannot tell whether a shortcut
    // crosses a blocked arc below its first level.
    const auto graph_arc = [](std::uint32_t m) { return m == INVALID_NODE; };
    exact_hierarchy_ = !ch.arc_middle.empty() || (std::all_of(ch.up_middle.begin(), ch.up_middle.end(), graph_arc) &&
                                                  std::all_of(ch.down_middle.begin(), ch.down_middle.end(), graph_arc));
}

void BlockedCHQuery::Workspace::init(std::uint32_t n) {
    fwd.assign(n, Label{0.0, 0, 0});
    bwd.assign(n, Label{0.0, 0, 0});
    stamp = 1;
    initialised = true;
}

void BlockedCHQuery::Workspace::reset() {
    if (++stamp == 0) {
        for (Label& l : fwd) l.stamp = 0;
        for (Label& l : bwd) l.stamp = 0;
        stamp = 1;
    }
    blocked.clear();
    blocked_shortcuts.clear();
    shortcuts_collected = false;
}

double BlockedCHQuery::distance_blocking(std::uint32_t s, std::uint32_t t, const BlockedPairs& blocked) {
    if (s >= num_nodes_ || t >= num_nodes_) {
        const std::uint32_t bad = s >= num_nodes_ ? s : t;
        throw std::out_of_range("distance_blocking: node " + std::to_string(bad) + " out of range (graph has " +
                                std::to_string(num_nodes_) + " nodes)");
    }
    if (s == t) return 0.0;
    if (!ws_.initialised) ws_.init(num_nodes_);
    ws_.reset();
    ws_.blocked.insert_all(blocked, num_nodes_);
    return bidirectional_search_blocked(s, t);
}

void BlockedCHQuery::collect_blocked_shortcuts() const {
    if (ws_.shortcuts_collected) return;
    for (const std::uint64_t k : ws_.blocked.keys()) {
        const auto covering = index_.shortcuts_using(static_cast<std::uint32_t>(k >> 32),
                                                     static_cast<std::uint32_t>(k & 0xFFFFFFFFu));
        ws_.blocked_shortcuts.append(covering);
    }
    ws_.blocked_shortcuts.finish();
    ws_.shortcuts_collected = true;
}

inline bool BlockedCHQuery::pair_hits_blocked(std::uint32_t x, std::uint32_t y) const {
    const std::uint64_t k = edge_key(x, y);
    // A key in the shortcut set is a shortcut whose expansion crosses a blocked arc.
    if (ws_.blocked_shortcuts.contains(k)) return true;
    // A blocked key counts only where the pair is a graph arc; where arc_middle splits it, the
    // expansion (already judged by the shortcut set) decides.
    return ws_.blocked.contains(k) && split_middle(ch_, x, y) == INVALID_NODE;
}

bool BlockedCHQuery::hierarchy_arc_usable(std::uint32_t u, std::uint32_t v, std::uint32_t m) const {
    if (ws_.blocked.empty()) return true;
    collect_blocked_shortcuts();
    if (m == INVALID_NODE || !ranked_below(ch_, m, u, v)) return !ws_.blocked.contains(edge_key(u, v));
    // The arc's own middle splits the first level; below it the expansion follows arc_middle,
    // which is exactly what the shortcut index recorded per shortcut key.
    return !pair_hits_blocked(u, m) && !pair_hits_blocked(m, v);
}

double BlockedCHQuery::bidirectional_search_blocked(std::uint32_t s, std::uint32_t t) {
    if (exact_hierarchy_) return search<false>(s, t);
    collect_blocked_shortcuts();
    return search<true>(s, t);
}

// kHierarchy: the hierarchy arcs whose expansion avoids the blocked arcs are relaxed besides the
// graph's own, and each side runs until it takes a key above best off its heap.
//
// Without them: both sides relax every unblocked arc of the graph, so each settles exact distances
// of the blocked graph in key order. Once the keys last taken off the two heaps sum to best or
// more, every node of a shorter path would have been settled by one side with its neighbour on
// the path labelled exactly by the other, and one of the two meeting tests would have seen both
// labels: best is the distance. A side whose heap runs dry has settled everything it reaches, t
// or s included. Shortcut arcs cannot move that stopping point (the radii it needs are set by the
// distance alone); where every shortcut stands for a path of the graph they only add relaxations
// and blocked tests, so they are left out. Where they may not (a hierarchy without arc_middle,
// whose shortcuts stay usable over a blocked arc deeper down), they change the answer, and that
// search keeps them and the per-side stop that defines its answer.
template <bool kHierarchy>
double BlockedCHQuery::search(std::uint32_t s, std::uint32_t t) {
    Workspace& w = ws_;
    const std::uint32_t cur = w.stamp;
    w.fwd[s] = {0.0, INVALID_NODE, cur};
    w.bwd[t] = {0.0, INVALID_NODE, cur};
    w.heap_fwd.clear();
    w.heap_bwd.clear();
    w.heap_fwd.push(s, 0.0);
    w.heap_bwd.push(t, 0.0);
    double best = INF_DISTANCE;

    const std::uint32_t* g_off = graph_.offsets.data();
    const std::uint32_t* g_tgt = graph_.targets.data();
    const double* g_w = graph_.weights.data();

    // Strict relaxation; NaN never relaxes (d + NaN compares false), a negative arc would let a
    // negative cycle keep the search going forever, so it is refused.
    using Label = Workspace::Label;
    auto relax = [cur](Label* labels, FourHeap& heap, std::uint32_t from, std::uint32_t x, double nd) {
        Label& l = labels[x];
        if (l.stamp != cur || l.dist > nd) {
            if (nd != nd) return;
            l = {nd, from, cur};
            heap.push(x, nd);
        }
    };
    Label* const fwd = w.fwd.data();
    Label* const bwd = w.bwd.data();

    bool fwd_done = false, bwd_done = false;
    bool forward_turn = true;
    double radius_fwd = 0.0, radius_bwd = 0.0;
    while (!(fwd_done && bwd_done)) {
        const bool forward = fwd_done ? false : (bwd_done ? true : forward_turn);
        forward_turn = !forward_turn;
        FourHeap& heap = forward ? w.heap_fwd : w.heap_bwd;
        if (heap.empty()) {
            if constexpr (!kHierarchy) break;
            (forward ? fwd_done : bwd_done) = true;
            continue;
        }
        const auto [u, d] = heap.pop();
        if (d > best) {
            (forward ? fwd_done : bwd_done) = true;
            continue;
        }
        if constexpr (!kHierarchy) {
            (forward ? radius_fwd : radius_bwd) = d;
            if (radius_fwd + radius_bwd >= best) break;
        }
        // One side's view: its own labels and heap, the other side's labels, its hierarchy arcs and
        // its graph arcs (out-arcs forward, in-arcs backward), each arc read as tail -> head.
        Label* const own = forward ? fwd : bwd;
        const Label* const other = forward ? bwd : fwd;
        FourHeap& own_heap = forward ? w.heap_fwd : w.heap_bwd;
        if (own[u].stamp == cur && d > own[u].dist) continue;
        if (other[u].stamp == cur && other[u].dist <= MAX_FINITE) best = std::min(best, d + other[u].dist);
        auto scan = [&](std::uint32_t x, double wt, std::uint32_t middle, bool hierarchy) {
            const std::uint32_t tail = forward ? u : x, head = forward ? x : u;
            if (wt < 0.0) throw_negative(tail, head, wt);
            if (hierarchy ? !hierarchy_arc_usable(tail, head, middle)
                          : !w.blocked.empty() && w.blocked.contains(edge_key(tail, head)))
                return;
            relax(own, own_heap, u, x, d + wt);
        };
        if constexpr (kHierarchy) {
            const auto& offsets = forward ? ch_.up_offsets : ch_.down_offsets;
            const auto& targets = forward ? ch_.up_targets : ch_.down_targets;
            const auto& weights = forward ? ch_.up_weights : ch_.down_weights;
            const auto& middles = forward ? ch_.up_middle : ch_.down_middle;
            for (std::uint32_t i = offsets[u]; i < offsets[u + 1]; ++i) scan(targets[i], weights[i], middles[i], true);
        }
        const std::uint32_t* const off = forward ? g_off : reversed_.offsets.data();
        const std::uint32_t* const nbr = forward ? g_tgt : reversed_.targets.data();
        const double* const wts = forward ? g_w : reversed_.weights.data();
        for (std::uint32_t e = off[u]; e < off[u + 1]; ++e) scan(nbr[e], wts[e], INVALID_NODE, false);
    }
    return best;
}

}  // namespace tarvik
