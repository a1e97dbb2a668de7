#include "ch/graph_match.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/team_size.hpp"

namespace tarvik {

namespace {

bool same_graph(const ContractionResult& ch, const ArrayGraph& graph) {
    return ch.graph_fingerprint == 0 || ch.graph_fingerprint == graph.fingerprint();
}

std::string weight_text(double w) {
    char buf[32];
    const auto end = std::to_chars(buf, buf + sizeof buf, w).ptr;  // shortest round-trip form
    return std::string(buf, end);
}

std::string arc_text(std::uint32_t u, std::uint32_t v) { return std::to_string(u) + " -> " + std::to_string(v); }

double slot_weight(const ContractionResult& ch, std::uint32_t slot) {
    const std::size_t ups = ch.up_weights.size();
    return slot < ups ? ch.up_weights[slot] : ch.down_weights[slot - ups];
}

[[noreturn]] void throw_negative_weight(const char* fn, std::uint32_t u, std::uint32_t v, double w) {
    throw std::invalid_argument(std::string(fn) + ": negative edge weight " + std::to_string(w) + " on arc " +
                                arc_text(u, v) + " (shortest paths need non-negative weights)");
}

// One end of an arc seen from the other, with the arc's weight (and, for a hierarchy arc, its slot).
struct ArcEnd {
    std::uint32_t node;
    std::uint32_t slot;
    double weight;
};

// Whether the arcs of the graph and of the hierarchy between node r and the nodes ranked above it
// agree, in one direction (`up`: the arcs leave r, else they enter it); `graph_arcs` and
// `hierarchy_arcs` hold their other ends. Every hierarchy arc is either a shortcut that weighs the
// sum of its two halves, or an arc of the graph between the same ends: of its weight when the
// graph has one such arc, of a weight between the lightest and the heaviest of several. Every arc
// of the graph has a hierarchy arc between its ends that is no heavier. Compared pair by pair,
// which for the few arcs a node has costs less than putting them in order.
template <class Halves>
bool row_agrees(const ContractionResult& ch, std::uint32_t r, bool up, const std::vector<ArcEnd>& graph_arcs,
                const std::vector<ArcEnd>& hierarchy_arcs, const Halves& halves) {
    for (const ArcEnd& h : hierarchy_arcs) {
        std::uint32_t first = INVALID_NODE, second = INVALID_NODE;
        if (halves(h.slot, up ? r : h.node, up ? h.node : r, first, second)) {
            if (first == INVALID_NODE || second == INVALID_NODE ||
                h.weight != slot_weight(ch, first) + slot_weight(ch, second))
                return false;
            continue;
        }
        std::size_t count = 0;
        double lightest = INF_DISTANCE, heaviest = -INF_DISTANCE;
        for (const ArcEnd& g : graph_arcs)
            if (g.node == h.node) {
                ++count;
                lightest = std::min(lightest, g.weight);
                heaviest = std::max(heaviest, g.weight);
            }
        if (count == 0 || (count == 1 ? h.weight != lightest : !(h.weight >= lightest && h.weight <= heaviest)))
            return false;
    }
    for (const ArcEnd& g : graph_arcs) {
        bool covered = false;
        for (const ArcEnd& h : hierarchy_arcs)
            if (h.node == g.node && h.weight <= g.weight) {
                covered = true;
                break;
            }
        if (!covered) return false;
    }
    return true;
}

// The first difference row_agrees finds, told in words (an empty string when there is none). Sorts
// both lists by other end.
template <class Halves>
std::string compare_row(const ContractionResult& ch, std::uint32_t r, bool up, std::vector<ArcEnd>& graph_arcs,
                        std::vector<ArcEnd>& hierarchy_arcs, const Halves& halves) {
    const auto by_node = [](const ArcEnd& a, const ArcEnd& b) {
        return a.node < b.node || (a.node == b.node && a.weight < b.weight);
    };
    std::sort(graph_arcs.begin(), graph_arcs.end(), by_node);
    std::sort(hierarchy_arcs.begin(), hierarchy_arcs.end(), by_node);
    const auto arc = [&](std::uint32_t x) { return up ? arc_text(r, x) : arc_text(x, r); };
    std::size_t gi = 0, hi = 0;
    while (gi < graph_arcs.size() || hi < hierarchy_arcs.size()) {
        const std::uint32_t x = std::min(gi < graph_arcs.size() ? graph_arcs[gi].node : INVALID_NODE,
                                         hi < hierarchy_arcs.size() ? hierarchy_arcs[hi].node : INVALID_NODE);
        // The graph's arcs between the two ends, lightest first.
        const std::size_t g_begin = gi;
        while (gi < graph_arcs.size() && graph_arcs[gi].node == x) ++gi;
        const bool in_graph = gi > g_begin;
        const double lightest = in_graph ? graph_arcs[g_begin].weight : INF_DISTANCE;
        const double heaviest = in_graph ? graph_arcs[gi - 1].weight : INF_DISTANCE;
        double hierarchy_lightest = INF_DISTANCE;
        for (; hi < hierarchy_arcs.size() && hierarchy_arcs[hi].node == x; ++hi) {
            const ArcEnd& h = hierarchy_arcs[hi];
            std::uint32_t first = INVALID_NODE, second = INVALID_NODE;
            if (halves(h.slot, up ? r : x, up ? x : r, first, second)) {
                if (first == INVALID_NODE || second == INVALID_NODE) return "shortcut " + arc(x) + " lacks a half";
                const double sum = slot_weight(ch, first) + slot_weight(ch, second);
                if (h.weight != sum)
                    return "shortcut " + arc(x) + " weighs " + weight_text(h.weight) + ", its halves " +
                           weight_text(sum);
            } else if (!in_graph) {
                return "its arc " + arc(x) + " is no arc of the graph";
            } else if (gi - g_begin == 1 ? h.weight != lightest : !(h.weight >= lightest && h.weight <= heaviest)) {
                return "its arc " + arc(x) + " weighs " + weight_text(h.weight) + ", the graph's " +
                       weight_text(lightest);
            }
            hierarchy_lightest = std::min(hierarchy_lightest, h.weight);
        }
        if (in_graph && !(hierarchy_lightest <= lightest))
            return "the graph's arc " + arc(x) + " of weight " + weight_text(lightest) +
                   (hierarchy_lightest == INF_DISTANCE
                        ? std::string(" is missing")
                        : " is lighter than its arcs (" + weight_text(hierarchy_lightest) + ")");
    }
    return {};
}

// The first difference between the hierarchy's arcs and the graph's (see check_hierarchy_matches),
// or an empty string. Every arc, of either, is compared at its lower-ranked end r: the hierarchy
// keeps both its rows there, the graph's arcs leaving r are in r's row and those entering r in
// the row of the turned-round graph (which the route analyses keep with the graph anyway). Rows
// are compared in blocks on a team of threads; the first difference is the one at the lowest r.
std::string arc_mismatch(const ContractionResult& ch, const ArrayGraph& graph) {
    const std::uint32_t n = ch.num_nodes;
    const std::uint32_t* const level = ch.level.data();
    const ArrayGraph& reversed = graph.reversed();
    // The slots of a shortcut's two halves, or false when the arc is an arc of the graph. A half
    // that is not stored leaves a slot of INVALID_NODE.
    const auto halves = [&](std::uint32_t slot, std::uint32_t tail, std::uint32_t head, std::uint32_t& first,
                            std::uint32_t& second) {
        if (!ch.arc_halves.empty()) {
            const ContractionResult::ArcHalves& h = ch.arc_halves[slot];
            if (h.middle == INVALID_NODE) return false;
            first = h.first & ~ContractionResult::LEAF_HALF;
            second = h.second & ~ContractionResult::LEAF_HALF;
            return true;
        }
        // Unpacking treats a middle not ranked below both ends as no middle, and so does this.
        const std::uint32_t m = slot_middle(ch, slot);
        if (m == INVALID_NODE || m >= n || level[m] >= level[tail] || level[m] >= level[head]) return false;
        first = find_arc_slot(ch, tail, m);
        second = find_arc_slot(ch, m, head);
        return true;
    };
    const auto ups = static_cast<std::uint32_t>(ch.up_targets.size());
    // The arcs between r and the nodes ranked above it, leaving r (`up`) or entering it.
    struct Rows {
        std::vector<ArcEnd> graph_arcs, hierarchy_arcs;
    };
    const auto gather = [&](Rows& rows, std::uint32_t r, bool up) {
        rows.graph_arcs.clear();
        rows.hierarchy_arcs.clear();
        const ArrayGraph& arcs = up ? graph : reversed;
        for (std::uint32_t e = arcs.offsets[r]; e < arcs.offsets[r + 1]; ++e) {
            const std::uint32_t x = arcs.targets[e];
            const double w = arcs.weights[e];
            if (level[x] > level[r] && w == w) rows.graph_arcs.push_back({x, 0, w});  // NaN arcs: in no hierarchy
        }
        const auto& offsets = up ? ch.up_offsets : ch.down_offsets;
        const auto& targets = up ? ch.up_targets : ch.down_targets;
        const auto& weights = up ? ch.up_weights : ch.down_weights;
        const std::uint32_t first_slot = up ? 0 : ups;
        for (std::uint32_t i = offsets[r]; i < offsets[r + 1]; ++i)
            rows.hierarchy_arcs.push_back({targets[i], first_slot + i, weights[i]});
    };
    // Pair by pair while the rows are short (almost every row of a road network), else in order.
    constexpr std::size_t PAIRWISE_LIMIT = 256;
    const auto agree = [&](Rows& rows, std::uint32_t r, bool up) {
        gather(rows, r, up);
        if (rows.graph_arcs.size() * rows.hierarchy_arcs.size() <= PAIRWISE_LIMIT)
            return row_agrees(ch, r, up, rows.graph_arcs, rows.hierarchy_arcs, halves);
        return compare_row(ch, r, up, rows.graph_arcs, rows.hierarchy_arcs, halves).empty();
    };

    constexpr std::uint32_t BLOCK = 2048;
    const std::uint32_t blocks = n / BLOCK + 1;
    std::vector<std::uint32_t> first_bad(blocks, INVALID_NODE);  // per block, the lowest r that differs
    const std::uint64_t work = 2 * (static_cast<std::uint64_t>(graph.edge_count()) + ch.up_targets.size() +
                                    ch.down_targets.size()) + n;
    team_for(
        team_size(work, blocks), blocks, [] { return Rows{}; },
        [&](Rows& rows, std::int64_t b) {
            const auto begin = static_cast<std::uint32_t>(b) * BLOCK;
            const std::uint32_t end = std::min(n, begin + BLOCK);
            for (std::uint32_t r = begin; r < end; ++r) {
                bool agreed = false;
                try {
                    agreed = agree(rows, r, true) && agree(rows, r, false);
                } catch (...) {  // out of memory: the row is looked at again below, where it may throw
                }
                if (!agreed) {
                    first_bad[static_cast<std::size_t>(b)] = r;
                    return;
                }
            }
        });
    for (const std::uint32_t r : first_bad) {
        if (r == INVALID_NODE) continue;
        Rows rows;
        for (const bool up : {true, false}) {
            gather(rows, r, up);
            if (std::string bad = compare_row(ch, r, up, rows.graph_arcs, rows.hierarchy_arcs, halves); !bad.empty())
                return bad;
        }
        return "the arcs at node " + std::to_string(r) + " differ";
    }
    return {};
}

}  // namespace

bool hierarchy_matches(const ContractionResult& ch, const ArrayGraph& graph) {
    return ch.num_nodes == graph.node_count() && same_graph(ch, graph);
}

void check_hierarchy_node_count(const char* fn, const ContractionResult& ch, const ArrayGraph& graph) {
    if (ch.num_nodes != graph.node_count())
        throw std::invalid_argument(std::string(fn) + ": hierarchy (" + std::to_string(ch.num_nodes) +
                                    " nodes) does not match graph (" + std::to_string(graph.node_count()) +
                                    " nodes)");
}

void check_hierarchy_matches(const char* fn, const ContractionResult& ch, const ArrayGraph& graph) {
    check_hierarchy_node_count(fn, ch, graph);
    if (!same_graph(ch, graph))
        throw std::invalid_argument(std::string(fn) +
                                    ": hierarchy was built from another graph with the same node count; it "
                                    "does not match graph");
    if (ch.graph_fingerprint != 0) return;
    const std::uint64_t fingerprint = graph.fingerprint();
    if (ch.checked_graph.fingerprint.load(std::memory_order_relaxed) == fingerprint) return;
    // No hierarchy holds a negative arc: say what the searches would say of it.
    check_hierarchy_weights(fn, graph);
    const std::string bad = arc_mismatch(ch, graph);
    if (!bad.empty())
        throw std::invalid_argument(std::string(fn) + ": hierarchy read from a file belongs to another graph (" + bad +
                                    "); it does not match graph");
    ch.checked_graph.fingerprint.store(fingerprint, std::memory_order_relaxed);
}

void check_hierarchy_weights(const char* fn, const ArrayGraph& graph) {
    const std::uint32_t n = graph.node_count();
    for (std::uint32_t u = 0; u < n; ++u)
        for (std::uint32_t i = graph.offsets[u]; i < graph.offsets[u + 1]; ++i)
            if (graph.weights[i] < 0.0) throw_negative_weight(fn, u, graph.targets[i], graph.weights[i]);
}

}  // namespace tarvik
