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

// The arcs between node r and other nodes in one direction (`up`: they leave r, else they enter
// it), of the graph (all of them, in r's row of the graph or of the turned-round graph) and of the
// hierarchy (those to nodes ranked above r, in r's upward or downward row).
struct Row {
    std::uint32_t r;
    bool up;
    const std::uint32_t* graph_ends;
    const double* graph_weights;
    std::uint32_t graph_count;
    const std::uint32_t* hierarchy_ends;
    const double* hierarchy_weights;
    std::uint32_t first_slot;  // slot of the hierarchy row's first arc
    std::uint32_t hierarchy_count;
};

// The slots of a hierarchy arc's two halves, or false when the arc is an arc of the graph. A half
// that is not stored leaves a slot of INVALID_NODE.
bool halves_of(const ContractionResult& ch, std::uint32_t slot, std::uint32_t tail, std::uint32_t head,
               std::uint32_t& first, std::uint32_t& second) {
    if (!ch.arc_halves.empty()) {
        const ContractionResult::ArcHalves& h = ch.arc_halves[slot];
        if (h.middle == INVALID_NODE) return false;
        first = h.first & ~ContractionResult::LEAF_HALF;
        second = h.second & ~ContractionResult::LEAF_HALF;
        return true;
    }
    // Unpacking treats a middle not ranked below both ends as no middle, and so does this.
    const std::uint32_t m = slot_middle(ch, slot);
    if (m == INVALID_NODE || m >= ch.num_nodes || ch.level[m] >= ch.level[tail] || ch.level[m] >= ch.level[head])
        return false;
    first = find_arc_slot(ch, tail, m);
    second = find_arc_slot(ch, m, head);
    return true;
}

// Whether one row agrees, counting into `covered` the graph's arcs it covers. Every hierarchy arc
// is either a shortcut that weighs the sum of its two halves, or an arc of the graph between the
// same ends: of its weight when the graph has one such arc, of a weight between the lightest and
// the heaviest of several. Every arc of the graph (loops and NaN arcs aside: no hierarchy holds
// them) whose other end the hierarchy row names has a hierarchy arc there that is no heavier; the
// graph's other arcs lead to lower-ranked nodes, are covered in those nodes' rows, or not at all,
// which the caller's count of covered arcs shows. Pair by pair: a node has few arcs. At the first
// difference `differ` is handed a function that tells it in words (called only by those who want
// the words), and the row does not agree.
template <class Differ>
bool row_agrees(const ContractionResult& ch, const Row& row, std::uint64_t& covered, Differ&& differ) {
    const auto arc = [&](std::uint32_t x) { return row.up ? arc_text(row.r, x) : arc_text(x, row.r); };
    for (std::uint32_t i = 0; i < row.hierarchy_count; ++i) {
        const std::uint32_t x = row.hierarchy_ends[i];
        const double h = row.hierarchy_weights[i];
        std::uint32_t first = INVALID_NODE, second = INVALID_NODE;
        if (halves_of(ch, row.first_slot + i, row.up ? row.r : x, row.up ? x : row.r, first, second)) {
            if (first == INVALID_NODE || second == INVALID_NODE) {
                differ([&] { return "shortcut " + arc(x) + " lacks a half"; });
                return false;
            }
            const double sum = slot_weight(ch, first) + slot_weight(ch, second);
            if (h != sum) {
                differ([&] {
                    return "shortcut " + arc(x) + " weighs " + weight_text(h) + ", its halves " + weight_text(sum);
                });
                return false;
            }
            continue;
        }
        std::uint32_t count = 0;
        double lightest = INF_DISTANCE, heaviest = -INF_DISTANCE;
        for (std::uint32_t j = 0; j < row.graph_count; ++j) {
            const double w = row.graph_weights[j];
            if (row.graph_ends[j] != x || w != w) continue;
            ++count;
            lightest = std::min(lightest, w);
            heaviest = std::max(heaviest, w);
        }
        if (count == 0) {
            differ([&] { return "its arc " + arc(x) + " is no arc of the graph"; });
            return false;
        }
        if (count == 1 ? h != lightest : !(h >= lightest && h <= heaviest)) {
            differ([&] {
                return "its arc " + arc(x) + " weighs " + weight_text(h) + ", the graph's " + weight_text(lightest);
            });
            return false;
        }
    }
    for (std::uint32_t j = 0; j < row.graph_count; ++j) {
        const std::uint32_t x = row.graph_ends[j];
        const double w = row.graph_weights[j];
        if (x == row.r || w != w) continue;
        bool named = false, no_heavier = false;
        for (std::uint32_t i = 0; i < row.hierarchy_count && !no_heavier; ++i)
            if (row.hierarchy_ends[i] == x) {
                named = true;
                no_heavier = row.hierarchy_weights[i] <= w;
            }
        if (!named) continue;
        if (!no_heavier) {
            differ([&] {
                double lightest = INF_DISTANCE;
                for (std::uint32_t i = 0; i < row.hierarchy_count; ++i)
                    if (row.hierarchy_ends[i] == x) lightest = std::min(lightest, row.hierarchy_weights[i]);
                return "the graph's arc " + arc(x) + " of weight " + weight_text(w) + " is lighter than its arcs (" +
                       weight_text(lightest) + ")";
            });
            return false;
        }
        ++covered;
    }
    return true;
}

