#include <algorithm>
#include <cmath>
#include <cstddef>
#include <queue>
#include <string>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "ch/builder.hpp"
#include "ch/contraction.hpp"
#include "ch/graph_match.hpp"
#include "ch/work_team.hpp"

namespace tarvik {
namespace ch_detail {

namespace {

struct HeapGreater {
    bool operator()(const HeapItem& a, const HeapItem& b) const { return a.key > b.key; }
};

inline void prefetch(const void* p) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(p);
#else
    (void)p;
#endif
}

// The searches spend much of their time in these two; keep them inside the search loops.
#if defined(__GNUC__) || defined(__clang__)
#define TARVIK_HOT_INLINE __attribute__((always_inline)) inline
#else
#define TARVIK_HOT_INLINE inline
#endif

TARVIK_HOT_INLINE void heap_push(std::vector<HeapItem>& h, double key, std::uint32_t node) {
    h.push_back({key, node});
    std::push_heap(h.begin(), h.end(), HeapGreater{});
}

TARVIK_HOT_INLINE HeapItem heap_pop(std::vector<HeapItem>& h) {
    std::pop_heap(h.begin(), h.end(), HeapGreater{});
    HeapItem top = h.back();
    h.pop_back();
    return top;
}

void finish_search(WitnessWorkspace& ws) {
    ws.heap.clear();
    for (std::uint32_t y : ws.touched) ws.dist[y] = INF_DISTANCE;
    ws.touched.clear();
}

// Relaxes the live out-entries of x; `bound` prunes pushes beyond the longest candidate shortcut.
// `also_avoid`, when given, flags further nodes the search must not enter.
template <bool AvoidFlagged>
inline void relax_out(const ContractionBuilder& b, WitnessWorkspace& ws, std::uint32_t x, double d,
                      std::uint32_t avoid, double bound, const std::uint8_t* also_avoid) {
    for (const ArcEntry& e : b.live_out(x)) {
        const std::uint32_t y = e.node;
        if (y == avoid) continue;  // live entries never name a contracted node
        if constexpr (AvoidFlagged)
            if (also_avoid[y]) continue;
        const double nd = d + e.weight;
        double& dy = ws.dist[y];
        if (dy > nd && nd <= bound) {
            if (dy == INF_DISTANCE) ws.touched.push_back(y);
            dy = nd;
            heap_push(ws.heap, nd, y);
            prefetch(&b.out[y]);  // most pushed nodes are settled soon after
        }
    }
}

// One search from s answering witness_search(s, targets[j], avoid, limit, bounds[j]) for every j at
// once: a target counts as settled at the distance it is popped with while fewer than `limit`
// other nodes were settled. Nodes with a distance up to a target's bound are settled in the same
// order whatever the (larger) bound of the shared search, so each answer equals that of the
// single-target search, up to the order of equal keys. settled_at[j] receives the distance at
// which targets[j] was settled, +infinity when it was not.
template <bool AvoidFlagged = false>
void witness_search_many(const ContractionBuilder& b, WitnessWorkspace& ws, std::uint32_t s, std::uint32_t avoid,
                         std::uint32_t limit, std::span<const std::uint32_t> targets, std::span<const double> bounds,
                         std::vector<double>& settled_at,
                         const std::uint8_t* also_avoid = nullptr) {
    // Distinct targets with the largest bound among their pairs; the search only needs to reach
    // the targets still unsettled, so its bound shrinks to the largest of theirs.
    std::uint32_t remaining = 0;
    for (std::size_t j = 0; j < targets.size(); ++j) {
        const std::uint32_t x = targets[j];
        std::uint32_t& slot = ws.target_slot[x];
        if (slot == INVALID_NODE) {
            slot = static_cast<std::uint32_t>(ws.target_nodes.size());
            ws.target_nodes.push_back(x);
            ws.target_settled.push_back(INF_DISTANCE);
            ws.target_bound.push_back(bounds[j]);
            ++remaining;
        } else {
            ws.target_bound[slot] = std::max(ws.target_bound[slot], bounds[j]);
        }
    }
    auto open_bound = [&] {
        double m = -INF_DISTANCE;
        for (std::size_t i = 0; i < ws.target_nodes.size(); ++i)
            if (ws.target_settled[i] == INF_DISTANCE) m = std::max(m, ws.target_bound[i]);
        return m;
    };
    double bound = open_bound();
    ws.dist[s] = 0.0;
    ws.touched.push_back(s);
    heap_push(ws.heap, 0.0, s);
    std::uint32_t settled = 0;
    while (settled < limit && !ws.heap.empty()) {
        const HeapItem top = heap_pop(ws.heap);
        const double d = top.key;
        const std::uint32_t x = top.node;
        if (d > ws.dist[x]) continue;
        if (d > bound) break;
        const std::uint32_t slot = ws.target_slot[x];
        if (slot != INVALID_NODE && ws.target_settled[slot] == INF_DISTANCE) {
            ws.target_settled[slot] = d;
            if (--remaining == 0) break;
            if (ws.target_bound[slot] == bound) bound = open_bound();
        }
        ++settled;
        relax_out<AvoidFlagged>(b, ws, x, d, avoid, bound, also_avoid);
        // The next node to settle is on top now: fetch its entries while the heap work goes on.
        if (!ws.heap.empty()) prefetch(b.out_arena.data() + b.out[ws.heap.front().node].begin);
    }
    finish_search(ws);
    settled_at.resize(targets.size());
    for (std::size_t j = 0; j < targets.size(); ++j) settled_at[j] = ws.target_settled[ws.target_slot[targets[j]]];
    for (std::uint32_t x : ws.target_nodes) ws.target_slot[x] = INVALID_NODE;
    ws.target_nodes.clear();
    ws.target_settled.clear();
    ws.target_bound.clear();
}

// Grows by a quarter instead of doubling: the arenas and logs are the build's largest arrays and
// grow by little once contraction is under way.
template <class T>
void reserve_gently(std::vector<T>& v, std::size_t needed) {
    if (needed > v.capacity()) v.reserve(std::max(needed, v.capacity() + v.capacity() / 4 + 16));
}

// Drops the entries naming v from a list, keeping the order of the others.
void drop_entries(std::vector<ArcEntry>& arena, ArcList& list, std::uint32_t v) {
    ArcEntry* entries = arena.data() + list.begin;
    std::uint32_t kept = 0;
    for (std::uint32_t i = 0; i < list.size; ++i)
        if (entries[i].node != v) entries[kept++] = entries[i];
    list.size = kept;
}

// Appends to one node's live list, moving it to the arena's end with twice the room when full.
void append_entry(std::vector<ArcEntry>& arena, ArcList& list, std::uint32_t& room, const ArcEntry& e) {
    if (list.size == room) {
        const std::uint32_t grown = std::max<std::uint32_t>(4, 2 * room);
        const auto begin = static_cast<std::uint32_t>(arena.size());
        reserve_gently(arena, arena.size() + grown);
        arena.resize(arena.size() + grown);
        std::copy_n(arena.begin() + list.begin, list.size, arena.begin() + begin);
        list.begin = begin;
        room = grown;
    }
    arena[list.begin + list.size++] = e;
}

}  // namespace

WitnessWorkspace::WitnessWorkspace(std::uint32_t n)
    : dist(n, INF_DISTANCE), target_slot(n, INVALID_NODE) {
    touched.reserve(256);
    heap.reserve(256);
}

void init_builder_state(ContractionBuilder& b, const ArrayGraph& g) {
    const std::uint32_t n = g.node_count();
    b.n = n;
    b.contracted.assign(n, 0);
    b.seen.assign(n, 0);
    b.out.assign(n, {});
    b.in.assign(n, {});
    b.out_room.assign(n, 0);
    b.in_room.assign(n, 0);
    b.pair_of.clear();
    b.pairs.clear();
    b.spare_weights.clear();
    b.spare_sorted.clear();
    b.parallel_end.clear();

    // Live entries per node: one per distinct head (out) or tail (in). last_tail[x] is the last tail
    // seen with head x, so a repeated head of the same tail is a parallel arc.
    std::vector<std::uint32_t> out_distinct(n, 0), in_distinct(n, 0), last_tail(n, INVALID_NODE);
    bool parallel = false;
    for (std::uint32_t u = 0; u < n; ++u) {
        const auto ts = g.outgoing_targets(u);
        const auto ws = g.outgoing_weights(u);
        for (std::size_t i = 0; i < ts.size(); ++i) {
            // A NaN arc never relaxes, as in Dijkstra; kept, it would stop a lighter parallel arc
            // from being added (no weight compares below NaN).
            if (std::isnan(ws[i])) continue;
            if (last_tail[ts[i]] == u) {
                parallel = true;
                continue;
            }
            last_tail[ts[i]] = u;
            ++out_distinct[u];
            ++in_distinct[ts[i]];
        }
    }
    // Room for a few shortcuts beside the graph's arcs keeps most lists where they start.
    constexpr std::uint32_t spare = 2;
    std::size_t out_total = 0, in_total = 0;
    for (std::uint32_t v = 0; v < n; ++v) {
        b.out[v].begin = static_cast<std::uint32_t>(out_total);
        b.out_room[v] = out_distinct[v] + spare;
        out_total += b.out_room[v];
        b.in[v].begin = static_cast<std::uint32_t>(in_total);
        b.in_room[v] = in_distinct[v] + spare;
        in_total += b.in_room[v];
    }
    b.out_arena.assign(out_total, ArcEntry{});
    b.in_arena.assign(in_total, ArcEntry{});
    if (parallel) b.parallel_end.assign(n, 0);

    // first_at[x]: where the current tail's first arc to x sits in its out-list and x's in-list.
    struct FirstArc {
        std::uint32_t out_pos, in_pos, pair;
    };
    std::vector<FirstArc> first_at(parallel ? n : 0);
    std::vector<std::pair<std::uint32_t, double>> spares;  // (pair, weight) in CSR order
    struct FirstEntries {
        std::uint32_t tail, head, out_pos, in_pos;
    };
    std::vector<FirstEntries> first_entries;  // per pair
    std::fill(last_tail.begin(), last_tail.end(), INVALID_NODE);
    for (std::uint32_t u = 0; u < n; ++u) {
        const auto ts = g.outgoing_targets(u);
        const auto ws = g.outgoing_weights(u);
        for (std::size_t i = 0; i < ts.size(); ++i) {
            if (std::isnan(ws[i])) continue;
            const std::uint32_t x = ts[i];
            if (parallel && last_tail[x] == u) {
                FirstArc& f = first_at[x];
                if (f.pair == INVALID_NODE) {
                    f.pair = static_cast<std::uint32_t>(b.pairs.size());
                    const double first = b.out_arena[b.out[u].begin + f.out_pos].weight;
                    b.pairs.push_back({first, INF_DISTANCE, -INF_DISTANCE, 0, 0});
                    b.pair_of.emplace(edge_key(u, x), f.pair);
                    first_entries.push_back({u, x, f.out_pos, f.in_pos});
                    b.parallel_end[u] |= 1;
                    b.parallel_end[x] |= 2;
                }
                spares.emplace_back(f.pair, ws[i]);
                continue;
            }
            if (parallel) {
                last_tail[x] = u;
                first_at[x] = {b.out[u].size, b.in[x].size, INVALID_NODE};
            }
            b.out_arena[b.out[u].begin + b.out[u].size++] = {x, INVALID_NODE, ws[i]};
            b.in_arena[b.in[x].begin + b.in[x].size++] = {u, INVALID_NODE, ws[i]};
        }
    }
    if (!parallel) return;

    // Spares grouped by pair (CSR order kept), plus a sorted copy for counting pairs of entries.
    for (const auto& [p, w] : spares) ++b.pairs[p].spare_count;
    std::uint32_t at = 0;
    for (ParallelPair& p : b.pairs) {
        p.spare_begin = at;
        at += p.spare_count;
        p.spare_count = 0;
    }
    b.spare_weights.resize(spares.size());
    for (const auto& [p, w] : spares) {
        ParallelPair& pp = b.pairs[p];
        b.spare_weights[pp.spare_begin + pp.spare_count++] = w;
        pp.spare_min = std::min(pp.spare_min, w);
        pp.spare_max = std::max(pp.spare_max, w);
    }
    b.spare_sorted = b.spare_weights;
    for (const ParallelPair& p : b.pairs)
        std::sort(b.spare_sorted.begin() + p.spare_begin, b.spare_sorted.begin() + p.spare_begin + p.spare_count);
    // The live entries of a pair carry its lightest weight.
    for (std::size_t p = 0; p < b.pairs.size(); ++p) {
        const FirstEntries& f = first_entries[p];
        const double w = std::min(b.pairs[p].first, b.pairs[p].spare_min);
        b.out_arena[b.out[f.tail].begin + f.out_pos].weight = w;
        b.in_arena[b.in[f.head].begin + f.in_pos].weight = w;
    }
}

bool witness_search(const ContractionBuilder& b, WitnessWorkspace& ws, std::uint32_t s, std::uint32_t t,
                    std::uint32_t avoid, std::uint32_t settle_limit, double bound) {
    ws.dist[s] = 0.0;
    ws.touched.push_back(s);
    heap_push(ws.heap, 0.0, s);
    std::uint32_t settled = 0;
    bool found = false;
    while (settled < settle_limit && !ws.heap.empty()) {
        const HeapItem top = heap_pop(ws.heap);
        const double d = top.key;
        const std::uint32_t x = top.node;
        if (d > ws.dist[x]) continue;
        if (d > bound) break;
        if (x == t) {
            found = true;
            break;
        }
        ++settled;
        relax_out<false>(b, ws, x, d, avoid, bound, nullptr);
    }
    finish_search(ws);
    return found;
}

namespace {

// The weights of the arcs behind one live entry: its own when it stands for one arc, else the
// first arc's weight and the pair's sorted spares.
struct EntryWeights {
    double first;
    const double* spares = nullptr;
    std::uint32_t spare_count = 0;
    double lo, hi;
};

EntryWeights entry_weights(const ContractionBuilder& b, std::uint32_t tail, std::uint32_t head, double weight) {
    const ParallelPair* p = b.pair(tail, head);
    if (!p) return {weight, nullptr, 0, weight, weight};
    return {p->first, b.spare_sorted.data() + p->spare_begin, p->spare_count, std::min(p->first, p->spare_min),
            std::max(p->first, p->spare_max)};
}

// Pairs (a, c) of sorted `as` x sorted `cs` with a + c < limit (floating-point sums are monotone).
std::uint64_t count_sums_below(const double* as, std::size_t na, const double* cs, std::size_t nc, double limit) {
    std::uint64_t count = 0;
    std::size_t k = nc;
    for (std::size_t i = 0; i < na; ++i) {
        while (k > 0 && !(as[i] + cs[k - 1] < limit)) --k;
        if (k == 0) break;
        count += k;
    }
    return count;
}

// How many (in arc, out arc) pairs behind two entries would each need a shortcut: those whose sum
// is below the distance at which the witness search settled the head (+infinity when it did not).
std::uint64_t pairs_without_witness(const EntryWeights& in, const EntryWeights& out, double settled) {
    if (!(in.lo + out.lo < settled)) return 0;
    const std::uint64_t ins = std::uint64_t{1} + in.spare_count, outs = std::uint64_t{1} + out.spare_count;
    if (in.hi + out.hi < settled) return ins * outs;
    return count_sums_below(&in.first, 1, &out.first, 1, settled) +
           count_sums_below(&in.first, 1, out.spares, out.spare_count, settled) +
           count_sums_below(in.spares, in.spare_count, &out.first, 1, settled) +
           count_sums_below(in.spares, in.spare_count, out.spares, out.spare_count, settled);
}

// Arcs behind a live entry: 1, or the parallel arcs it stands for.
std::uint32_t arc_count(const ContractionBuilder& b, std::uint32_t tail, std::uint32_t head) {
    const ParallelPair* p = b.pair(tail, head);
    return p ? 1 + p->spare_count : 1;
}

}  // namespace

// Every arc of a parallel pair counts and pairs on its own, as in the complete lists: one search
// per in-entry, bounded by its pairs' heaviest sums, answers all its pairs of arcs.
double node_priority(const ContractionBuilder& b, WitnessWorkspace& ws, std::uint32_t v,
                     std::uint32_t deleted_neighbors, std::uint32_t level_counter, const CHBuildConfig& cfg) {
    std::uint32_t edges = 0;
    auto& targets = ws.out_nodes;
    auto& w_out = ws.out_weights;
    targets.clear();
    w_out.clear();
    const bool parallel = !b.pairs.empty();
    for (const ArcEntry& e : b.live_out(v))
        if (!b.contracted[e.node]) {
            edges += parallel ? arc_count(b, v, e.node) : 1;
            targets.push_back(e.node);
            w_out.push_back(e.weight);
        }
    for (const ArcEntry& e : b.live_in(v))
        if (!b.contracted[e.node]) edges += parallel ? arc_count(b, e.node, v) : 1;

    std::uint32_t shortcuts = 0;  // counts wrap as 32-bit counts of single pairs would
    for (const ArcEntry& in : b.live_in(v)) {
        const std::uint32_t u = in.node;
        if (b.contracted[u]) continue;
        const EntryWeights in_w = parallel ? entry_weights(b, u, v, in.weight) : EntryWeights{};
        ws.pair_targets.clear();
        ws.bounds.clear();
        for (std::size_t j = 0; j < targets.size(); ++j) {
            if (targets[j] == u) continue;
            ws.pair_targets.push_back(targets[j]);
            ws.bounds.push_back(parallel ? in_w.hi + entry_weights(b, v, targets[j], w_out[j]).hi
                                         : in.weight + w_out[j]);
        }
        if (ws.pair_targets.empty()) continue;
        witness_search_many(b, ws, u, v, cfg.priority_settle_limit, ws.pair_targets, ws.bounds, ws.settled_at);
        std::size_t j = 0;
        for (std::size_t k = 0; k < targets.size(); ++k) {
            if (targets[k] == u) continue;
            const double settled = ws.settled_at[j++];
            if (parallel)
                shortcuts += static_cast<std::uint32_t>(
                    pairs_without_witness(in_w, entry_weights(b, v, targets[k], w_out[k]), settled));
            else if (!(settled <= in.weight + w_out[k]))
                ++shortcuts;
        }
    }
    const auto difference = static_cast<std::int32_t>(shortcuts - edges);
    return static_cast<double>(difference) * cfg.edge_difference_weight +
           static_cast<double>(static_cast<std::int32_t>(deleted_neighbors)) * cfg.deleted_neighbors_weight +
           static_cast<double>(level_counter) * cfg.level_weight;
}

std::vector<ShortcutArc> find_shortcuts(const ContractionBuilder& b, WitnessWorkspace& ws, std::uint32_t v,
                                        const CHBuildConfig& cfg, const std::uint8_t* in_pass) {
    std::vector<ShortcutArc> result;
    auto& pair_targets = ws.pair_targets;
    auto& bounds = ws.bounds;
    auto& settled_at = ws.settled_at;
    const auto outs = b.live_out(v);
    for (const ArcEntry& in : b.live_in(v)) {
        const std::uint32_t u = in.node;
        // A self-loop of v would pair into an "arc through v to v" (or from v): never a path the
        // hierarchy needs, and one whose middle equals its own end would never finish unpacking.
        if (b.contracted[u] || u == v) continue;
        pair_targets.clear();
        bounds.clear();
        for (const ArcEntry& out : outs) {
            if (b.contracted[out.node] || out.node == u || out.node == v) continue;
            pair_targets.push_back(out.node);
            bounds.push_back(in.weight + out.weight);
        }
        if (pair_targets.empty()) continue;
        if (in_pass)
            witness_search_many<true>(b, ws, u, v, cfg.witness_settle_limit, pair_targets, bounds, settled_at, in_pass);
        else
            witness_search_many(b, ws, u, v, cfg.witness_settle_limit, pair_targets, bounds, settled_at);
        for (std::size_t j = 0; j < pair_targets.size(); ++j)
            if (!(settled_at[j] <= bounds[j])) result.push_back({u, pair_targets[j], bounds[j], v});
    }
    return result;
}

void add_or_lower_shortcut(ContractionBuilder& b, std::uint32_t u, std::uint32_t x, double c, std::uint32_t m) {
    ArcEntry* outs = b.out_arena.data() + b.out[u].begin;
    for (std::uint32_t i = 0; i < b.out[u].size; ++i) {
        if (outs[i].node != x) continue;
        // Of a parallel pair the first arc is the one lowered; the entry keeps the pair's lightest.
        double* first = &outs[i].weight;
        double lightest = c;
        if (!b.pairs.empty())
            if (const ParallelPair* p = b.pair(u, x)) {
                first = &b.pairs[static_cast<std::size_t>(p - b.pairs.data())].first;
                lightest = std::min(c, p->spare_min);
            }
        if (*first > c) {
            *first = c;
            c = lightest;
            outs[i].weight = c;
            outs[i].middle = m;
            ArcEntry* ins = b.in_arena.data() + b.in[x].begin;
            for (std::uint32_t k = 0; k < b.in[x].size; ++k)
                if (ins[k].node == u) {
                    ins[k].weight = c;
                    ins[k].middle = m;
                    break;
                }
        }
        return;
    }
    append_entry(b.out_arena, b.out[u], b.out_room[u], {x, m, c});
    append_entry(b.in_arena, b.in[x], b.in_room[x], {u, m, c});
}

void update_neighbors(ContractionBuilder& b, std::uint32_t v, std::uint32_t rank,
                      std::vector<std::uint32_t>& deleted_neighbors, std::vector<std::uint32_t>& level_counter) {
    auto count = [&](std::uint32_t y, std::uint32_t arcs) {
        deleted_neighbors[y] += arcs;
        level_counter[y] = std::max(level_counter[y], rank + 1);
    };
    // Every arc counts, the spares of a parallel pair included.
    const bool parallel = !b.pairs.empty();
    for (const ArcEntry& e : b.live_out(v))
        if (!b.contracted[e.node]) count(e.node, parallel ? arc_count(b, v, e.node) : 1);
    for (const ArcEntry& e : b.live_in(v))
        if (!b.contracted[e.node]) count(e.node, parallel ? arc_count(b, e.node, v) : 1);
    // The mirror of an arc v -> y sits in y's in-list, that of u -> v in u's out-list; v's own
    // lists keep both arcs. Dropping never moves a list, so v's own lists can be walked meanwhile.
    // Each neighbour's list is walked once: the first walk drops every entry naming v.
    auto drop_all = [&](std::span<const ArcEntry> mine, std::vector<ArcEntry>& arena, std::vector<ArcList>& lists) {
        for (const ArcEntry& e : mine)
            if (!b.contracted[e.node] && !b.seen[e.node]) {
                b.seen[e.node] = 1;
                drop_entries(arena, lists[e.node], v);
            }
        for (const ArcEntry& e : mine) b.seen[e.node] = 0;
    };
    drop_all(b.live_out(v), b.in_arena, b.in);
    drop_all(b.live_in(v), b.out_arena, b.out);
}

namespace {

// Node d's out- or in-list at the end of the build: its live entries, where the entry of a parallel
// pair is followed by the pair's spares and holds the first arc's weight.
void full_list(const ContractionBuilder& b, bool outgoing, std::uint32_t d, std::vector<ArcEntry>& list) {
    const auto live = outgoing ? b.live_out(d) : b.live_in(d);
    list.assign(live.begin(), live.end());
    if (b.pairs.empty() || !(b.parallel_end[d] & (outgoing ? 1 : 2))) return;
    std::vector<ArcEntry> plain;
    plain.swap(list);
    for (ArcEntry e : plain) {
        const ParallelPair* p = outgoing ? b.pair(d, e.node) : b.pair(e.node, d);
        if (!p) {
            list.push_back(e);
            continue;
        }
        e.weight = p->first;
        list.push_back(e);
        for (std::uint32_t i = 0; i < p->spare_count; ++i)
            list.push_back({e.node, INVALID_NODE, b.spare_weights[p->spare_begin + i]});
    }
}

// One direction's arc arrays straight from the lists: upward arcs from the out-lists, downward
// ones (stored under their head) from the in-lists, either way the entries leading to a
// higher-ranked node, rows in node order and each row in list order.
void fill_arc_arrays(const ContractionBuilder& b, bool upward, const std::vector<std::uint32_t>& level,
                     std::vector<std::uint32_t>& offsets, std::vector<std::uint32_t>& targets,
                     std::vector<double>& weights, std::vector<std::uint32_t>& middle) {
    const std::uint32_t n = b.n;
    offsets.assign(static_cast<std::size_t>(n) + 1, 0);
    std::vector<ArcEntry> list;
    for (std::uint32_t d = 0; d < n; ++d) {
        full_list(b, upward, d, list);
        std::uint32_t count = 0;
        for (const ArcEntry& e : list) count += level[d] < level[e.node];
        offsets[d + 1] = offsets[d] + count;
    }
    targets.resize(offsets[n]);
    weights.resize(offsets[n]);
    middle.resize(offsets[n]);
    for (std::uint32_t d = 0; d < n; ++d) {
        full_list(b, upward, d, list);
        std::uint32_t at = offsets[d];
        for (const ArcEntry& e : list)
            if (level[d] < level[e.node]) {
                targets[at] = e.node;
                weights[at] = e.weight;
                middle[at] = e.middle;
                ++at;
            }
    }
}

// Nodes with a self-loop. The arc arrays leave loops out (both ends have the same rank), but the
// arc-middle map holds them; no shortcut is ever a loop, so theirs is always an arc of the graph.
std::vector<std::uint32_t> self_loops(const ContractionBuilder& b) {
    std::vector<std::uint32_t> loops;
    for (std::uint32_t d = 0; d < b.n; ++d)
        for (const ArcEntry& e : b.live_out(d))
            if (e.node == d) loops.push_back(d);
    return loops;
}

template <class T>
void release(std::vector<T>& v) {
    std::vector<T>().swap(v);
}

}  // namespace

ContractionResult assemble_contraction_result(ContractionBuilder& b, std::uint32_t n,
                                              const std::vector<std::uint32_t>& level,
                                              const std::vector<std::uint32_t>& order, WorkTeam* team) {
    ContractionResult r;
    r.num_nodes = n;
    r.level = level;
    r.order = order;

    // The upward arrays come from the out-lists, the downward ones from the in-lists, each side's
    // lists released once read (a team fills both sides at once); the map comes from the arrays
    // once the lists are gone, which keeps the peak down.
    std::vector<std::uint32_t> loops;
    const auto up = [&] {
        fill_arc_arrays(b, true, level, r.up_offsets, r.up_targets, r.up_weights, r.up_middle);
        loops = self_loops(b);
        release(b.out_arena);
        release(b.out);
    };
    const auto down = [&] {
        fill_arc_arrays(b, false, level, r.down_offsets, r.down_targets, r.down_weights, r.down_middle);
        release(b.in_arena);
        release(b.in);
    };
    if (team && team->size() > 1) {
        team->run(2, 1, [&](std::size_t job, std::uint32_t) { job == 0 ? up() : down(); });
    } else {
        up();
        down();
    }
    derive_arc_middle(r, loops);
    return r;
}

}  // namespace ch_detail

