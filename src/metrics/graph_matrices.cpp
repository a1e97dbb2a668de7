/*
 * Turns a graph into Eigen matrices in two stages: arcs become a symmetric 0/1 adjacency, whose
 * column sums then form the diagonal from which it is subtracted to give the Laplacian.
 */
#include "metrics/graph_matrices.hpp"

#include <vector>

namespace tarvik {

SparseMatrix build_adjacency(const ArrayGraph& graph) {
    const auto n = static_cast<int>(graph.node_count());
    std::vector<Eigen::Triplet<double, int>> triplets;
    triplets.reserve(2 * static_cast<std::size_t>(graph.edge_count()));
    for (std::uint32_t u = 0; u < graph.node_count(); ++u)
        for (std::uint32_t v : graph.outgoing_targets(u)) {
            triplets.emplace_back(static_cast<int>(u), static_cast<int>(v), 1.0);
            triplets.emplace_back(static_cast<int>(v), static_cast<int>(u), 1.0);
        }
    SparseMatrix a(n, n);
    // Duplicates (two-way arcs, parallel arcs, the mirrored pair of a self-loop) are summed here and
    // clamped back to 1 below.
    a.setFromTriplets(triplets.begin(), triplets.end());
    // The loop below reads the values as one flat array of nonZeros() entries, which holds only in
    // compressed storage.
    a.makeCompressed();
    double* values = a.valuePtr();
    for (Eigen::Index k = 0; k < a.nonZeros(); ++k)
        if (values[k] > 1.0) values[k] = 1.0;
    return a;
}

SparseMatrix build_laplacian(const ArrayGraph& graph) {
    const SparseMatrix a = build_adjacency(graph);
    const int n = static_cast<int>(a.rows());
    std::vector<Eigen::Triplet<double, int>> diagonal;
    diagonal.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        double degree = 0.0;
        for (SparseMatrix::InnerIterator it(a, i); it; ++it) degree += it.value();
        // Added even when the degree is 0, so an isolated node keeps a stored diagonal entry.
        diagonal.emplace_back(i, i, degree);
    }
    SparseMatrix d(n, n);
    d.setFromTriplets(diagonal.begin(), diagonal.end());
    // A node with a self-loop and one neighbour has column sum 2 and diagonal 2 - 1 = 1.
    SparseMatrix l = d - a;
    l.makeCompressed();
    return l;
}

}  // namespace tarvik
