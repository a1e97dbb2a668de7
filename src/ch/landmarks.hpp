#pragma once
// Landmark distance tables and the ALT lower bound |d(L, u) - d(L, v)|, |d(u, L) - d(v, L)|.
#include <cstdint>
#include <vector>

#include "core/graph.hpp"

namespace tarvik {

struct LandmarkData {
    std::uint32_t num_landmarks = 0;
    std::vector<std::vector<double>> dist_from_landmark;  // per landmark, per node
    std::vector<std::vector<double>> dist_to_landmark;

    // Largest triangle-inequality bound over the landmarks whose entries for u and v are both
    // finite; 0 without landmarks. Throws std::out_of_range for ids at or beyond the node count.
    double lower_bound(std::uint32_t u, std::uint32_t v) const;
};

// Picks up to `num_landmarks` landmarks: the first uniformly at random from `seed`, each further
// one the node farthest from its nearest landmark. Throws std::invalid_argument
// "precompute_landmarks: negative edge weight" when a search meets a negative arc.
LandmarkData precompute_landmarks(const ArrayGraph& graph, std::uint32_t num_landmarks, std::uint64_t seed);

// Distances from `source` to every node (+infinity where unreachable).
std::vector<double> landmark_dijkstra(const ArrayGraph& graph, std::uint32_t source);

}  // namespace tarvik