namespace {

using namespace ch_detail;

void report_progress(const ContractionProgress& progress, std::uint32_t n, std::uint32_t contracted) {
    if (!progress) return;
    if (n > 199 && contracted % (n / 100) != 0) return;
    progress(static_cast<int>(std::uint64_t{100} * contracted / n));
}

ContractionResult build_ch_sequential(const ArrayGraph& g, const CHBuildConfig& cfg,
                                      const ContractionProgress& progress) {
    ContractionBuilder b;
    init_builder_state(b, g);
    const std::uint32_t n = b.n;
    WitnessWorkspace ws(n);
    std::vector<std::uint32_t> deleted(n, 0), level_counter(n, 0), level(n, 0), order;
    order.reserve(n);

    std::priority_queue<HeapItem, std::vector<HeapItem>, HeapGreater> queue;
    for (std::uint32_t v = 0; v < n; ++v) queue.push({node_priority(b, ws, v, 0, 0, cfg), v});

    std::uint32_t rank = 0;
    auto& targets = ws.pair_targets;
    auto& bounds = ws.bounds;
    auto& settled_at = ws.settled_at;
    while (!queue.empty()) {
        const std::uint32_t v = queue.top().node;
        queue.pop();
        if (b.contracted[v]) continue;
        const double priority = node_priority(b, ws, v, deleted[v], level_counter[v], cfg);
        if (!queue.empty() && priority > queue.top().key) {
            queue.push({priority, v});
            continue;
        }

        b.contracted[v] = 1;
        level[v] = rank;
        order.push_back(v);
        // One search per in-entry answers all its pairs. A shortcut added for an earlier pair of the
        // same in-entry can only be part of a witness within a later pair's bound when it is no
        // longer than that bound; such pairs are searched again on their own, so every pair sees
        // the shortcuts added before it.
        // Shortcuts appended below may move any list, so v's out-entries are copied first and its
        // in-entries are read by position (v's own lists do not change while v is contracted).
        auto& out_nodes = ws.out_nodes;
        auto& out_weights = ws.out_weights;
        out_nodes.clear();
        out_weights.clear();
        for (const ArcEntry& out : b.live_out(v)) {
            if (out.node == v) continue;  // a self-loop of v pairs into nothing once v is flagged
            out_nodes.push_back(out.node);
            out_weights.push_back(out.weight);
        }
        const std::uint32_t in_count = b.in[v].size;
        for (std::uint32_t k = 0; k < in_count; ++k) {
            const ArcEntry in = b.in_arena[b.in[v].begin + k];
            const std::uint32_t u = in.node;
            if (u == v) continue;
            targets.clear();
            bounds.clear();
            for (std::size_t j = 0; j < out_nodes.size(); ++j) {
                if (out_nodes[j] == u) continue;
                targets.push_back(out_nodes[j]);
                bounds.push_back(in.weight + out_weights[j]);
            }
            if (targets.empty()) continue;
            witness_search_many(b, ws, u, v, cfg.witness_settle_limit, targets, bounds, settled_at);
            double inserted_min = INF_DISTANCE;
            bool inserted = false;
            for (std::size_t j = 0; j < targets.size(); ++j) {
                const double c = bounds[j];
                bool witnessed = settled_at[j] <= c;
                if (inserted && inserted_min <= c)
                    witnessed = witness_search(b, ws, u, targets[j], v, cfg.witness_settle_limit, c);
                if (witnessed) continue;
                add_or_lower_shortcut(b, u, targets[j], c, v);
                inserted = true;
                inserted_min = std::min(inserted_min, c);
            }
        }
        update_neighbors(b, v, rank, deleted, level_counter);
        ++rank;
        report_progress(progress, n, rank);
    }
    ws = WitnessWorkspace(0);  // the assembly needs the memory more
    return assemble_contraction_result(b, n, level, order);
}

}  // namespace

