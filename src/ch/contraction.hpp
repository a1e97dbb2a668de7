#pragma once
// The contraction hierarchy record and its builders.
//
// A hierarchy is immutable once built or loaded: any number of query objects and threads may read
// one record at the same time. Query objects (ch/query.hpp) keep a reference to it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ch/arc_middle_map.hpp"
#include "core/graph.hpp"

namespace tarvik {

struct ContractionResult {
    std::uint32_t num_nodes = 0;

    // Upward arcs u -> v (level[u] < level[v]), grouped by tail u.
    std::vector<std::uint32_t> up_offsets{0};  // n + 1 entries
    std::vector<std::uint32_t> up_targets;
    std::vector<double> up_weights;
    std::vector<std::uint32_t> up_middle;  // INVALID_NODE for an unlowered arc of the graph

    // Downward arcs u -> v (level[u] > level[v]), stored under their head v with the tail u as target,
    // so a backward search from v climbs to higher-ranked nodes through down_targets.
    std::vector<std::uint32_t> down_offsets{0};  // n + 1 entries
    std::vector<std::uint32_t> down_targets;
    std::vector<double> down_weights;
    std::vector<std::uint32_t> down_middle;

    std::vector<std::uint32_t> level;  // rank of each node in the contraction order
    std::vector<std::uint32_t> order;  // node ids in contraction order; order[level[v]] == v

    // edge_key(tail, head) -> middle node of the lightest arc with that tail and head (INVALID_NODE
    // when that arc is an arc of the graph). Unpacking a shortcut (u, v) with middle m continues with
    // (u, m) and (m, v); level[m] is below level[u] and level[v], which bounds every expansion.
    ArcMiddleMap arc_middle;

    // Derived from the arrays by builders and loaders, not part of the file: for every arc slot
    // (see find_arc_slot) how a shortcut unpacks: into the lightest arc tail -> middle, then the
    // lightest arc middle -> head, each given as its slot with LEAF_HALF set when that arc is an
    // arc of the graph. An arc of the graph (or a middle not ranked below both ends) has middle
    // INVALID_NODE. Empty when some half is not stored (only a damaged or hand-made record lacks
    // one) or the slots do not fit in 31 bits; unpacking then looks pairs up instead.
    struct ArcHalves {
        std::uint32_t first, second, middle;
    };
    std::vector<ArcHalves> arc_halves;
    static constexpr std::uint32_t LEAF_HALF = 0x80000000u;

    // ArrayGraph::fingerprint of the graph this hierarchy was built from; 0 when unknown (a
    // hierarchy read from a file). Not part of the file. See ch/graph_match.hpp.
    std::uint64_t graph_fingerprint = 0;