// row_agrees for rows too long to compare pair by pair: both sides in order of their other ends,
// then merged. The first difference in words, or an empty string.
std::string compare_sorted(const ContractionResult& ch, const Row& row, std::uint64_t& covered) {
    struct End {
        std::uint32_t node;
        std::uint32_t index;
        double weight;
        bool operator<(const End& o) const { return node < o.node || (node == o.node && weight < o.weight); }
    };
    std::vector<End> graph_arcs, hierarchy_arcs;
    for (std::uint32_t j = 0; j < row.graph_count; ++j)
        if (row.graph_ends[j] != row.r && row.graph_weights[j] == row.graph_weights[j])
            graph_arcs.push_back({row.graph_ends[j], j, row.graph_weights[j]});
    for (std::uint32_t i = 0; i < row.hierarchy_count; ++i)
        hierarchy_arcs.push_back({row.hierarchy_ends[i], i, row.hierarchy_weights[i]});
    std::sort(graph_arcs.begin(), graph_arcs.end());
    std::sort(hierarchy_arcs.begin(), hierarchy_arcs.end());
    const auto arc = [&](std::uint32_t x) { return row.up ? arc_text(row.r, x) : arc_text(x, row.r); };
    std::size_t g = 0;
    for (std::size_t h = 0; h < hierarchy_arcs.size();) {
        const std::uint32_t x = hierarchy_arcs[h].node;
        while (g < graph_arcs.size() && graph_arcs[g].node < x) ++g;  // other ends lower-ranked than r
        std::size_t g_end = g;
        while (g_end < graph_arcs.size() && graph_arcs[g_end].node == x) ++g_end;
        const double hierarchy_lightest = hierarchy_arcs[h].weight;
        for (; h < hierarchy_arcs.size() && hierarchy_arcs[h].node == x; ++h) {
            const double w = hierarchy_arcs[h].weight;
            std::uint32_t first = INVALID_NODE, second = INVALID_NODE;
            if (halves_of(ch, row.first_slot + hierarchy_arcs[h].index, row.up ? row.r : x, row.up ? x : row.r, first,
                          second)) {
                if (first == INVALID_NODE || second == INVALID_NODE) return "shortcut " + arc(x) + " lacks a half";
                const double sum = slot_weight(ch, first) + slot_weight(ch, second);
                if (w != sum)
                    return "shortcut " + arc(x) + " weighs " + weight_text(w) + ", its halves " + weight_text(sum);
            } else if (g == g_end) {
                return "its arc " + arc(x) + " is no arc of the graph";
            } else if (g_end - g == 1 ? w != graph_arcs[g].weight
                                      : !(w >= graph_arcs[g].weight && w <= graph_arcs[g_end - 1].weight)) {
                return "its arc " + arc(x) + " weighs " + weight_text(w) + ", the graph's " +
                       weight_text(graph_arcs[g].weight);
            }
        }
        if (g < g_end && !(hierarchy_lightest <= graph_arcs[g].weight))
            return "the graph's arc " + arc(x) + " of weight " + weight_text(graph_arcs[g].weight) +
                   " is lighter than its arcs (" + weight_text(hierarchy_lightest) + ")";
        covered += g_end - g;
        g = g_end;
    }
    return {};
}