namespace {

// What a build's working arrays held at least: every arc of the hierarchy sat as an entry of the
// builder's out-lists and of its in-lists (16 bytes each), beside arrays over the nodes (lists,
// rooms, flags, levels, the witness searches' distances: about 64 bytes a node).
std::uint64_t build_working_bytes(const ContractionResult& ch) {
    const std::uint64_t arcs = std::uint64_t{ch.up_targets.size()} + ch.down_targets.size();
    return arcs * 2 * sizeof(ch_detail::ArcEntry) + std::uint64_t{ch.num_nodes} * 64;
}

// Builds whose working arrays passed this hand their pages back to the system. malloc_trim walks
// every arena of the process, so its cost follows the whole heap rather than the graph (tens of
// milliseconds with a gigabyte of the heap in small free holes): paid after builds of about a second
// or more (Porto's 273,499 nodes: 53 MB of working arrays, 2.4 s), it is left out of smaller ones,
// whose freed arrays the allocator keeps for what comes next.
constexpr std::uint64_t kTrimAfterWorkingBytes = std::uint64_t{32} << 20;  // 32 MiB

}  // namespace

ContractionResult build_ch(const ArrayGraph& graph, CHBuildConfig cfg, const ContractionProgress& progress) {
    check_hierarchy_weights("build_ch", graph);
    ContractionResult ch = cfg.parallel ? build_ch_parallel(graph, cfg, progress)
                                        : build_ch_sequential(graph, cfg, progress);
    ch.graph_fingerprint = graph.fingerprint();
    derive_arc_halves(ch);
#if defined(__GLIBC__)
    // The working arrays went back to the allocator, which keeps their pages resident for later
    // allocations; a large build's are far larger than what follows, so hand the pages back.
    if (build_working_bytes(ch) >= kTrimAfterWorkingBytes) malloc_trim(0);
#endif
    return ch;
}

