#pragma once
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/geometry.hpp"

namespace tarvik {

// "No node" / "no predecessor". No graph can hold this id, so n <= INVALID_NODE - 1.
inline constexpr std::uint32_t INVALID_NODE = 0xFFFFFFFFu;
static_assert(INVALID_NODE == std::numeric_limits<std::uint32_t>::max(),
              "INVALID_NODE must be the all-ones u32 so it can never be a dense id");

// Unreachable distance of every search.
inline constexpr double INF_DISTANCE = std::numeric_limits<double>::infinity();
static_assert(std::numeric_limits<double>::has_infinity, "distances rely on IEEE infinity");

inline std::uint64_t edge_key(std::uint32_t u, std::uint32_t v) {
    return (static_cast<std::uint64_t>(u) << 32) | v;
}
inline std::uint64_t undirected_key(std::uint32_t u, std::uint32_t v) {
    return u < v ? edge_key(u, v) : edge_key(v, u);
}

struct Edge {
    std::uint32_t source = 0;
    std::uint32_t target = 0;
    double weight = 0.0;
    double secondary_weight = 0.0;
    std::string label;
};

class TarvikGraph {
public:
    virtual ~TarvikGraph() = default;
    virtual std::uint32_t node_count() const = 0;
    virtual std::uint32_t edge_count() const = 0;
    virtual std::span<const std::uint32_t> outgoing_targets(std::uint32_t u) const = 0;
    virtual std::span<const double> outgoing_weights(std::uint32_t u) const = 0;
    virtual std::uint32_t degree(std::uint32_t u) const = 0;
    virtual std::optional<Coord> node_coordinate(std::uint32_t u) const = 0;
    virtual std::optional<std::string> edge_label(std::uint32_t, std::uint32_t) const { return std::nullopt; }
    virtual std::optional<double> edge_secondary_weight(std::uint32_t, std::uint32_t) const {
        return std::nullopt;
    }
};

class ArrayGraph final : public TarvikGraph {
public:
    std::vector<std::uint32_t> offsets;
    std::vector<std::uint32_t> targets;
    std::vector<double> weights;
    std::vector<Coord> coords;

    ArrayGraph() : offsets{0} {}
    // Groups edges by source (stable: each node keeps the input order of its edges).
    // Throws std::invalid_argument for ids >= n or n == INVALID_NODE.
    ArrayGraph(std::uint32_t n, std::vector<Edge> edges);
    // Takes the arrays as they are; the caller guarantees the CSR invariants.
    ArrayGraph(std::vector<std::uint32_t> offsets_, std::vector<std::uint32_t> targets_,
               std::vector<double> weights_, std::vector<Coord> coords_)
        : offsets(std::move(offsets_)), targets(std::move(targets_)), weights(std::move(weights_)),
          coords(std::move(coords_)) {}

    ArrayGraph(const ArrayGraph&) = default;
    ArrayGraph& operator=(const ArrayGraph&) = default;
    ArrayGraph(ArrayGraph&&) noexcept = default;
    ArrayGraph& operator=(ArrayGraph&&) noexcept = default;

    std::uint32_t node_count() const override { return static_cast<std::uint32_t>(offsets.size() - 1); }
    std::uint32_t edge_count() const override { return static_cast<std::uint32_t>(targets.size()); }
    std::span<const std::uint32_t> outgoing_targets(std::uint32_t u) const override {
        return {targets.data() + offsets[u], targets.data() + offsets[u + 1]};
    }
    std::span<const double> outgoing_weights(std::uint32_t u) const override {
        return {weights.data() + offsets[u], weights.data() + offsets[u + 1]};
    }
    std::uint32_t degree(std::uint32_t u) const override { return offsets[u + 1] - offsets[u]; }
    std::optional<Coord> node_coordinate(std::uint32_t u) const override {
        if (!coords.empty() && u < coords.size()) return coords[u];
        return std::nullopt;
    }
    bool has_coordinates() const { return !coords.empty(); }

    // A 64-bit hash of the offsets, targets and weights (not the coordinates): two graphs with
    // the same node count but other arcs or weights differ here, so a hierarchy built from one
    // graph can be told apart from another (ch/graph_match.hpp). Computed on first use in
    // O(edges) and kept; the arrays must not change after that. Copies and moves compute their
    // own, since a copy is often made to be edited. Never 0. Safe to call from several threads.
    std::uint64_t fingerprint() const;

    // The graph with every arc turned round (reversed_graph), built on first use and kept with
    // the graph, so searches towards a target do not rebuild it per call. The same caveats as the
    // fingerprint: the arrays must not change after the first call; copies and moves build their
    // own. Safe to call from several threads; the reference lives as long as this graph.
    const ArrayGraph& reversed() const;

    // Nodes plus arcs of the weakly connected part of the graph that holds v: all that any search
    // from or towards v can reach, and so what a search spanning everything it reaches costs at
    // most. Worked out for every node on first use and kept, with the caveats of reversed().
    std::uint64_t component_size(std::uint32_t v) const;

private:
    struct FingerprintCache {
        mutable std::atomic<std::uint64_t> value{0};  // 0: not computed yet
        FingerprintCache() = default;
        FingerprintCache(const FingerprintCache&) noexcept {}
        FingerprintCache& operator=(const FingerprintCache&) noexcept {
            value.store(0, std::memory_order_relaxed);
            return *this;
        }
    };
    FingerprintCache fingerprint_;

    // Something worked out from the arrays on first use and kept with the graph. Safe to reach
    // from several threads: one makes it, the others wait for it. A copy starts without it.
    template <class T>
    struct Kept {
        mutable std::mutex mutex;
        mutable std::atomic<const T*> ready{nullptr};
        mutable std::unique_ptr<const T> value;
        Kept() = default;
        Kept(const Kept&) noexcept {}
        Kept& operator=(const Kept&) noexcept {
            ready.store(nullptr, std::memory_order_relaxed);
            value.reset();
            return *this;
        }
        template <class Make>
        const T& get(Make&& make) const {
            if (const T* v = ready.load(std::memory_order_acquire)) return *v;
            const std::lock_guard<std::mutex> lock(mutex);
            if (!value) value = std::make_unique<const T>(make());
            ready.store(value.get(), std::memory_order_release);
            return *value;
        }
    };
    Kept<ArrayGraph> reversed_;

    struct Components {
        std::vector<std::uint32_t> of_node;  // dense component id of each node
        std::vector<std::uint64_t> size;     // nodes plus arcs, by component id
    };
    Kept<Components> components_;
};

// Checks every CSR invariant of arrays that come from outside (callers, files). Returns an empty
// string when they hold, otherwise a description of the first broken one.
std::string check_csr(const std::vector<std::uint32_t>& offsets, std::size_t target_count,
                      const std::uint32_t* targets, std::size_t weight_count, std::size_t coord_count);

// Source node of every edge, in CSR edge order.
std::vector<std::uint32_t> edge_sources(const ArrayGraph& g);

// The graph with every arc turned round: node v lists its in-arcs (tail as target) by ascending
// tail, the arcs of one tail in CSR order (the order the stable edge-list constructor gives).
// No coordinates.
ArrayGraph reversed_graph(const ArrayGraph& graph);

}  // namespace tarvik
