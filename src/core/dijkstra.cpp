/*
 * Runs Dijkstra searches over a graph, one-to-all or one-to-one, and turns a finished predecessor
 * array into a node path. The public searches check the source and fill the distances with
 * INF_DISTANCE. They then go through with_arcs, which picks how arcs are read, into one shared
 * loop, `run`. That loop relies on this preparation and does not repeat it.
 */
#include "core/dijkstra.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "core/c_numbers.hpp"

namespace tarvik {

namespace {

void check_source(const char* fn, std::uint32_t source, std::uint32_t n) {
    // Must come before `run`, which writes dist[source] unchecked. An empty graph (n = 0) rejects
    // every source.
    if (source >= n)
        throw std::invalid_argument(std::string(fn) + ": source " + std::to_string(source) +
                                    " out of range (graph has " + std::to_string(n) + " nodes)");
}

[[noreturn]] void throw_negative(const char* fn, std::uint32_t u, std::uint32_t v, double w) {
    throw std::invalid_argument(std::string(fn) + ": negative edge weight " + format_fixed6(w) + " on arc " +
                                std::to_string(u) + " -> " + std::to_string(v) +
                                " (shortest paths need non-negative weights)");
}

// Arc access for the search loop. ArrayGraph is final, so reading its arrays directly lets the
// compiler inline the whole relaxation; other implementations go through the interface.
struct ArrayArcs {
    const std::uint32_t* offsets;
    const std::uint32_t* targets;
    const double* weights;
    template <class F>
    void for_each(std::uint32_t u, F&& f) const {
        // Offsets hold one entry more than there are nodes, so u + 1 is valid for the last node
        // too. With offsets {0, 2, 5}, node 1 owns arcs 2, 3 and 4.
        const std::uint32_t end = offsets[u + 1];
        for (std::uint32_t i = offsets[u]; i < end; ++i) f(targets[i], weights[i]);
    }
};

struct InterfaceArcs {
    const TarvikGraph& g;
    template <class F>
    void for_each(std::uint32_t u, F&& f) const {
        const auto ts = g.outgoing_targets(u);
        const auto ws = g.outgoing_weights(u);
        for (std::size_t i = 0; i < ts.size(); ++i) f(ts[i], ws[i]);
    }
};

template <class Fn>
decltype(auto) with_arcs(const TarvikGraph& graph, Fn&& fn) {
    // Both branches must give the same return type for each callable; the searches' generic
    // lambdas return double for either arc reader.
    if (const auto* ag = dynamic_cast<const ArrayGraph*>(&graph))
        return fn(ArrayArcs{ag->offsets.data(), ag->targets.data(), ag->weights.data()});
    return fn(InterfaceArcs{graph});
}

// Settles nodes in distance order. The one-to-one form (no predecessors) returns the distance of
// `stop` as soon as it is popped, tested before the stale test: its first pop carries the final
// distance.
template <class Arcs, bool kTrackPred>
double run(const Arcs& arcs, std::uint32_t source, std::uint32_t stop, double* dist, std::uint32_t* pred,
           std::size_t n, const char* fn, FourHeap& heap) {
    // A search that threw leaves entries in a caller's heap, and they must not leak into this one.
    heap.clear();
    // A starting size, not a limit: a node is pushed again on each improvement, so the heap can
    // outgrow n.
    heap.reserve(n);
    dist[source] = 0.0;
    heap.push(source, 0.0);
    while (!heap.empty()) {
        const auto [u, d] = heap.pop();
        if constexpr (!kTrackPred)
            if (u == stop) return d;
        // If a node was pushed at 7 and later at 5, the copy at 5 is expanded first and the one at
        // 7 is dropped here, since 7 > 5.
        if (d > dist[u]) continue;
        arcs.for_each(u, [&](std::uint32_t v, double w) {
            // Only arcs leaving expanded nodes are tested, so a negative arc in an unreached part
            // goes unreported. A NaN weight passes this test but fails the comparison below, so
            // that arc is ignored.
            if (w < 0.0) throw_negative(fn, u, v, w);
            const double nd = d + w;
            // Being strict also ends the search on zero-weight cycles, as an equal distance is not
            // pushed again.
            if (dist[v] > nd) {
                dist[v] = nd;
                if constexpr (kTrackPred) pred[v] = u;
                heap.push(v, nd);
            }
        });
    }
    return INF_DISTANCE;
}

}  // namespace

DijkstraResult dijkstra(const TarvikGraph& graph, std::uint32_t source) {
    DijkstraResult r;
    FourHeap heap;
    dijkstra_into(graph, source, r, heap);
    return r;
}

void dijkstra_into(const TarvikGraph& graph, std::uint32_t source, DijkstraResult& result, FourHeap& heap) {
    const std::uint32_t n = graph.node_count();
    // Checked before the assigns, so a bad source leaves `result` as it was; a negative arc met
    // later leaves it partly filled.
    check_source("dijkstra", source, n);
    result.distances.assign(n, INF_DISTANCE);
    result.predecessors.assign(n, INVALID_NODE);
    with_arcs(graph, [&](const auto& arcs) {
        return run<std::decay_t<decltype(arcs)>, true>(arcs, source, INVALID_NODE, result.distances.data(),
                                                       result.predecessors.data(), n, "dijkstra", heap);
    });
}

double dijkstra_pair(const TarvikGraph& graph, std::uint32_t source, std::uint32_t target) {
    const std::uint32_t n = graph.node_count();
    check_source("dijkstra_pair", source, n);
    std::vector<double> dist(n, INF_DISTANCE);
    FourHeap heap;
    // A target outside the graph is never popped: the search runs out and reports unreachable.
    return with_arcs(graph, [&](const auto& arcs) {
        return run<std::decay_t<decltype(arcs)>, false>(arcs, source, target, dist.data(), nullptr, n,
                                                        "dijkstra_pair", heap);
    });
}

std::vector<std::uint32_t> reconstruct_path(const DijkstraResult& result, std::uint32_t /*source*/,
                                            std::uint32_t target) {
    const std::size_t n = std::min(result.distances.size(), result.predecessors.size());
    if (target >= n)
        throw std::invalid_argument("reconstruct_path: target " + std::to_string(target) +
                                    " out of range (result has " + std::to_string(n) + " nodes)");
    std::vector<std::uint32_t> path;
    // Without this return an unreachable target, whose predecessor is INVALID_NODE, would yield a
    // path of just itself.
    if (result.distances[target] == INF_DISTANCE) return path;
    // A tree path has at most n nodes; walking further means the predecessors hold a cycle.
    for (std::uint32_t v = target; v != INVALID_NODE; v = result.predecessors[v]) {
        // Guards the read of predecessors[v] in the loop's step.
        if (v >= n)
            throw std::invalid_argument("reconstruct_path: predecessor " + std::to_string(v) +
                                        " out of range (result has " + std::to_string(n) + " nodes)");
        // With n nodes already stored, one more must be a repeat. For n = 3 and predecessors 2 ->
        // 1 -> 2, the walk stores 2, 1, 2 and throws on the fourth node.
        if (path.size() == n) throw std::invalid_argument("reconstruct_path: predecessors form a cycle");
        path.push_back(v);
    }
    std::reverse(path.begin(), path.end());
    return path;
}

}  // namespace tarvik