void order_row_by_pair(const std::uint32_t* ends, const double* weights, std::uint32_t count,
                       std::vector<std::uint32_t>& order) {
    order.resize(count);
    for (std::uint32_t i = 0; i < count; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return ends[a] < ends[b] || (ends[a] == ends[b] && weights[a] < weights[b]);
    });
}

void derive_arc_middle(ContractionResult& ch, const std::vector<std::uint32_t>& loops) {
    ArcMiddleMap& map = ch.arc_middle;
    map.clear();
    map.reserve(ch.up_targets.size() + ch.down_targets.size() + loops.size());
    std::vector<std::uint32_t> order;
    for (const bool up : {true, false}) {
        const auto& offsets = up ? ch.up_offsets : ch.down_offsets;
        const std::uint32_t* const targets = (up ? ch.up_targets : ch.down_targets).data();
        const double* const weights = (up ? ch.up_weights : ch.down_weights).data();
        const std::uint32_t* const middles = (up ? ch.up_middle : ch.down_middle).data();
        for (std::uint32_t v = 0; v < ch.num_nodes; ++v) {
            const std::uint32_t first = offsets[v];
            each_pair_of_row(targets + first, weights + first, offsets[v + 1] - first, order, [&](std::uint32_t i) {
                const std::uint32_t x = targets[first + i], m = middles[first + i];
                const std::uint32_t tail = up ? v : x, head = up ? x : v;
                map.append(edge_key(tail, head), ranked_below(ch, m, tail, head) ? m : INVALID_NODE);
            });
        }
    }
    for (const std::uint32_t d : loops) map.append(edge_key(d, d), INVALID_NODE);
    map.finish();
}

