/*
 * Builds the compressed sparse row arrays of a graph from a list of arcs. Both public functions
 * wrap their input in a callable that replays the arcs, and assemble runs it twice, first to check
 * and count, then to place. Each replay must give the same arcs in the same order, exactly
 * arc_count of them.
 */
#include "loaders/network_load.hpp"

#include <limits>
#include <stdexcept>

namespace tarvik {

namespace {

// Stable counting sort on the from node. `for_each_arc(visit)` calls visit(from, to, weight,
// capacity) for every arc in order; it runs twice (count, then place).
template <class ForEachArc>
NetworkLoadResult assemble(std::uint32_t n, std::size_t arc_count, ForEachArc for_each_arc, std::vector<Coord> coords,
                           bool keep_capacity) {
    // Offsets and slots are 32-bit, so a larger count would wrap.
    if (arc_count > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("network has more edges than a graph can hold");
    std::vector<std::uint32_t> offsets(static_cast<std::size_t>(n) + 1, 0);
    // Every loader checks its ends; a slip here would write outside the arrays, so it is checked once more.
    for_each_arc([&](std::uint32_t from, std::uint32_t to, double, double) {
        if (from >= n || to >= n) throw std::logic_error("network arc end beyond the node count");
        // Counting one place up lets the running sum leave the first slot of u in offsets[u]:
        // counts 2, 0, 1 become offsets 0, 2, 2, 3.
        ++offsets[from + 1];
    });
    for (std::size_t u = 0; u < n; ++u) offsets[u + 1] += offsets[u];

    // Next free slot per node. It is a copy because placing advances it, while offsets must reach
    // the graph unchanged.
    std::vector<std::uint32_t> next(offsets.begin(), offsets.end() - 1);
    std::vector<std::uint32_t> targets(arc_count);
    std::vector<double> weights(arc_count);
    std::vector<double> capacity(keep_capacity ? arc_count : 0);
    for_each_arc([&](std::uint32_t from, std::uint32_t to, double weight, double cap) {
        const std::uint32_t slot = next[from]++;
        targets[slot] = to;
        weights[slot] = weight;
        if (keep_capacity) capacity[slot] = cap;
    });
    NetworkLoadResult r;
    r.graph = std::make_unique<ArrayGraph>(std::move(offsets), std::move(targets), std::move(weights),
                                           std::move(coords));
    r.capacity = std::move(capacity);
    return r;
}

}  // namespace

NetworkLoadResult assemble_network(std::uint32_t n, const std::vector<LoadedArc>& arcs, std::vector<Coord> coords,
                                   bool keep_capacity) {
    auto each = [&](auto&& visit) {
        for (const LoadedArc& a : arcs) visit(a.from, a.to, a.weight, a.capacity);
    };
    return assemble(n, arcs.size(), each, std::move(coords), keep_capacity);
}

NetworkLoadResult assemble_unit_two_way(std::uint32_t n, const std::vector<NodePair>& pairs,
                                        std::vector<Coord> coords) {
    // Two visits per pair, which the arc count of 2 * pairs.size() below has to match.
    auto each = [&](auto&& visit) {
        for (const auto& [a, b] : pairs) {
            visit(a, b, 1.0, 0.0);
            visit(b, a, 1.0, 0.0);
        }
    };
    return assemble(n, 2 * pairs.size(), each, std::move(coords), false);
}

}  // namespace tarvik
