#pragma once
// Union-find over dense node ids: union by size, path halving. Roots carry their component's size
// and an OR-ed flag (used to mark components that hold a node of interest).
#include <cstdint>
#include <utility>
#include <vector>

namespace tarvik {

class DisjointSets {
public:
    explicit DisjointSets(std::uint32_t n) : parent_(n), size_(n, 1), flag_(n, 0) {
        for (std::uint32_t i = 0; i < n; ++i) parent_[i] = i;
    }
    std::uint32_t find(std::uint32_t x) {
        while (parent_[x] != x) {
            parent_[x] = parent_[parent_[x]];
            x = parent_[x];
        }
        return x;
    }
    std::uint32_t size(std::uint32_t root) const { return size_[root]; }
    std::uint8_t flag(std::uint32_t root) const { return flag_[root]; }
    void set_flag(std::uint32_t root) { flag_[root] = 1; }
    // Joins two distinct roots; returns the surviving root.
    std::uint32_t link(std::uint32_t a, std::uint32_t b) {
        if (size_[a] < size_[b]) std::swap(a, b);
        parent_[b] = a;
        size_[a] += size_[b];
        flag_[a] |= flag_[b];
        return a;
    }
    // Joins the sets of two nodes (no-op when they already share one).
    void unite(std::uint32_t a, std::uint32_t b) {
        a = find(a);
        b = find(b);
        if (a != b) link(a, b);
    }

private:
    std::vector<std::uint32_t> parent_;
    std::vector<std::uint32_t> size_;
    std::vector<std::uint8_t> flag_;
};

}  // namespace tarvik