void derive_arc_halves(ContractionResult& ch) {
    using Halves = ContractionResult::ArcHalves;
    constexpr std::uint32_t none = 0xFFFFFFFFu, leaf = ContractionResult::LEAF_HALF;
    const std::uint32_t n = ch.num_nodes;
    const std::size_t ups = ch.up_targets.size(), slots = ups + ch.down_targets.size();
    ch.arc_halves.clear();
    if (slots >= leaf) return;
    std::vector<Halves> halves(slots, Halves{none, none, INVALID_NODE});
    // Every arc with its ends, row by row: first the middles of the shortcuts, then their halves.
    const auto each_arc = [&](auto&& visit) {
        for (std::uint32_t v = 0; v < n; ++v) {
            for (std::uint32_t i = ch.up_offsets[v]; i < ch.up_offsets[v + 1]; ++i)
                visit(i, v, ch.up_targets[i], ch.up_middle[i]);
            for (std::uint32_t i = ch.down_offsets[v]; i < ch.down_offsets[v + 1]; ++i)
                visit(static_cast<std::uint32_t>(ups) + i, ch.down_targets[i], v, ch.down_middle[i]);
        }
    };
    each_arc([&](std::uint32_t slot, std::uint32_t tail, std::uint32_t head, std::uint32_t m) {
        if (m != INVALID_NODE && m < n && ch.level[m] < ch.level[tail] && ch.level[m] < ch.level[head])
            halves[slot].middle = m;
    });
    bool complete = true;
    each_arc([&](std::uint32_t slot, std::uint32_t tail, std::uint32_t head, std::uint32_t) {
        Halves& h = halves[slot];
        if (h.middle == INVALID_NODE || !complete) return;
        const std::uint32_t a = find_arc_slot(ch, tail, h.middle), b = find_arc_slot(ch, h.middle, head);
        if (a == none || b == none) {
            complete = false;
            return;
        }
        h.first = halves[a].middle == INVALID_NODE ? a | leaf : a;
        h.second = halves[b].middle == INVALID_NODE ? b | leaf : b;
    });
    if (complete) ch.arc_halves = std::move(halves);
}

