/*
 * Builds distance tables between a few chosen nodes and the whole graph, then answers queries from
 * the tables alone, without searching again. precompute_landmarks runs landmark_dijkstra twice per
 * landmark, on the graph and on a copy with its arcs turned round, and stores both results under
 * the same index. Each new landmark is chosen from the distances of those before it, so the rounds
 * run in order and only the two searches inside a later round may run in parallel. lower_bound
 * then reads both tables.
 */
#include "ch/landmarks.hpp"

#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <queue>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/random.hpp"
#include "core/team_size.hpp"

namespace tarvik {

namespace {
// Comparing with <= against this is false for infinity and for NaN, so one test filters out both.
constexpr double MAX_FINITE = std::numeric_limits<double>::max();
}  // namespace

double LandmarkData::lower_bound(std::uint32_t u, std::uint32_t v) const {
    // Must come first: without landmarks the table is empty and front() below would be undefined.
    if (num_landmarks == 0) return 0.0;
    const std::size_t n = dist_from_landmark.front().size();
    if (u >= n || v >= n)
        throw std::out_of_range("LandmarkData.lower_bound: node id " + std::to_string(u >= n ? u : v) +
                                " out of range (graph has " + std::to_string(n) + " nodes)");
    double best = 0.0;
    for (std::uint32_t i = 0; i < num_landmarks; ++i) {
        const double fu = dist_from_landmark[i][u], fv = dist_from_landmark[i][v];
        // Both entries must be finite, since infinity minus infinity is NaN. With from-distances 3
        // and 8 and to-distances 10 and 4, best becomes 5 here and 6 below.
        if (fu <= MAX_FINITE && fv <= MAX_FINITE) best = std::max(best, std::abs(fu - fv));
        const double tu = dist_to_landmark[i][u], tv = dist_to_landmark[i][v];
        if (tu <= MAX_FINITE && tv <= MAX_FINITE) best = std::max(best, std::abs(tu - tv));
    }
    return best;
}

std::vector<double> landmark_dijkstra(const ArrayGraph& graph, std::uint32_t source) {
    std::vector<double> dist(graph.node_count(), INF_DISTANCE);
    using Item = std::pair<double, std::uint32_t>;  // ordered by distance, then node id
    std::priority_queue<Item, std::vector<Item>, std::greater<Item>> heap;
    dist[source] = 0.0;
    heap.push({0.0, source});
    while (!heap.empty()) {
        const auto [d, x] = heap.top();
        heap.pop();
        // The heap has no decrease-key, so an improved node is pushed again and its older, longer
        // entries are dropped here.
        if (d > dist[x]) continue;
        const auto targets = graph.outgoing_targets(x);
        const auto weights = graph.outgoing_weights(x);
        for (std::size_t i = 0; i < targets.size(); ++i) {
            // A negative cycle would keep improving forever.
            if (weights[i] < 0.0) throw std::invalid_argument("precompute_landmarks: negative edge weight");
            const double nd = d + weights[i];
            // The strict comparison fails for a NaN sum, so NaN arcs are never relaxed, and equal
            // distances are not pushed again.
            if (dist[targets[i]] > nd) {
                dist[targets[i]] = nd;
                heap.push({nd, targets[i]});
            }
        }
    }
    return dist;
}

LandmarkData precompute_landmarks(const ArrayGraph& graph, std::uint32_t num_landmarks, std::uint64_t seed) {
    LandmarkData r;
    const std::uint32_t n = graph.node_count();
    if (n == 0 || num_landmarks == 0) return r;

    std::vector<Edge> reversed_edges;
    reversed_edges.reserve(graph.edge_count());
    for (std::uint32_t u = 0; u < n; ++u) {
        const auto targets = graph.outgoing_targets(u);
        const auto weights = graph.outgoing_weights(u);
        for (std::size_t i = 0; i < targets.size(); ++i) reversed_edges.push_back(Edge{targets[i], u, weights[i], 0.0, {}});
    }
    // A search from L on the reversed arcs gives every node's distance to L in the original graph.
    const ArrayGraph reversed(n, std::move(reversed_edges));

    rng::Engine gen(seed);
    const auto first = static_cast<std::uint32_t>(rng::uniform_below(gen, n));
    std::vector<double> forward = landmark_dijkstra(graph, first);
    // The copy has to be taken before forward is moved into the table.
    std::vector<double> nearest = forward;
    r.dist_from_landmark.push_back(std::move(forward));
    r.dist_to_landmark.push_back(landmark_dijkstra(reversed, first));

    const std::uint32_t wanted = std::min(num_landmarks, n);
    while (r.dist_from_landmark.size() < wanted) {
        // Nodes no landmark reaches stay infinite and are passed over; ties go to the lowest id.
        // With nearest 0, 4, infinity, 7, node 3 is picked. If farthest stays 0, no candidate is
        // left and the loop ends with fewer landmarks than requested.
        double farthest = 0.0;
        std::uint32_t candidate = INVALID_NODE;
        for (std::uint32_t v = 0; v < n; ++v)
            if (nearest[v] <= MAX_FINITE && nearest[v] > farthest) {
                farthest = nearest[v];
                candidate = v;
            }
        if (farthest == 0.0) break;

        std::vector<double> from, to;
        // An exception may not leave an OpenMP section, so each section stores its own and it is
        // rethrown after the region.
        std::exception_ptr errors[2];
#pragma omp parallel sections num_threads(max_team_threads()) if (n > 1000)
        {
#pragma omp section
            {
                try {
                    from = landmark_dijkstra(graph, candidate);
                } catch (...) {
                    errors[0] = std::current_exception();
                }
            }
#pragma omp section
            {
                try {
                    to = landmark_dijkstra(reversed, candidate);
                } catch (...) {
                    errors[1] = std::current_exception();
                }
            }
        }
        for (const auto& e : errors)
            if (e) std::rethrow_exception(e);
        // The new landmark's own entry drops to 0 here, so it cannot be picked twice.
        for (std::uint32_t v = 0; v < n; ++v)
            if (from[v] < nearest[v]) nearest[v] = from[v];
        r.dist_from_landmark.push_back(std::move(from));
        r.dist_to_landmark.push_back(std::move(to));
    }
    r.num_landmarks = static_cast<std::uint32_t>(r.dist_from_landmark.size());
    return r;
}

}  // namespace tarvik
