#pragma once
// Static packed R-tree over the straight segments of a graph's edges (sort-tile-recursive
// packing, 128 items per node). Built once, never changed; safe to query from many threads.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/geometry.hpp"

namespace tarvik {

class EdgeIndex {
public:
    static constexpr int kNodeCapacity = 128;

    struct EdgeEntry {
        std::uint32_t source = 0;
        std::uint32_t target = 0;
        std::uint32_t edge = 0;  // CSR edge index
    };
    struct BBox {
        double min_lat = 0.0;
        double max_lat = 0.0;
        double min_lon = 0.0;
        double max_lon = 0.0;
    };
    // The reserved bytes are a real member so that records written raw to a file never carry
    // uninitialised padding.
    struct Node {
        BBox bbox;
        std::uint32_t first = 0;  // leaf: first entry; inner node: first child in `nodes`
        std::uint32_t count = 0;
        std::uint8_t is_leaf = 0;
        std::uint8_t reserved[7] = {};
    };
    struct Candidate {
        std::uint32_t source = 0;
        std::uint32_t target = 0;
        std::uint32_t edge = 0;
        double distance = 0.0;  // metres from the query point to the edge's segment
    };

    // The file format relies on these exact record sizes.
    static_assert(sizeof(EdgeEntry) == 12);
    static_assert(sizeof(BBox) == 32);
    static_assert(sizeof(Node) == 48 && offsetof(Node, is_leaf) == 40);

    std::vector<Node> nodes;  // leaves first, then each upper level; root last
    std::vector<EdgeEntry> edges;
    std::vector<BBox> bboxes;
    std::vector<Coord> coords;

    // Edges with an endpoint at or beyond coords.size() are left out.
    static EdgeIndex build(const std::vector<Coord>& coords, const std::vector<std::uint32_t>& offsets,
                           const std::vector<std::uint32_t>& targets);
    void build_tree(const std::vector<std::uint32_t>& perm, std::uint32_t begin, std::uint32_t end,
                    int capacity);
    static double bbox_min_dist(const BBox& b, Coord p);
    // The first k entries reached in box-distance order, re-sorted (stably) by segment distance.
    // Not an exact k-nearest search: a long edge whose box holds p is reached early even when
    // its segment is far.
    std::vector<Candidate> query_nearest(Coord p, std::size_t k) const;

    // Whole-file write (io::write_file): a failed save keeps an existing file at `path`, but for the
    // targets that writer writes in place.
    void save(const std::string& path) const;
    static EdgeIndex load(const std::string& path);
};

}  // namespace tarvik
