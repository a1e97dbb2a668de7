#pragma once
// Sparse matrices of a graph's unweighted, undirected shape. Pulls in Eigen: include it only from
// the metrics sources (and tests), never from a header that bindings or other subsystems include.
#include <Eigen/SparseCore>

#include "core/graph.hpp"

namespace tarvik {

using SparseMatrix = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;

// Symmetric 0/1 adjacency: (u, v) = 1 when an arc joins u and v in either direction, (u, u) = 1 for a
// self-loop. Weights, directions and parallel arcs do not show.
SparseMatrix build_adjacency(const ArrayGraph& graph);

// L = D - A with D the column sums of A, so a self-loop cancels. Every diagonal entry is stored,
// an explicit 0.0 for a node without other neighbours.
SparseMatrix build_laplacian(const ArrayGraph& graph);

}  // namespace tarvik
