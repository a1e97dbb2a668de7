#include "spatial/edge_index.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

namespace tarvik {

namespace {

EdgeIndex::BBox box_union(const EdgeIndex::BBox& a, const EdgeIndex::BBox& b) {
    return {std::min(a.min_lat, b.min_lat), std::max(a.max_lat, b.max_lat), std::min(a.min_lon, b.min_lon),
            std::max(a.max_lon, b.max_lon)};
}

// Heap item shared by tree nodes and entries, so one heap orders both.
struct QueueItem {
    double key;
    std::uint32_t index;  // node index, or entry index when is_entry
    bool is_entry;
};

// Min-heap on key. NaN keys (NaN query points, damaged boxes) are mapped to +inf before they enter,
// so the comparison stays a strict weak order.
struct FartherFirst {
    bool operator()(const QueueItem& a, const QueueItem& b) const { return a.key > b.key; }
};

double heap_key(double d) { return std::isnan(d) ? std::numeric_limits<double>::infinity() : d; }

}  // namespace

EdgeIndex EdgeIndex::build(const std::vector<Coord>& coords, const std::vector<std::uint32_t>& offsets,
                           const std::vector<std::uint32_t>& targets) {
    EdgeIndex idx;
    idx.coords = coords;
    const std::size_t node_count = offsets.size() < 2 ? 0 : offsets.size() - 1;
    const std::size_t nc = coords.size();
    for (std::size_t u = 0; u < node_count; ++u) {
        // Positions are clamped to the targets array so a malformed CSR cannot read past it.
        const std::size_t lo = std::min<std::size_t>(offsets[u], targets.size());
        const std::size_t hi = std::min<std::size_t>(offsets[u + 1], targets.size());
        for (std::size_t i = lo; i < hi; ++i) {
            const std::uint32_t v = targets[i];
            if (u >= nc || v >= nc) continue;
            const Coord a = coords[u];
            const Coord b = coords[v];
            idx.edges.push_back({static_cast<std::uint32_t>(u), v, static_cast<std::uint32_t>(i)});
            idx.bboxes.push_back({std::min(a.lat, b.lat), std::max(a.lat, b.lat), std::min(a.lon, b.lon),
                                  std::max(a.lon, b.lon)});
        }
    }
    const std::size_t n = idx.edges.size();
    if (n == 0) return idx;

    // Keys are narrowed to float on purpose: it halves the memory the sorts touch, and the exact
    // packing order (and so which of two equidistant edges a snap takes) depends on it.
    std::vector<float> lat_key(n), lon_key(n);
    for (std::size_t i = 0; i < n; ++i) {
        const BBox& b = idx.bboxes[i];
        lat_key[i] = static_cast<float>((b.min_lat + b.max_lat) * 0.5);
        lon_key[i] = static_cast<float>((b.min_lon + b.max_lon) * 0.5);
    }
    // std::less<float> is not a strict weak order with NaN keys; NaN sorts last instead.
    auto key_less = [](float a, float b) { return !std::isnan(a) && (std::isnan(b) || a < b); };

    std::vector<std::uint32_t> perm(n);
    std::iota(perm.begin(), perm.end(), 0u);
    std::stable_sort(perm.begin(), perm.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return key_less(lon_key[a], lon_key[b]); });

    const std::size_t leaves = (n + kNodeCapacity - 1) / kNodeCapacity;
    const std::size_t slices = static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(leaves))));
    const std::size_t slice_len = (n - 1 + slices) / slices;
    for (std::size_t s = 0; s < n; s += slice_len) {
        const std::size_t e = std::min(n, s + slice_len);
        std::stable_sort(perm.begin() + static_cast<std::ptrdiff_t>(s), perm.begin() + static_cast<std::ptrdiff_t>(e),
                         [&](std::uint32_t a, std::uint32_t b) { return key_less(lat_key[a], lat_key[b]); });
    }

    std::vector<EdgeEntry> edges(n);
    std::vector<BBox> boxes(n);
    for (std::size_t j = 0; j < n; ++j) {
        edges[j] = idx.edges[perm[j]];
        boxes[j] = idx.bboxes[perm[j]];
    }
    idx.edges = std::move(edges);
    idx.bboxes = std::move(boxes);

    std::iota(perm.begin(), perm.end(), 0u);
    idx.build_tree(perm, 0, static_cast<std::uint32_t>(n), kNodeCapacity);
    return idx;
}

