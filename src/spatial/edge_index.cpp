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
    bool exact;  // key is BoxKey's value, not yet only its lower bound
};

struct QueryScratch {
    std::vector<QueueItem> heap;
    std::vector<double> reach;
};

// Empties the scratch vectors for the next query, and releases them when one query (a very large
// k) made them big, so a thread does not keep that memory for the rest of its life.
class ScratchLease {
public:
    explicit ScratchLease(QueryScratch& s) : s_(s) {
        s_.heap.clear();
        s_.reach.clear();
    }
    ~ScratchLease() {
        constexpr std::size_t kKeep = std::size_t{1} << 16;
        if (s_.heap.capacity() > kKeep) std::vector<QueueItem>().swap(s_.heap);
        if (s_.reach.capacity() > kKeep) std::vector<double>().swap(s_.reach);
    }
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;

private:
    QueryScratch& s_;
};

// Min-heap on key. Keys are never NaN (BoxKey), so the comparison is a strict weak order.
struct FartherFirst {
    bool operator()(const QueueItem& a, const QueueItem& b) const { return a.key > b.key; }
};

// Orders boxes by their distance to one query point without finishing the great-circle formula:
// the distance is 12742000 * atan2(sqrt(h), sqrt(1 - h)), increasing in h, so h orders boxes the
// same way (ties aside, whose order is free) at a fraction of the cost. h is formed exactly as
// haversine_meters forms it; terms that are exactly zero (the point inside the box's latitude or
// longitude range) and cos(p.lat) are not recomputed.
class BoxKey {
public:
    explicit BoxKey(Coord p) : p_(p), cos_p_(std::cos(p.lat * kDegToRad)) {}

    double operator()(const EdgeIndex::BBox& b) const {
        const Coord c = clamp(b);
        const double s_lat = c.lat == p_.lat ? 0.0 : std::sin((c.lat - p_.lat) * kDegToRad * 0.5);
        const double s_lon = c.lon == p_.lon ? 0.0 : std::sin((c.lon - p_.lon) * kDegToRad * 0.5);
        double h = s_lat * s_lat;
        if (s_lon != 0.0) {  // also taken for NaN
            const double cos_c = c.lat == p_.lat ? cos_p_ : std::cos(c.lat * kDegToRad);
            h = cos_p_ * cos_c * s_lon * s_lon + s_lat * s_lat;
        }
        // Where the full formula gives NaN (NaN input, h outside [0, 1]) the box sorts last.
        return (std::isnan(h) || h < 0.0 || h > 1.0) ? std::numeric_limits<double>::infinity() : h;
    }

    // A value never above operator()'s, without transcendental calls: sin(x) >= x - x^3/6 for
    // x >= 0 and cos(c) >= cos(p) - |c - p| (radians); the factor absorbs rounding. Most boxes
    // of an expanded node are never popped, so their exact key is never needed.
    double lower_bound(const EdgeIndex::BBox& b) const {
        if (!(cos_p_ > 0.0)) return 0.0;
        const Coord c = clamp(b);
        const double x = std::abs(c.lat - p_.lat) * kDegToRad * 0.5;
        const double y = std::abs(c.lon - p_.lon) * kDegToRad * 0.5;
        const double sx = std::max(0.0, x - x * x * x * kSixth);
        const double sy = std::max(0.0, y - y * y * y * kSixth);
        // cos(c.lat) itself is >= 0 within the poles; outside them (or for NaN) no bound is given.
        const double cos_c = std::max(0.0, cos_p_ - 2.0 * x);
        const double h = (sx * sx + cos_p_ * cos_c * sy * sy) * (1.0 - 1e-9);
        const bool bounded = std::abs(c.lat) <= 90.0 && y < kPi;  // NaN compares false
        return bounded ? h : 0.0;
    }

