#pragma once
// Exact shortest distances with a set of directed arcs unusable: the query every failure analysis
// runs once per (pair, blocked set). One object per thread; the hierarchy, index and graph are
// shared and only read.
#include <algorithm>
#include <cstdint>
#include <ranges>
#include <span>
#include <utility>
#include <vector>

#include "ch/contraction.hpp"
#include "ch/shortcut_index.hpp"
#include "core/dijkstra.hpp"
#include "core/graph.hpp"

namespace tarvik {

using BlockedPairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// A set of u64 arc keys (u << 32) | v for one query. Blocked lists are a handful of arcs, so a
// sorted vector beats hashing; pairs naming nodes outside the graph are dropped on insertion
// since they can match no arc.
class BlockedArcSet {
public:
    void clear() { keys_.clear(); }
    bool empty() const { return keys_.empty(); }
    std::size_t size() const { return keys_.size(); }
    void insert_all(const BlockedPairs& pairs, std::uint32_t num_nodes);
    // Bulk form: append, then finish() once before the first lookup.
    template <std::ranges::input_range Keys>
    void append(const Keys& keys) {
        for (const std::uint64_t k : keys) keys_.push_back(k);
    }
    void finish();
    bool contains(std::uint64_t key) const {
        // Small sets are scanned; larger ones are searched (the vector is sorted either way).
        if (keys_.size() <= 8) {
            for (const std::uint64_t k : keys_)
                if (k == key) return true;
            return false;
        }
        return std::binary_search(keys_.begin(), keys_.end(), key);
    }
    const std::vector<std::uint64_t>& keys() const { return keys_; }

private:
    std::vector<std::uint64_t> keys_;
};

// Whether the hierarchy arc u -> v with middle node `middle` stands for a graph path over a blocked
// arc. The arc's own middle decides the first level, arc_middle every deeper one; a graph arc is
// one set lookup.
bool unpacks_blocked_edge(const ContractionResult& ch, std::uint32_t u, std::uint32_t v, std::uint32_t middle,
                          const BlockedArcSet& blocked);

class BlockedCHQuery {
public:
    // invalid_argument when the hierarchy does not belong to the graph (check_hierarchy_matches), or
    // the index was built over another hierarchy. Builds the in-arc lists of the graph.
    BlockedCHQuery(const ContractionResult& ch, const ShortcutIndex& index, const ArrayGraph& graph);

    // Shortest s -> t distance with every arc a -> b of a listed (a, b) removed; INF_DISTANCE when
    // cut off; 0 for s == t whatever the list. out_of_range for s or t >= node count;
    // invalid_argument when the search meets a negative arc.
    double distance_blocking(std::uint32_t s, std::uint32_t t, const BlockedPairs& blocked);

    std::uint32_t num_nodes() const { return num_nodes_; }

    // Whether the hierarchy arc u -> v (middle m) may be used under the blocked set of the last
    // query: the answer of !unpacks_blocked_edge, read from the shortcut index instead of walking
    // the expansion (the index lists each shortcut under exactly the arcs that walk reaches).
    bool hierarchy_arc_usable(std::uint32_t u, std::uint32_t v, std::uint32_t m) const;

private:
    struct Workspace {
        // Per node and side: tentative distance, predecessor, and the query stamp under which they
        // were written (any other stamp means unvisited). One record per node keeps a
        // relaxation to one cache line.
        struct Label {
            double dist;
            std::uint32_t pred;
            std::uint32_t stamp;
        };
        std::vector<Label> fwd, bwd;
        std::uint32_t stamp = 0;
        bool initialised = false;
        BlockedArcSet blocked;
        // Shortcut keys whose arc_middle expansion crosses a blocked arc (from the index), gathered
        // on first use.
        BlockedArcSet blocked_shortcuts;
        bool shortcuts_collected = false;
        FourHeap heap_fwd, heap_bwd;

        void init(std::uint32_t n);
        void reset();
    };

    double bidirectional_search_blocked(std::uint32_t s, std::uint32_t t);
    template <bool kHierarchy>
    double search(std::uint32_t s, std::uint32_t t);
    void collect_blocked_shortcuts() const;
    // Whether the pair (x, y), expanded through arc_middle, crosses a blocked arc.
    bool pair_hits_blocked(std::uint32_t x, std::uint32_t y) const;

    const ContractionResult& ch_;
    const ShortcutIndex& index_;
    const ArrayGraph& graph_;
    std::uint32_t num_nodes_;
    // Whether every shortcut's expansion is known (see search()).
    bool exact_hierarchy_ = true;
    const ArrayGraph& reversed_;  // the graph's own in-arc copy, shared by every query over it
    mutable Workspace ws_;  // the shortcut set is gathered lazily, also by const callers
};

}  // namespace tarvik
