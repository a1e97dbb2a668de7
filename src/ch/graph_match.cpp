#include "ch/graph_match.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/c_numbers.hpp"
#include "core/team_size.hpp"

namespace tarvik {

namespace {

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

// Whether the hierarchy holds an arc tail -> head, for looking many pairs up: find_arc_slot scans
// the pair's whole row, and parallel arcs make a row as long as the graph, so a scan per arc is
// quadratic. Every arc of a record that passed check_contraction_result leads up in rank from the
// row it is stored in, so a pair held in any row is one find_arc_slot finds.
class ArcPairs {
public:
    explicit ArcPairs(const ContractionResult& ch) {
        keys_.reserve(ch.up_targets.size() + ch.down_targets.size());
        for (std::uint32_t r = 0; r < ch.num_nodes; ++r) {
            for (std::uint32_t i = ch.up_offsets[r]; i < ch.up_offsets[r + 1]; ++i)
                keys_.push_back(edge_key(r, ch.up_targets[i]));
            for (std::uint32_t i = ch.down_offsets[r]; i < ch.down_offsets[r + 1]; ++i)
                keys_.push_back(edge_key(ch.down_targets[i], r));
        }
        std::sort(keys_.begin(), keys_.end());
    }

    bool holds(std::uint32_t tail, std::uint32_t head) const {
        return std::binary_search(keys_.begin(), keys_.end(), edge_key(tail, head));
    }

private:
    std::vector<std::uint64_t> keys_;
};

[[noreturn]] void throw_negative_weight(const char* fn, std::uint32_t u, std::uint32_t v, double w) {
    throw std::invalid_argument(std::string(fn) + ": negative edge weight " + format_fixed6(w) + " on arc " +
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

// The middle of the arc in `slot` as unpacking reads it: none for an arc of the graph, and none
// for a middle not ranked below both ends (which no contraction gives).
std::uint32_t effective_middle(const ContractionResult& ch, std::uint32_t slot, std::uint32_t tail, std::uint32_t head) {
    if (!ch.arc_halves.empty()) return ch.arc_halves[slot].middle;
    const std::uint32_t m = slot_middle(ch, slot);
    return ranked_below(ch, m, tail, head) ? m : INVALID_NODE;
}

// The slots of a hierarchy arc's two halves, or false when the arc is an arc of the graph. A half
// that is not stored leaves a slot of INVALID_NODE.
bool halves_of(const ContractionResult& ch, std::uint32_t slot, std::uint32_t tail, std::uint32_t head,
               std::uint32_t& first, std::uint32_t& second) {
    const std::uint32_t m = effective_middle(ch, slot, tail, head);
    if (m == INVALID_NODE) return false;
    if (!ch.arc_halves.empty()) {
        first = ch.arc_halves[slot].first & ~ContractionResult::LEAF_HALF;
        second = ch.arc_halves[slot].second & ~ContractionResult::LEAF_HALF;
        return true;
    }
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

// Position of the table's first entry whose tail is `node` or above (its keys hold the tail in
// their high half and are sorted).
std::size_t first_entry_from(const ArcMiddleMap& map, std::uint32_t node) {
    std::size_t lo = 0, hi = map.size();
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (map.key_at(mid) >> 32 < node) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

// Where each tail's entries start in the arc-middle table, whose keys hold the tail in their high
// half and are sorted: n + 1 positions, worked out block by block on the team.
std::vector<std::size_t> table_starts(const ContractionResult& ch, int threads, std::uint32_t block) {
    const ArcMiddleMap& map = ch.arc_middle;
    const std::uint32_t n = ch.num_nodes;
    std::vector<std::size_t> start(std::size_t{n} + 1, map.size());
    team_for(threads, n / block + 1, [&](std::int64_t b) {
        const auto begin = static_cast<std::uint32_t>(b) * block;
        const std::uint32_t end = std::min(n, begin + block);
        std::size_t lo = first_entry_from(map, begin);
        for (std::uint32_t t = begin; t < end; ++t) {
            while (lo < map.size() && map.key_at(lo) >> 32 < t) ++lo;
            start[t] = lo;
        }
    });
    return start;
}

// Position of `key` among the entries of its tail, or the table's size when it has none.
std::size_t table_find(const ArcMiddleMap& map, const std::vector<std::size_t>& start, std::uint64_t key) {
    const auto tail = static_cast<std::uint32_t>(key >> 32);
    std::size_t lo = start[tail], hi = start[std::size_t{tail} + 1];
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (map.key_at(mid) < key) lo = mid + 1;
        else hi = mid;
    }
    return lo < start[std::size_t{tail} + 1] && map.key_at(lo) == key ? lo : map.size();
}

std::string middle_text(std::uint32_t m) { return m == INVALID_NODE ? "none" : std::to_string(m); }

// Whether the arc-middle table agrees with one row: every pair of the row's hierarchy arcs has an
// entry, and it names the middle of one of the pair's lightest arcs (none for an arc of the
// graph), as the builder fills it. The shortcut index learns which shortcuts there are from the
// table, so an entry missing, or naming no middle, would let a search that avoids a closed arc
// use a shortcut over it. Counts the row's pairs into `pairs`. `order` is working storage.
template <class Differ>
bool table_agrees(const ContractionResult& ch, const Row& row, const std::vector<std::size_t>& start,
                  std::uint64_t& pairs, std::vector<std::uint32_t>& order, Differ&& differ) {
    const ArcMiddleMap& map = ch.arc_middle;
    const auto middle_of = [&](std::uint32_t i, std::uint32_t tail, std::uint32_t head) {
        return effective_middle(ch, row.first_slot + i, tail, head);
    };
    // Each pair is a run, its lightest arcs lead it.
    order_row_by_pair(row.hierarchy_ends, row.hierarchy_weights, row.hierarchy_count, order);
    for (std::size_t k = 0; k < order.size();) {
        const std::uint32_t x = row.hierarchy_ends[order[k]];
        const std::uint32_t tail = row.up ? row.r : x, head = row.up ? x : row.r;
        const std::size_t at = table_find(map, start, edge_key(tail, head));
        const std::uint32_t named = at < map.size() ? map.middle_at(at) : INVALID_NODE;
        const double lightest = row.hierarchy_weights[order[k]];
        bool found = false;
        std::size_t run = k;
        for (; run < order.size() && row.hierarchy_ends[order[run]] == x; ++run)
            found = found || (row.hierarchy_weights[order[run]] == lightest && middle_of(order[run], tail, head) == named);
        if (at == map.size()) {
            differ([&] { return "its shortcut table has no entry for the arc " + arc_text(tail, head); });
            return false;
        }
        if (!found) {
            const std::uint32_t own = middle_of(order[k], tail, head);
            differ([&] {
                return "its shortcut table names middle " + middle_text(named) + " for the arc " + arc_text(tail, head) +
                       ", whose lightest arc's middle is " + middle_text(own);
            });
            return false;
        }
        ++pairs;
        k = run;
    }
    return true;
}

// Whether the table's entry for the loop at r, if it has one, names no middle: no contraction
// splits a loop. Counts the entry into `loops`.
template <class Differ>
bool loop_agrees(const ContractionResult& ch, std::uint32_t r, const std::vector<std::size_t>& start,
                 std::uint64_t& loops, Differ&& differ) {
    const std::size_t at = table_find(ch.arc_middle, start, edge_key(r, r));
    if (at == ch.arc_middle.size()) return true;
    ++loops;
    if (ch.arc_middle.middle_at(at) == INVALID_NODE) return true;
    differ([&] { return "its shortcut table splits the loop " + arc_text(r, r); });
    return false;
}

// The table is compared with the arcs as two sums of one mixed value per entry, which need no
// lookup: the entries in table order on one side, on the other each pair of the arc set with the
// middle the builder enters for it (that of the pair's first lightest arc in its row). Equal sums
// and counts pass; where they differ (a damaged table, or a hand-made one that names another of
// several equally light arcs), table_agrees compares entry by entry. Looking each pair up instead
// costs a cache miss or two per arc: more than the rest of the comparison together.
inline std::uint64_t entry_digest(std::uint64_t key, std::uint32_t middle) {
    // One multiply ties key and middle together (a sum of plain keys and middles would not see two
    // middles swapped between keys); the fold brings the high bits down.
    const std::uint64_t z = (key ^ (std::uint64_t{middle} * 0x9E3779B97F4A7C15ull)) * 0xBF58476D1CE4E5B9ull;
    return z ^ (z >> 29);
}

// The digest of the entries one row's pairs should have, counting the pairs into `pairs`. `order`
// is working storage.
std::uint64_t row_digest(const ContractionResult& ch, const Row& row, std::uint64_t& pairs,
                         std::vector<std::uint32_t>& order) {
    const auto middle_of = [&](std::uint32_t i, std::uint32_t tail, std::uint32_t head) {
        return effective_middle(ch, row.first_slot + i, tail, head);
    };
    std::uint64_t sum = 0;
    each_pair_of_row(row.hierarchy_ends, row.hierarchy_weights, row.hierarchy_count, order, [&](std::uint32_t i) {
        const std::uint32_t x = row.hierarchy_ends[i];
        const std::uint32_t tail = row.up ? row.r : x, head = row.up ? x : row.r;
        sum += entry_digest(edge_key(tail, head), middle_of(i, tail, head));
        ++pairs;
    });
    return sum;
}

// The first difference between the arc-middle table and the arcs, entry by entry (see
// table_agrees), or an empty string when every pair's entry names the middle of one of its
// lightest arcs and the table holds nothing else. The first difference is the one at the lowest
// node.
std::string table_mismatch(const ContractionResult& ch, int threads, std::uint32_t block) {
    const std::uint32_t n = ch.num_nodes;
    const std::uint32_t blocks = n / block + 1;
    const std::vector<std::size_t> start = table_starts(ch, threads, block);
    const std::uint32_t ups = static_cast<std::uint32_t>(ch.up_targets.size());
    const auto row_of = [&](std::uint32_t r, bool up) {
        const auto& offsets = up ? ch.up_offsets : ch.down_offsets;
        const std::uint32_t h = offsets[r];
        return Row{r,
                   up,
                   nullptr,
                   nullptr,
                   0,
                   (up ? ch.up_targets : ch.down_targets).data() + h,
                   (up ? ch.up_weights : ch.down_weights).data() + h,
                   (up ? 0 : ups) + h,
                   offsets[r + 1] - h};
    };
    std::vector<std::uint32_t> first_bad(blocks, INVALID_NODE);
    std::vector<std::uint64_t> accounted(blocks, 0);
    team_for(
        threads, blocks, [] { return std::vector<std::uint32_t>(); },
        [&](std::vector<std::uint32_t>& order, std::int64_t b) {
            const auto begin = static_cast<std::uint32_t>(b) * block;
            const std::uint32_t end = std::min(n, begin + block);
            const auto quiet = [](auto&&) {};
            std::uint64_t entries = 0;
            for (std::uint32_t r = begin; r < end; ++r) {
                bool agreed = false;
                try {
                    agreed = table_agrees(ch, row_of(r, true), start, entries, order, quiet) &&
                             table_agrees(ch, row_of(r, false), start, entries, order, quiet) &&
                             loop_agrees(ch, r, start, entries, quiet);
                } catch (...) {  // out of memory: looked at again below
                }
                if (!agreed) {
                    first_bad[static_cast<std::size_t>(b)] = r;
                    return;
                }
            }
            accounted[static_cast<std::size_t>(b)] = entries;
        });
    for (const std::uint32_t r : first_bad) {
        if (r == INVALID_NODE) continue;
        std::string bad;
        const auto say = [&](auto&& words) { bad = words(); };
        std::uint64_t ignored = 0;
        std::vector<std::uint32_t> order;
        for (const bool up : {true, false})
            if (!table_agrees(ch, row_of(r, up), start, ignored, order, say)) return bad;
        if (!loop_agrees(ch, r, start, ignored, say)) return bad;
        return "its shortcut table differs at node " + std::to_string(r);
    }
    std::uint64_t total = 0;
    for (const std::uint64_t c : accounted) total += c;
    if (total == ch.arc_middle.size()) return {};
    // Every pair and loop found its own entry, so some entry names a pair the hierarchy has no
    // arc for: name the first.
    const ArcPairs held(ch);
    for (const auto& [key, m] : ch.arc_middle) {
        const auto u = static_cast<std::uint32_t>(key >> 32), v = static_cast<std::uint32_t>(key);
        if (u != v && !held.holds(u, v))
            return "its shortcut table has an entry for " + arc_text(u, v) + ", which is no arc of it";
    }
    return "its shortcut table has entries for no arc of it";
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
    const auto arcs_agree = [&](const Row& row, std::uint64_t& count) {
        return pairwise(row) ? row_agrees(ch, row, count, [](auto&&) {}) : compare_sorted(ch, row, count).empty();
    };
    const ArcMiddleMap& table = ch.arc_middle;

    constexpr std::uint32_t BLOCK = 2048;
    const std::uint32_t blocks = n / BLOCK + 1;
    const std::uint64_t work = 2 * (static_cast<std::uint64_t>(graph.edge_count()) + ch.up_targets.size() +
                                    ch.down_targets.size()) + n;
    const int threads = team_size(work, blocks);
    // Per block of nodes: the lowest r whose arcs differ; the graph's arcs its rows cover, less
    // those leaving its nodes (loops and NaN arcs aside), so that every arc is covered once when
    // the sum over all blocks is 0; and the table's side of the comparison (see entry_digest):
    // the digest of the entries its rows' pairs should have and of the entries whose tails are its
    // nodes, and their counts, loops counted apart.
    struct Block {
        std::uint32_t first_bad = INVALID_NODE;
        std::int64_t uncovered = 0;
        std::uint64_t expected = 0, found = 0, pairs = 0, entries = 0;
        bool loop_split = false;
    };
    std::vector<Block> results(blocks);
    team_for(
        threads, blocks, [] { return std::vector<std::uint32_t>(); },
        [&](std::vector<std::uint32_t>& order, std::int64_t b) {
            const auto begin = static_cast<std::uint32_t>(b) * BLOCK;
            const std::uint32_t end = std::min(n, begin + BLOCK);
            Block out;  // filled here: the blocks' slots share cache lines
            std::uint64_t count = 0, leaving = 0;
            for (std::uint32_t r = begin; r < end; ++r) {
                for (std::uint32_t e = graph.offsets[r]; e < graph.offsets[r + 1]; ++e)
                    leaving += graph.targets[e] != r && graph.weights[e] == graph.weights[e];
                bool agreed = false;
                try {
                    const Row up = row_of(r, true), down = row_of(r, false);
                    agreed = arcs_agree(up, count) && arcs_agree(down, count);
                    out.expected += row_digest(ch, up, out.pairs, order) + row_digest(ch, down, out.pairs, order);
                } catch (...) {  // out of memory: the row is looked at again below, where it may throw
                }
                if (!agreed) {
                    results[static_cast<std::size_t>(b)].first_bad = r;
                    return;
                }
            }
            for (std::size_t at = first_entry_from(table, begin), stop = first_entry_from(table, end); at < stop; ++at) {
                const std::uint64_t key = table.key_at(at);
                const std::uint32_t middle = table.middle_at(at);
                if (key >> 32 != (key & 0xFFFFFFFFu)) {
                    out.found += entry_digest(key, middle);
                    ++out.entries;
                } else {
                    out.loop_split = out.loop_split || middle != INVALID_NODE;
                    ++out.pairs;  // a loop's entry stands for itself
                    ++out.entries;
                }
            }
            out.uncovered = static_cast<std::int64_t>(leaving) - static_cast<std::int64_t>(count);
            results[static_cast<std::size_t>(b)] = out;
        });
    for (const Block& block : results) {
        const std::uint32_t r = block.first_bad;
        if (r == INVALID_NODE) continue;
        std::string bad;
        std::uint64_t ignored = 0;
        for (const bool up : {true, false}) {
            const Row row = row_of(r, up);
            if (pairwise(row))
                row_agrees(ch, row, ignored, [&](auto&& words) { bad = words(); });
            else
                bad = compare_sorted(ch, row, ignored);
            if (!bad.empty()) return bad;
        }
        return "the arcs at node " + std::to_string(r) + " differ";
    }
    std::int64_t not_covered = 0;
    std::uint64_t expected = 0, found = 0, pairs = 0, entries = 0;
    bool loop_split = false;
    for (const Block& block : results) {
        not_covered += block.uncovered;
        expected += block.expected;
        found += block.found;
        pairs += block.pairs;
        entries += block.entries;
        loop_split = loop_split || block.loop_split;
    }
    if (not_covered != 0) {
        // Some arc of the graph has no hierarchy arc between its ends: name the first.
        const ArcPairs held(ch);
        for (std::uint32_t u = 0; u < n; ++u)
            for (std::uint32_t e = graph.offsets[u]; e < graph.offsets[u + 1]; ++e) {
                const std::uint32_t x = graph.targets[e];
                if (x != u && graph.weights[e] == graph.weights[e] && !held.holds(u, x))
                    return "the graph's arc " + arc_text(u, x) + " of weight " + weight_text(graph.weights[e]) +
                           " is missing";
            }
        return "some arc of the graph is missing";
    }
    if (expected == found && pairs == entries && entries == table.size() && !loop_split) return {};
    return table_mismatch(ch, threads, BLOCK);
}

}  // namespace

bool hierarchy_matches(const ContractionResult& ch, const ArrayGraph& graph) {
    if (ch.num_nodes != graph.node_count()) return false;
    const std::uint64_t fingerprint = graph.fingerprint();
    return ch.graph_fingerprint == fingerprint || ch.checked_graph.fingerprint.load(std::memory_order_relaxed) == fingerprint;
}

void check_hierarchy_node_count(const char* fn, const ContractionResult& ch, const ArrayGraph& graph) {
    if (ch.num_nodes != graph.node_count())
        throw std::invalid_argument(std::string(fn) + ": hierarchy (" + std::to_string(ch.num_nodes) +
                                    " nodes) does not match graph (" + std::to_string(graph.node_count()) +
                                    " nodes)");
}

void check_hierarchy_matches(const char* fn, const ContractionResult& ch, const ArrayGraph& graph) {
    check_hierarchy_node_count(fn, ch, graph);
    if (hierarchy_matches(ch, graph)) return;
    // A built hierarchy whose graph's fingerprint differs may still hold this graph's arcs (the
    // same arcs given in another order); compare them as for one read from a file.
    const bool built = ch.graph_fingerprint != 0;
    // No hierarchy holds a negative arc: say what the searches would say of it.
    check_hierarchy_weights(fn, graph);
    const std::string bad = arc_mismatch(ch, graph);
    if (!bad.empty()) {
        if (built)
            throw std::invalid_argument(std::string(fn) +
                                        ": hierarchy was built from another graph with the same node count; it "
                                        "does not match graph");
        throw std::invalid_argument(std::string(fn) + ": hierarchy read from a file belongs to another graph (" + bad +
                                    "); it does not match graph");
    }
    ch.checked_graph.fingerprint.store(graph.fingerprint(), std::memory_order_relaxed);
}

void check_hierarchy_weights(const char* fn, const ArrayGraph& graph) {
    const std::uint32_t n = graph.node_count();
    for (std::uint32_t u = 0; u < n; ++u)
        for (std::uint32_t i = graph.offsets[u]; i < graph.offsets[u + 1]; ++i)
            if (graph.weights[i] < 0.0) throw_negative_weight(fn, u, graph.targets[i], graph.weights[i]);
}

}  // namespace tarvik