std::string check_contraction_result(const ContractionResult& ch) {
    const std::size_t n = ch.num_nodes;
    if (ch.level.size() != n) return "level must have num_nodes entries";
    if (ch.order.size() != n) return "order must have num_nodes entries";
    for (std::size_t r = 0; r < n; ++r) {
        const std::uint32_t v = ch.order[r];
        if (v >= n || ch.level[v] != r) return "level and order must be inverse permutations";
    }
    struct Side {
        const char* name;
        const std::vector<std::uint32_t>& offsets;
        const std::vector<std::uint32_t>& targets;
        const std::vector<double>& weights;
        const std::vector<std::uint32_t>& middle;
        bool up;
    };
    const Side sides[] = {{"up", ch.up_offsets, ch.up_targets, ch.up_weights, ch.up_middle, true},
                          {"down", ch.down_offsets, ch.down_targets, ch.down_weights, ch.down_middle, false}};
    for (const Side& s : sides) {
        const std::string name = s.name;
        if (s.offsets.size() != n + 1) return name + "_offsets must have num_nodes + 1 entries";
        if (s.offsets[0] != 0) return name + "_offsets must start at 0";
        for (std::size_t i = 1; i <= n; ++i)
            if (s.offsets[i] < s.offsets[i - 1]) return name + "_offsets must be non-decreasing";
        if (s.offsets[n] != s.targets.size()) return name + "_offsets must end at the number of arcs";
        if (s.weights.size() != s.targets.size()) return name + "_weights must have one entry per arc";
        if (s.middle.size() != s.targets.size()) return name + "_middle must have one entry per arc";
        for (std::size_t v = 0; v < n; ++v)
            for (std::size_t i = s.offsets[v]; i < s.offsets[v + 1]; ++i) {
                const std::uint32_t x = s.targets[i];
                if (x >= n) return name + "_targets holds a node id out of range";
                // Both directions climb in rank; this keeps the query graphs acyclic.
                if (ch.level[v] >= ch.level[x]) return name + " arc does not lead to a higher-ranked node";
                const std::uint32_t m = s.middle[i];
                if (m != INVALID_NODE && m >= n) return name + "_middle holds a node id out of range";
            }
    }
    for (const auto& [key, m] : ch.arc_middle) {
        const std::uint64_t u = key >> 32, v = key & 0xFFFFFFFFu;
        if (u >= n || v >= n) return "arc_middle key names a node out of range";
        if (m == INVALID_NODE) continue;
        if (m >= n) return "arc_middle holds a node id out of range";
        if (ch.level[m] >= ch.level[u] || ch.level[m] >= ch.level[v])
            return "arc_middle holds a middle node not ranked below both ends of its arc";
    }
    return {};
}

}  // namespace tarvik