    // A value never below operator()'s, from sin(x) <= x and cos(c) <= cos(p) + |c - p|; +inf
    // when it cannot tell or the exact key may be +inf.
    double upper_bound(const EdgeIndex::BBox& b) const {
        const Coord c = clamp(b);
        const double x = std::abs(c.lat - p_.lat) * kDegToRad * 0.5;
        const double y = std::abs(c.lon - p_.lon) * kDegToRad * 0.5;
        const double h = (cos_p_ * std::min(1.0, cos_p_ + 2.0 * x) * y * y + x * x) * (1.0 + 1e-9);
        const bool bounded = cos_p_ > 0.0 && std::abs(c.lat) <= 90.0 && y < kPi && h < 1.0;
        return bounded ? h : std::numeric_limits<double>::infinity();
    }

private:
    static constexpr double kSixth = 1.0 / 6.0;
    static constexpr double kPi = 3.141592653589793;
    Coord clamp(const EdgeIndex::BBox& b) const {
        return {std::min(std::max(b.min_lat, p_.lat), b.max_lat), std::min(std::max(b.min_lon, p_.lon), b.max_lon)};
    }
    Coord p_;
    double cos_p_;
};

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

    // Per-thread scratch: batch snapping runs one query per point on every thread, and fresh
    // vectors per query would make the allocator the shared bottleneck.
    thread_local QueryScratch scratch;
    ScratchLease lease(scratch);
    std::vector<QueueItem>& heap = scratch.heap;
    const FartherFirst cmp;
    const BoxKey key_of(p);
    auto push = [&](const QueueItem& item) {
        heap.push_back(item);
        std::push_heap(heap.begin(), heap.end(), cmp);
    };
    // Upper bounds of the keys of the k nearest entries pushed so far (a max-heap). Once it holds
    // k, those k entries all come out before anything whose key exceeds its top, so such items
    // need not be pushed at all.
    std::vector<double>& reach = scratch.reach;
    double threshold = std::numeric_limits<double>::infinity();
    auto note_entry = [&](double ub) {
        if (reach.size() < k) {
            reach.push_back(ub);
            std::push_heap(reach.begin(), reach.end());
        } else if (ub < reach.front()) {
            std::pop_heap(reach.begin(), reach.end());
            reach.back() = ub;
            std::push_heap(reach.begin(), reach.end());
        }
        if (reach.size() == k) threshold = reach.front();
    };
    const std::uint32_t root = static_cast<std::uint32_t>(nodes.size() - 1);
    push({key_of(nodes[root].bbox), root, false, true});

    // Children enter with a lower bound of their key and get the exact key when they reach the
    // top; an item is processed only with its exact key at the top, so the order is that of the
    // exact keys. A well-formed tree pops each node and entry at most twice; the cap keeps a
    // damaged tree (a node listed as its own descendant) from looping.
    std::size_t pops_left = 2 * (nodes.size() + edges.size());
    while (out.size() < k && !heap.empty() && pops_left-- > 0) {
        std::pop_heap(heap.begin(), heap.end(), cmp);
        QueueItem item = heap.back();
        heap.pop_back();
        if (!item.exact) {
            item.key = key_of(item.is_entry ? bboxes[item.index] : nodes[item.index].bbox);
            item.exact = true;
            if (!heap.empty() && heap.front().key < item.key) {
                push(item);
                continue;
            }
        }
        if (item.is_entry) {
            const EdgeEntry& e = edges[item.index];
            const SegmentProjection proj = project_to_segment(p, coords[e.source], coords[e.target]);
            out.push_back({e.source, e.target, e.edge, proj.distance_m});
            continue;
        }
        const Node& node = nodes[item.index];
        const std::uint64_t first = node.first;
        const std::uint64_t last = first + node.count;  // one past; u64 so it cannot wrap
        // Children outside their arrays (a damaged file) are never pushed.
        if (node.is_leaf) {
            const std::uint64_t stop = std::min<std::uint64_t>({last, bboxes.size(), edges.size()});
            for (std::uint64_t j = first; j < stop; ++j) {
                const EdgeEntry& e = edges[j];
                if (e.source >= coords.size() || e.target >= coords.size()) continue;
                const double lb = key_of.lower_bound(bboxes[j]);
                if (lb > threshold) continue;
                push({lb, static_cast<std::uint32_t>(j), true, false});
                note_entry(key_of.upper_bound(bboxes[j]));
            }
        } else {
            const std::uint64_t stop = std::min<std::uint64_t>(last, nodes.size());
            for (std::uint64_t j = first; j < stop; ++j) {
                const double lb = key_of.lower_bound(nodes[j].bbox);
                if (lb <= threshold) push({lb, static_cast<std::uint32_t>(j), false, false});
            }
        }
    }
    // NaN distances (damaged coordinates) sort last instead of breaking the ordering.
    std::stable_sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) {
        return !std::isnan(a.distance) && (std::isnan(b.distance) || a.distance < b.distance);
    });
    return out;
}

}  // namespace tarvik
