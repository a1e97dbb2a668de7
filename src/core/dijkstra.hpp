#pragma once
// Priority queue of every shortest-path search, and plain one-to-all / one-to-one Dijkstra.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/graph.hpp"

namespace tarvik {

// 4-ary min-heap of (node, key) without decrease-key: a search pushes a node again whenever its
// tentative distance improves and skips the stale copies it pops (key > current distance).
//
// Order rules other code relies on: an entry only moves past another on a strictly smaller key,
// and among equal-key children the lowest slot wins, so equal keys never swap during a sift.
// Storage is a high-water mark: clear() and pop() keep it, so a reused heap allocates only when
// it grows past its earlier peak.
class FourHeap {
public:
    struct Entry {
        std::uint32_t node;
        double key;
    };

    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    void clear() { size_ = 0; }
    // Room for n entries without changing size; length_error "vector::reserve" past max_size().
    void reserve(std::size_t n) { entries_.reserve(n); }
    // Entries the storage holds without growing.
    std::size_t capacity() const { return entries_.capacity(); }

    void push(std::uint32_t node, double key) {
        if (size_ < entries_.size())
            entries_[size_] = Entry{node, key};
        else
            entries_.push_back(Entry{node, key});
        sift_up(size_);
        ++size_;
    }

    // Precondition: !empty().
    const Entry& top() const { return entries_[0]; }

    // Precondition: !empty().
    Entry pop() {
        const Entry top = entries_[0];
        --size_;
        if (size_ > 0) {
            entries_[0] = entries_[size_];
            sift_down(0);
        }
        return top;
    }

    void sift_up(std::size_t i) {
        const Entry e = entries_[i];
        while (i > 0) {
            const std::size_t p = (i - 1) / 4;
            if (!(e.key < entries_[p].key)) break;
            entries_[i] = entries_[p];
            i = p;
        }
        entries_[i] = e;
    }

    void sift_down(std::size_t i) {
        const Entry e = entries_[i];
        Entry* const a = entries_.data();
        const std::size_t n = size_;
        for (;;) {
            const std::size_t first = 4 * i + 1;
            if (first >= n) break;
            std::size_t best = first;
            double best_key = a[first].key;
            const std::size_t last = first + 3 < n ? first + 3 : n - 1;
            for (std::size_t c = first + 1; c <= last; ++c)
                if (a[c].key < best_key) {
                    best = c;
                    best_key = a[c].key;
                }
            if (!(best_key < e.key)) break;
            a[i] = a[best];
            i = best;
        }
        a[i] = e;
    }

private:
    std::vector<Entry> entries_;
    std::size_t size_ = 0;
};

// One-to-all result: per node, distance from the source (INF_DISTANCE when unreachable, 0 at the
// source) and predecessor on the chosen shortest path (INVALID_NODE at the source and at
// unreachable nodes).
struct DijkstraResult {
    std::vector<double> distances;
    std::vector<std::uint32_t> predecessors;
};

// One-to-all search. Relaxation is strict: the first arc that reaches a node with its final
// distance stays its predecessor. invalid_argument "dijkstra: ..." for source >= node count or
// when a negative arc is met (a negative cycle would otherwise never end the search).
DijkstraResult dijkstra(const TarvikGraph& graph, std::uint32_t source);

// dijkstra() into caller-owned storage, for callers that run search after search: `result` is
// overwritten and `heap` is working storage; both keep their capacity for the next call.
void dijkstra_into(const TarvikGraph& graph, std::uint32_t source, DijkstraResult& result, FourHeap& heap);

// Distance source -> target, INF_DISTANCE when unreachable (also for target >= node count); stops
// when the target is popped. invalid_argument "dijkstra_pair: ..." as dijkstra.
double dijkstra_pair(const TarvikGraph& graph, std::uint32_t source, std::uint32_t target);

// Node path from the root of the tree `result` describes (the search's source; `source` is not
// consulted) to target; empty when target is unreachable. invalid_argument "reconstruct_path: ..."
// for a target outside the result, and for predecessors that leave the result or form a cycle.
std::vector<std::uint32_t> reconstruct_path(const DijkstraResult& result, std::uint32_t source,
                                            std::uint32_t target);

}  // namespace tarvik
