#pragma once
// Spectral measures of a graph's unweighted, undirected shape: weights, directions and parallel
// arcs never change them. Graphs of at most 64 nodes are solved exactly; larger ones iteratively.
#include <cstdint>

#include "core/graph.hpp"

namespace tarvik {

struct KirchhoffConfig {
    std::uint32_t num_probes = 30;  // random probes of the trace estimate (graphs above 64 nodes)
    std::uint64_t seed = 42;
};

// n times the sum of the reciprocal non-zero Laplacian eigenvalues (the total effective resistance
// over all node pairs).
double kirchhoff_index(const ArrayGraph& graph, KirchhoffConfig config = {});

// log(trace(exp(A)) / n) for the adjacency matrix A, by stochastic Lanczos quadrature above 64 nodes.
// Runs min(n, lanczos_steps) steps per probe; std::invalid_argument when that exceeds 1024.
double natural_connectivity(const ArrayGraph& graph, std::uint32_t num_probes, std::uint32_t lanczos_steps,
                            std::uint64_t seed);

}  // namespace tarvik