    // A hierarchy read from a file cannot name its graph, so the first analysis that meets a graph
    // checks the arcs against it (ch/graph_match.hpp); the fingerprint of the last graph found to
    // fit is kept here so that later calls with that graph skip the pass. 0 until then. Not part
    // of the file; a copy keeps it.
    struct CheckedGraph {
        mutable std::atomic<std::uint64_t> fingerprint{0};
        CheckedGraph() = default;
        CheckedGraph(const CheckedGraph& o) noexcept : fingerprint(o.fingerprint.load(std::memory_order_relaxed)) {}
        CheckedGraph& operator=(const CheckedGraph& o) noexcept {
            fingerprint.store(o.fingerprint.load(std::memory_order_relaxed), std::memory_order_relaxed);
            return *this;
        }
    };
    CheckedGraph checked_graph;
};

// Options of hierarchy construction. Only `parallel` and `batch_size` are visible from Python.
struct CHBuildConfig {
    double edge_difference_weight = 190.0;
    double deleted_neighbors_weight = 120.0;
    double level_weight = 1.0;
    std::uint32_t witness_settle_limit = 500;
    std::uint32_t priority_settle_limit = 50;
    bool parallel = false;
    std::uint32_t batch_size = 0;  // parallel builder only; 0 chooses it from the node count
};

// Called with the percentage of nodes contracted so far (0..100) on the constructing thread.
using ContractionProgress = std::function<void(int)>;

// Builds the hierarchy of `graph` (sequentially, or in passes on worker threads when
// cfg.parallel is set). The graph is only read; it is not referenced by the result, which records
// its fingerprint. invalid_argument for a negative weight (check_hierarchy_weights); NaN arcs are
// left out, since no search ever relaxes them. A build whose working arrays passed 32 MiB (Porto's:
// 53 MB) hands the freed pages back with malloc_trim, whose cost follows the whole heap; smaller
// builds leave them to the allocator, so their cost follows their graph.
ContractionResult build_ch(const ArrayGraph& graph, CHBuildConfig cfg = {},
                           const ContractionProgress& progress = {});

// Slot of the hierarchy arc tail -> head in the arc arrays: its index in the upward arrays when the
// head ranks higher (the tail's row), else the upward arc count plus its index in the downward
// arrays (the head's row). Among parallel arcs the first strictly lightest is taken, the rule
// arc_middle is filled by. INVALID_NODE when no such arc is stored or an end is out of range.
inline std::uint32_t find_arc_slot(const ContractionResult& ch, std::uint32_t tail, std::uint32_t head) {
    constexpr std::uint32_t none = 0xFFFFFFFFu;
    const auto n = static_cast<std::uint32_t>(ch.level.size());
    if (tail >= n || head >= n || ch.up_offsets.size() != std::size_t{n} + 1 ||
        ch.down_offsets.size() != std::size_t{n} + 1)
        return none;
    const bool up = ch.level[tail] < ch.level[head];
    const std::uint32_t row = up ? tail : head, want = up ? head : tail;
    const auto& offsets = up ? ch.up_offsets : ch.down_offsets;
    const auto& targets = up ? ch.up_targets : ch.down_targets;
    const auto& weights = up ? ch.up_weights : ch.down_weights;
    std::uint32_t best = none;
    for (std::uint32_t i = offsets[row], end = offsets[row + 1]; i < end; ++i)
        if (targets[i] == want && (best == none || weights[i] < weights[best])) best = i;
    if (best == none) return none;
    return up ? best : static_cast<std::uint32_t>(ch.up_targets.size()) + best;
}

// Middle node of the hierarchy arc in `slot` (see find_arc_slot).
inline std::uint32_t slot_middle(const ContractionResult& ch, std::uint32_t slot) {
    const auto ups = static_cast<std::uint32_t>(ch.up_targets.size());
    return slot < ups ? ch.up_middle[slot] : ch.down_middle[slot - ups];
}

// Middle node of the hierarchy arc tail -> head as arc_middle holds it (INVALID_NODE for an arc of
// the graph), read from the arc arrays instead of the map. Returns false when no such arc is
// stored, leaving `middle` untouched.
inline bool find_arc_middle(const ContractionResult& ch, std::uint32_t tail, std::uint32_t head,
                            std::uint32_t& middle) {
    const std::uint32_t slot = find_arc_slot(ch, tail, head);
    if (slot == 0xFFFFFFFFu) return false;
    middle = slot_middle(ch, slot);
    return true;
}

// Whether `m` may split (x, y): a node ranked below both ends. A middle that is not (which no
// contraction gives) is read as none, so that every expansion ends.
inline bool ranked_below(const ContractionResult& ch, std::uint32_t m, std::uint32_t x, std::uint32_t y) {
    const auto n = static_cast<std::uint32_t>(ch.level.size());
    return m < n && x < n && y < n && ch.level[m] < ch.level[x] && ch.level[m] < ch.level[y];
}

// Positions 0 .. count - 1 of one row's arcs (their other ends and weights) ordered by other end,
// lightest first, row order among equals: each (tail, head) pair is a run, led by the arc whose
// middle arc_middle names for it.
void order_row_by_pair(const std::uint32_t* ends, const double* weights, std::uint32_t count,
                       std::vector<std::uint32_t>& order);

// Calls visit(i) once per other end of one row's arcs, with i the first of the lightest arcs to
// that end (the one arc_middle names). Short rows pair by pair; `order` is working storage.
template <class Visit>
void each_pair_of_row(const std::uint32_t* ends, const double* weights, std::uint32_t count,
                      std::vector<std::uint32_t>& order, Visit&& visit) {
    if (count <= 16) {
        for (std::uint32_t i = 0; i < count; ++i) {
            bool seen = false;
            for (std::uint32_t j = 0; j < i && !seen; ++j) seen = ends[j] == ends[i];
            if (seen) continue;
            std::uint32_t best = i;
            for (std::uint32_t j = i + 1; j < count; ++j)
                if (ends[j] == ends[i] && weights[j] < weights[best]) best = j;
            visit(best);
        }
        return;
    }
    order_row_by_pair(ends, weights, count, order);
    for (std::size_t k = 0; k < order.size(); ++k)
        if (k == 0 || ends[order[k - 1]] != ends[order[k]]) visit(order[k]);
}

// Fills ch.arc_middle from the arc arrays (a record that passed check_contraction_result), as
// its invariant has it: one entry per (tail, head) pair, naming the middle of the pair's first
// lightest arc (none where that middle is not ranked below both ends), and one entry naming none
// for each node of `loops` (the arrays leave loops out).
void derive_arc_middle(ContractionResult& ch, const std::vector<std::uint32_t>& loops = {});

// Fills ch.arc_halves from the arc arrays (a record that passed check_contraction_result).
void derive_arc_halves(ContractionResult& ch);

// Checks every structural property a query, unpacking or the shortcut index relies on: array
// sizes against num_nodes, CSR offsets, ids in range, level/order inverse permutations, and every
// arc_middle entry ranked below both ends of its key (so expansions terminate). Returns an empty
// string when the record is sound, otherwise a description of the first fault.
std::string check_contraction_result(const ContractionResult& ch);

}  // namespace tarvik
