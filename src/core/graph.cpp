/*
 * Builds, validates and reverses graphs in CSR form, where offsets[u] .. offsets[u + 1] delimit
 * the arcs of node u in targets and weights. Nearly everything here indexes those arrays without
 * checks, so the edge-list constructor tests its ids first and check_csr does the same job for
 * ready-made arrays. The hash, the reversed graph and the component sizes are derived from the
 * arrays on first request and then cached in the graph.
 */
#include "core/graph.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/disjoint_sets.hpp"

namespace tarvik {

ArrayGraph::ArrayGraph(std::uint32_t n, std::vector<Edge> edges) {
    if (n == INVALID_NODE) throw std::invalid_argument("ArrayGraph: node count 4294967295 is reserved");
    for (const Edge& e : edges) {
        if (e.source >= n)
            throw std::invalid_argument("ArrayGraph: source id " + std::to_string(e.source) +
                                        " >= node count " + std::to_string(n));
        if (e.target >= n)
            throw std::invalid_argument("ArrayGraph: target id " + std::to_string(e.target) +
                                        " >= node count " + std::to_string(n));
    }
    // Positions in the CSR arrays are u32, so a larger edge count would wrap in offsets.
    if (edges.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::invalid_argument("ArrayGraph: more than 4294967295 edges");
    offsets.assign(static_cast<std::size_t>(n) + 1, 0);
    std::stable_sort(edges.begin(), edges.end(),
                     [](const Edge& a, const Edge& b) { return a.source < b.source; });
    targets.reserve(edges.size());
    weights.reserve(edges.size());
    for (const Edge& e : edges) {
        // Counts go one slot above their node so that the running sum below turns them into start
        // positions. With n = 3 and sources 0, 0, 2 the counts are 0, 2, 0, 1 and the sums 0, 2,
        // 2, 3: node 1 gets an empty range. Only target and weight are carried over; an edge's
        // secondary weight and label are not stored.
        ++offsets[static_cast<std::size_t>(e.source) + 1];
        targets.push_back(e.target);
        weights.push_back(e.weight);
    }
    for (std::size_t i = 1; i < offsets.size(); ++i) offsets[i] += offsets[i - 1];
}

namespace {

// Mixes one 64-bit word into the running hash (multiply-rotate, as in MurmurHash's 64-bit body).
inline std::uint64_t mix_word(std::uint64_t h, std::uint64_t w) {
    w *= 0x87C37B91114253D5ull;
    w = (w << 31) | (w >> 33);
    w *= 0x4CF5AD432745937Full;
    h ^= w;
    h = (h << 27) | (h >> 37);
    return h * 5 + 0x52DCE729;
}

template <class T>
std::uint64_t mix_array(std::uint64_t h, const std::vector<T>& v) {
    static_assert(sizeof(T) == 4 || sizeof(T) == 8);
    // The length makes the array boundaries part of the hash and tells padding from data. On a
    // little-endian machine the u32 arrays {1} and {1, 0} both give the word 1, but their lengths
    // differ.
    h = mix_word(h, v.size());
    const auto* bytes = reinterpret_cast<const unsigned char*>(v.data());
    const std::size_t total = v.size() * sizeof(T);
    std::size_t i = 0;
    for (; i + 8 <= total; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, bytes + i, 8);
        h = mix_word(h, w);
    }
    // An odd number of 4-byte elements leaves half a word, which is filled up with zeros.
    if (i < total) {
        std::uint64_t w = 0;
        std::memcpy(&w, bytes + i, total - i);
        h = mix_word(h, w);
    }
    return h;
}

}  // namespace

std::uint64_t ArrayGraph::fingerprint() const {
    // Relaxed order is enough: threads that race here compute the same value from the same arrays,
    // and no other data is published through it.
    std::uint64_t h = fingerprint_.value.load(std::memory_order_relaxed);
    if (h != 0) return h;
    h = mix_array(mix_array(mix_array(0x243F6A8885A308D3ull, offsets), targets), weights);
    h ^= h >> 33;  // final avalanche (MurmurHash's fmix64)
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    // 0 marks an empty cache, so a hash of 0 would be recomputed on every call.
    if (h == 0) h = 1;
    fingerprint_.value.store(h, std::memory_order_relaxed);
    return h;
}

// The order of the checks matters: offsets[0] and back() need a non-empty array. A start of 0, no
// decrease and an end equal to target_count together prove that each node's range lies inside
// targets.
std::string check_csr(const std::vector<std::uint32_t>& offsets, std::size_t target_count,
                      const std::uint32_t* targets, std::size_t weight_count, std::size_t coord_count) {
    if (offsets.empty()) return "offsets must not be empty";
    // Leaves at most 4294967294 nodes, so INVALID_NODE can be neither an id nor a node count.
    if (offsets.size() > static_cast<std::size_t>(std::numeric_limits<std::uint32_t>::max()))
        return "offsets must have fewer than 4294967296 entries";
    if (target_count > std::numeric_limits<std::uint32_t>::max()) return "more than 4294967295 edges";
    if (offsets[0] != 0) return "offsets[0] must be 0";
    for (std::size_t i = 1; i < offsets.size(); ++i)
        if (offsets[i] < offsets[i - 1]) return "offsets must be non-decreasing (at index " + std::to_string(i) + ")";
    if (offsets.back() != target_count) return "last offset must equal the number of targets";
    if (weight_count != target_count) return "weights must have one entry per target";
    const std::size_t n = offsets.size() - 1;
    for (std::size_t i = 0; i < target_count; ++i)
        if (targets[i] >= n) return "target " + std::to_string(targets[i]) + " at edge " + std::to_string(i) +
                                    " is not below the node count " + std::to_string(n);
    if (coord_count != 0 && coord_count != n) return "coordinates must be empty or one per node";
    return {};
}

std::vector<std::uint32_t> edge_sources(const ArrayGraph& g) {
    std::vector<std::uint32_t> src(g.targets.size());
    const std::uint32_t n = g.node_count();
    for (std::uint32_t u = 0; u < n; ++u)
        std::fill(src.begin() + g.offsets[u], src.begin() + g.offsets[u + 1], u);
    return src;
}

const ArrayGraph& ArrayGraph::reversed() const {
    // The result is a full graph with empty caches of its own: calling reversed() on it builds a
    // third graph and does not lead back to this one.
    return reversed_.get([this] { return reversed_graph(*this); });
}

// Joins the ends of every arc regardless of direction, then numbers the resulting sets densely in
// order of their lowest node. v is not checked and must be below node_count().
std::uint64_t ArrayGraph::component_size(std::uint32_t v) const {
    const Components& c = components_.get([this] {
        const std::uint32_t n = node_count();
        DisjointSets sets(n);
        for (std::uint32_t u = 0; u < n; ++u)
            for (std::uint32_t e = offsets[u]; e < offsets[u + 1]; ++e) sets.unite(u, targets[e]);
        Components made;
        made.of_node.assign(n, INVALID_NODE);
        std::vector<std::uint32_t> id_of_root(n, INVALID_NODE);
        for (std::uint32_t u = 0; u < n; ++u) {
            std::uint32_t& id = id_of_root[sets.find(u)];
            if (id == INVALID_NODE) {
                id = static_cast<std::uint32_t>(made.size.size());
                made.size.push_back(0);
            }
            made.of_node[u] = id;
            // Each arc is counted once, at its source, whose component also holds the target.
            // Three nodes with the single arc 0 -> 1 give sizes 3 and 1.
            made.size[id] += 1 + (offsets[u + 1] - offsets[u]);
        }
        return made;
    });
    return c.size[c.of_node[v]];
}

ArrayGraph reversed_graph(const ArrayGraph& graph) {
    // A counting sort over tails in ascending order keeps each head's in-arcs by ascending tail,
    // and the arcs of one tail in CSR order.
    const std::uint32_t n = graph.node_count();
    std::vector<std::uint32_t> offsets(static_cast<std::size_t>(n) + 1, 0);
    for (const std::uint32_t x : graph.targets) ++offsets[static_cast<std::size_t>(x) + 1];
    for (std::uint32_t j = 1; j <= n; ++j) offsets[j] += offsets[j - 1];
    std::vector<std::uint32_t> sources(graph.targets.size());
    std::vector<double> weights(graph.targets.size());
    // Next free slot of each head; a separate copy, because offsets must survive unchanged for the
    // result. Arcs 0 -> 2, 1 -> 0, 1 -> 2 give offsets 0, 1, 1, 3, and node 2 fills slots 1 and 2
    // with tails 0 and 1.
    std::vector<std::uint32_t> cursor(offsets.begin(), offsets.end() - 1);
    for (std::uint32_t u = 0; u < n; ++u)
        for (std::uint32_t e = graph.offsets[u]; e < graph.offsets[u + 1]; ++e) {
            const std::uint32_t pos = cursor[graph.targets[e]]++;
            sources[pos] = u;
            weights[pos] = graph.weights[e];
        }
    return ArrayGraph(std::move(offsets), std::move(sources), std::move(weights), {});
}

}  // namespace tarvik