void EdgeIndex::build_tree(const std::vector<std::uint32_t>& perm, std::uint32_t begin, std::uint32_t end,
                           int capacity) {
    if (end <= begin || capacity < 1) return;
    const std::uint32_t c = static_cast<std::uint32_t>(capacity);
    auto leaf_over = [&](std::uint32_t b, std::uint32_t e) {
        Node leaf;
        leaf.bbox = bboxes[perm[b]];
        for (std::uint32_t j = b + 1; j < e; ++j) leaf.bbox = box_union(leaf.bbox, bboxes[perm[j]]);
        leaf.first = b;
        leaf.count = e - b;
        leaf.is_leaf = 1;
        nodes.push_back(leaf);
    };
    if (end - begin <= c) {
        leaf_over(begin, end);
        return;
    }
    std::size_t level_begin = nodes.size();
    for (std::uint32_t b = begin; b < end; b += std::min(c, end - b)) leaf_over(b, b + std::min(c, end - b));
    std::size_t level_end = nodes.size();
    while (level_end - level_begin >= 2) {
        for (std::size_t b = level_begin; b < level_end; b += c) {
            const std::size_t e = std::min<std::size_t>(level_end, b + c);
            Node inner;
            inner.bbox = nodes[b].bbox;
            for (std::size_t j = b + 1; j < e; ++j) inner.bbox = box_union(inner.bbox, nodes[j].bbox);
            inner.first = static_cast<std::uint32_t>(b);
            inner.count = static_cast<std::uint32_t>(e - b);
            inner.is_leaf = 0;
            nodes.push_back(inner);
        }
        level_begin = level_end;
        level_end = nodes.size();
    }
}

double EdgeIndex::bbox_min_dist(const BBox& b, Coord p) {
    const Coord c{std::min(std::max(b.min_lat, p.lat), b.max_lat), std::min(std::max(b.min_lon, p.lon), b.max_lon)};
    return haversine_meters(p, c);
}

std::vector<EdgeIndex::Candidate> EdgeIndex::query_nearest(Coord p, std::size_t k) const {
    std::vector<Candidate> out;
    if (nodes.empty() || k == 0) return out;
    out.reserve(std::min(k, edges.size()));

    std::vector<QueueItem> heap;
    heap.reserve(2 * static_cast<std::size_t>(kNodeCapacity));
    const FartherFirst cmp;
    auto push = [&](double key, std::uint32_t index, bool is_entry) {
        heap.push_back({heap_key(key), index, is_entry});
        std::push_heap(heap.begin(), heap.end(), cmp);
    };
    const std::uint32_t root = static_cast<std::uint32_t>(nodes.size() - 1);
    push(bbox_min_dist(nodes[root].bbox, p), root, false);

    // A well-formed tree pops each node and entry at most once; the cap keeps a damaged tree
    // (a node listed as its own descendant) from looping.
    std::size_t pops_left = nodes.size() + edges.size();
    while (out.size() < k && !heap.empty() && pops_left-- > 0) {
        std::pop_heap(heap.begin(), heap.end(), cmp);
        const QueueItem item = heap.back();
        heap.pop_back();
        if (item.is_entry) {
            if (item.index >= edges.size()) continue;
            const EdgeEntry& e = edges[item.index];
            if (e.source >= coords.size() || e.target >= coords.size()) continue;
            const SegmentProjection proj = project_to_segment(p, coords[e.source], coords[e.target]);
            out.push_back({e.source, e.target, e.edge, proj.distance_m});
            continue;
        }
        if (item.index >= nodes.size()) continue;
        const Node& node = nodes[item.index];
        const std::uint64_t first = node.first;
        const std::uint64_t last = first + node.count;  // one past; u64 so it cannot wrap
        if (node.is_leaf) {
            for (std::uint64_t j = first; j < last && j < bboxes.size(); ++j)
                push(bbox_min_dist(bboxes[j], p), static_cast<std::uint32_t>(j), true);
        } else {
            for (std::uint64_t j = first; j < last && j < nodes.size(); ++j)
                push(bbox_min_dist(nodes[j].bbox, p), static_cast<std::uint32_t>(j), false);
        }
    }
    // NaN distances (damaged coordinates) sort last instead of breaking the ordering.
    std::stable_sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) {
        return !std::isnan(a.distance) && (std::isnan(b.distance) || a.distance < b.distance);
    });
    return out;
}

}  // namespace tarvik