// The first difference between the hierarchy's arcs and the graph's (see check_hierarchy_matches),
// or an empty string. Every arc, of either, is compared at its lower-ranked end r: the hierarchy
// keeps both its rows there, the graph's arcs leaving r are in r's row and those entering r in
// the row of the turned-round graph (which the route analyses keep with the graph anyway). Which
// of the graph's arcs lead up from r shows in the hierarchy's row itself, so no rank is looked up
// per arc: each arc of the graph is covered at one end at most, and a count tells whether every
// one was. Rows are compared in blocks on a team of threads; the first difference is the one at
// the lowest r.
std::string arc_mismatch(const ContractionResult& ch, const ArrayGraph& graph) {
    const std::uint32_t n = ch.num_nodes;
    const ArrayGraph& reversed = graph.reversed();
    const auto ups = static_cast<std::uint32_t>(ch.up_targets.size());
    const auto row_of = [&](std::uint32_t r, bool up) {
        const ArrayGraph& arcs = up ? graph : reversed;
        const auto& offsets = up ? ch.up_offsets : ch.down_offsets;
        const std::uint32_t g = arcs.offsets[r], h = offsets[r];
        return Row{r,
                   up,
                   arcs.targets.data() + g,
                   arcs.weights.data() + g,
                   arcs.offsets[r + 1] - g,
                   (up ? ch.up_targets : ch.down_targets).data() + h,
                   (up ? ch.up_weights : ch.down_weights).data() + h,
                   (up ? 0 : ups) + h,
                   offsets[r + 1] - h};
    };

    // Pair by pair while that is cheap (almost every row of a road network), else in order.
    const auto pairwise = [](const Row& row) {
        return std::uint64_t{row.graph_count} * row.hierarchy_count <= 1024;
    };
    const auto agree = [&](const Row& row, std::uint64_t& count) {
        return pairwise(row) ? row_agrees(ch, row, count, [](auto&&) {}) : compare_sorted(ch, row, count).empty();
    };

    constexpr std::uint32_t BLOCK = 2048;
    const std::uint32_t blocks = n / BLOCK + 1;
    std::vector<std::uint32_t> first_bad(blocks, INVALID_NODE);  // per block, the lowest r that differs
    // Per block, the graph's arcs its rows cover, less those leaving its nodes (loops and NaN
    // arcs aside): every arc is covered once when the sum over all blocks is 0.
    std::vector<std::int64_t> uncovered(blocks, 0);
    const std::uint64_t work = 2 * (static_cast<std::uint64_t>(graph.edge_count()) + ch.up_targets.size() +
                                    ch.down_targets.size()) + n;
    team_for(team_size(work, blocks), blocks, [&](std::int64_t b) {
        const auto begin = static_cast<std::uint32_t>(b) * BLOCK;
        const std::uint32_t end = std::min(n, begin + BLOCK);
        std::uint64_t count = 0, leaving = 0;  // kept here: the blocks' slots share cache lines
        for (std::uint32_t r = begin; r < end; ++r) {
            for (std::uint32_t e = graph.offsets[r]; e < graph.offsets[r + 1]; ++e)
                leaving += graph.targets[e] != r && graph.weights[e] == graph.weights[e];
            bool agreed = false;
            try {
                agreed = agree(row_of(r, true), count) && agree(row_of(r, false), count);
            } catch (...) {  // out of memory: the row is looked at again below, where it may throw
            }
            if (!agreed) {
                first_bad[static_cast<std::size_t>(b)] = r;
                return;
            }
        }
        uncovered[static_cast<std::size_t>(b)] = static_cast<std::int64_t>(leaving) - static_cast<std::int64_t>(count);
    });
    for (const std::uint32_t r : first_bad) {
        if (r == INVALID_NODE) continue;
        for (const bool up : {true, false}) {
            const Row row = row_of(r, up);
            std::uint64_t ignored = 0;
            std::string bad;
            if (pairwise(row))
                row_agrees(ch, row, ignored, [&](auto&& say) { bad = say(); });
            else
                bad = compare_sorted(ch, row, ignored);
            if (!bad.empty()) return bad;
        }
        return "the arcs at node " + std::to_string(r) + " differ";
    }
    std::int64_t not_covered = 0;
    for (const std::int64_t c : uncovered) not_covered += c;
    if (not_covered == 0) return {};
    // Some arc of the graph has no hierarchy arc between its ends: name the first.
    for (std::uint32_t u = 0; u < n; ++u)
        for (std::uint32_t e = graph.offsets[u]; e < graph.offsets[u + 1]; ++e) {
            const std::uint32_t x = graph.targets[e];
            if (x != u && graph.weights[e] == graph.weights[e] && find_arc_slot(ch, u, x) == INVALID_NODE)
                return "the graph's arc " + arc_text(u, x) + " of weight " + weight_text(graph.weights[e]) +
                       " is missing";
        }
    return "some arc of the graph is missing";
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
