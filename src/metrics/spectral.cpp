#include "metrics/spectral.hpp"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/random.hpp"
#include "metrics/graph_matrices.hpp"
#include "metrics/sparse_factor.hpp"

namespace tarvik {

namespace {

// Largest Lanczos run of the quadrature (its tridiagonal matrix is decomposed densely).
constexpr std::uint32_t MAX_LANCZOS_STEPS = 1024;

}  // namespace

double kirchhoff_index(const ArrayGraph& graph, KirchhoffConfig config) {
    const std::uint32_t n = graph.node_count();
    if (n < 2) return 0.0;
    const SparseMatrix laplacian = build_laplacian(graph);
    const double nd = static_cast<double>(n);

    if (n <= DENSE_LIMIT) {
        const Eigen::VectorXd lambda = dense_eigenvalues(laplacian);
        double sum = 0.0;
        // The first eigenvalue is the zero of the ones vector; further zeros (more components) are
        // skipped by the threshold.
        for (Eigen::Index i = 1; i < lambda.size(); ++i)
            if (lambda[i] > 1e-10) sum += 1.0 / lambda[i];
        return nd * sum;
    }

    // The 1/n diagonal shift makes the matrix positive definite. Centred Rademacher probes have no
    // component along the ones vector, and on its complement the inverse has the eigenvalues
    // 1 / (lambda + 1/n), close to the 1 / lambda whose sum is wanted.
    SparseMatrix shifted = laplacian;
    for (int i = 0; i < shifted.outerSize(); ++i) shifted.coeffRef(i, i) += 1.0 / nd;
    // A factor past what the index can hold is memory the process cannot have.
    Ldlt ldlt;
    ldlt.order(shifted);
    if (!ldlt.factor_within(MAX_FACTOR_ENTRIES)) throw std::bad_alloc();
    ldlt.analyze();
    ldlt.factorize(shifted);
    if (ldlt.info() != Eigen::Success) return 0.0;

    rng::Engine rng(config.seed);
    Eigen::VectorXd z(n);
    double acc = 0.0;
    for (std::uint32_t probe = 0; probe < config.num_probes; ++probe) {
        for (std::uint32_t j = 0; j < n; ++j) z[j] = rng::rademacher(rng);
        z.array() -= z.sum() / nd;
        const Eigen::VectorXd x = ldlt.solve(z);
        acc += x.dot(z);
    }
    return acc / static_cast<double>(config.num_probes) * nd;
}

double natural_connectivity(const ArrayGraph& graph, std::uint32_t num_probes, std::uint32_t lanczos_steps,
                            std::uint64_t seed) {
    const std::uint32_t n = graph.node_count();
    if (n < 2) return 0.0;
    const SparseMatrix a = build_adjacency(graph);
    const double nd = static_cast<double>(n);

    if (n <= DENSE_LIMIT) {
        const Eigen::VectorXd lambda = dense_eigenvalues(a);
        double sum = 0.0;
        for (Eigen::Index i = 0; i < lambda.size(); ++i) sum += std::exp(lambda[i]);
        return std::log(sum / nd);
    }

    // Stochastic Lanczos quadrature: for a unit probe v, v^T exp(A) v is the Gauss quadrature
    // sum tau_i^2 exp(theta_i) over the Ritz pairs of the Lanczos tridiagonal matrix, and the mean
    // over random probes times n estimates the trace.
    const std::uint32_t k = std::min(n, lanczos_steps);
    // The tridiagonal matrix is decomposed densely (k x k), so the step count is bounded instead of
    // letting a large request allocate and decompose gigabytes.
    if (k > MAX_LANCZOS_STEPS)
        throw std::invalid_argument("natural_connectivity: lanczos_steps above " +
                                    std::to_string(MAX_LANCZOS_STEPS) + " on a graph of more nodes");
    rng::Engine rng(seed);
    rng::NormalPolar normal;
    Eigen::VectorXd v(n), previous(n), w(n);
    std::vector<double> alpha, beta;  // beta[j] couples steps j and j + 1
    double acc = 0.0;
    for (std::uint32_t probe = 0; probe < num_probes; ++probe) {
        for (std::uint32_t j = 0; j < n; ++j) v[j] = normal(rng);
        const double norm = v.norm();
        if (norm > 0.0) v /= norm;
        previous.setZero();
        alpha.clear();
        beta.clear();
        for (std::uint32_t j = 0; j < k; ++j) {
            w.noalias() = a * v;
            if (j > 0) w -= beta[j - 1] * previous;
            double aj = v.dot(w);
            w -= aj * v;
            const double c = v.dot(w);  // local re-orthogonalisation against v only
            w -= c * v;
            aj += c;
            alpha.push_back(aj);
            const double b = w.norm();
            if (b < 1e-14) break;
            beta.push_back(b);
            previous.swap(v);
            v = w / b;
        }
        const auto m = static_cast<Eigen::Index>(alpha.size());
        if (m == 0) continue;
        Eigen::MatrixXd t = Eigen::MatrixXd::Zero(m, m);
        for (Eigen::Index i = 0; i < m; ++i) {
            t(i, i) = alpha[static_cast<std::size_t>(i)];
            if (i + 1 < m) t(i, i + 1) = t(i + 1, i) = beta[static_cast<std::size_t>(i)];
        }
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(t);
        const Eigen::VectorXd& theta = solver.eigenvalues();
        const Eigen::MatrixXd& vectors = solver.eigenvectors();
        for (Eigen::Index i = 0; i < m; ++i) {
            const double tau = vectors(0, i);
            acc += tau * tau * std::exp(theta[i]);
        }
    }
    return std::log(((nd / static_cast<double>(num_probes)) * acc) / nd);
}

}  // namespace tarvik
