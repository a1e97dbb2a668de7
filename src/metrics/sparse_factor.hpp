#pragma once
// The exact factor shared by the spectral measures, and the dense decomposition of small graphs.
// Pulls in Eigen: include it only from the metrics sources.
#include <Eigen/Dense>
#include <Eigen/OrderingMethods>
#include <Eigen/SparseCholesky>

#include <cstdint>
#include <limits>
#include <vector>

#include "metrics/graph_matrices.hpp"

namespace tarvik {

// Graphs up to this size are decomposed densely; above it the iterative paths take over.
inline constexpr std::uint32_t DENSE_LIMIT = 64;

// Most entries a factor can have: the library indexes them in the matrix's 32-bit storage index.
inline constexpr std::int64_t MAX_FACTOR_ENTRIES = std::numeric_limits<SparseMatrix::StorageIndex>::max();

// Eigen's sparse LDLT, whose factor is counted before any of it is allocated. The library's own
// symbolic analysis sums the column counts in the 32-bit index, which wraps past 2^31 - 1 entries
// (the numeric factorisation then writes through storage never allocated), and reserves the whole
// factor, 12 bytes an entry, just to size it. Here the fill-reducing ordering is made first and the
// factor counted in 64 bits by the same elimination-tree walk, stopping once past a limit; the
// library's analysis runs only on a factor that is to be filled, and its factorisation of the
// ordered matrix is the one `compute` makes.
class Ldlt : public Eigen::SimplicialLDLT<SparseMatrix, Eigen::Lower, Eigen::AMDOrdering<int>> {
public:
    using Ordering = Eigen::PermutationMatrix<Eigen::Dynamic, Eigen::Dynamic, int>;
    using OrderedMatrix = CholMatrixType;

    // The ordering of `a`: the permuted upper triangle the count and the analysis read.
    void order(const SparseMatrix& a) {
        ConstCholMatrixPtr ordered = nullptr;
        ordering(a, ordered, ordered_);
        if (ordered != &ordered_) ordered_ = *ordered;
    }

    // The ordering of `a`, made in its own order, for the matrix Q a Q^-1 the factor will be of.
    // The minimum-degree ordering breaks ties by position: made on the rows in their order of
    // length it doubled a barbell's factor (two cliques of 1,000 nodes and a path).
    void order(const SparseMatrix& a, const Ordering& q) {
        Ordering inverse;
        {
            CholMatrixType lower;
            lower = a.selfadjointView<Eigen::Lower>();
            Eigen::AMDOrdering<int> amd;
            amd(lower, inverse);
        }
        const Ordering p = inverse.inverse();
        ordered_.resize(a.rows(), a.cols());
        ordered_.selfadjointView<Eigen::Upper>() = a.selfadjointView<Eigen::Lower>().twistedBy(p);
        // P a P^-1 = (P Q^-1) (Q a Q^-1) (P Q^-1)^-1
        m_P = p * q.inverse();
        m_Pinv = m_P.inverse();
    }

    // The ordering another factor made, for a matrix of the same pattern.
    void order_as(const Ldlt& other) {
        ordered_ = other.ordered_;
        m_P = other.m_P;
        m_Pinv = other.m_Pinv;
    }

    // The factor of the ordered matrix counted up to `limit` entries: a walk of at most
    // min(limit, entries) + 1 steps past the matrix's own entries, whatever the factor's size.
    // Where it fits, `flops` is the factorisation's multiply-adds, the sum of its squared column counts.
    struct Count {
        bool within = false;
        std::int64_t entries = 0;  // below the diagonal; the diagonal adds one a column
        double flops = 0.0;
    };
    Count count_factor(std::int64_t limit) const {
        const Eigen::Index n = ordered_.cols();
        std::vector<int> parent(static_cast<std::size_t>(n)), tag(static_cast<std::size_t>(n));
        std::vector<std::int64_t> column(static_cast<std::size_t>(n), 1);
        Count count;
        for (int k = 0; k < n; ++k) {
            // Row k of the factor: every node reached in the elimination tree from the entries above
            // the diagonal of column k, each once.
            parent[k] = -1;
            tag[k] = k;
            for (CholMatrixType::InnerIterator it(ordered_, k); it; ++it)
                for (int i = static_cast<int>(it.index()); i < k && tag[i] != k; i = parent[i]) {
                    if (parent[i] == -1) parent[i] = k;
                    tag[i] = k;
                    ++column[static_cast<std::size_t>(i)];
                    if (++count.entries > limit) return count;
                }
        }
        count.within = true;
        for (const std::int64_t c : column) count.flops += static_cast<double>(c) * static_cast<double>(c);
        return count;
    }
    bool factor_within(std::int64_t limit) const { return count_factor(limit).within; }

    // The library's symbolic analysis of the ordered matrix, which reserves the factor: only for a
    // factor that factor_within(MAX_FACTOR_ENTRIES) found the index can hold.
    void analyze() { analyzePattern_preordered(ordered_, true); }

    // The upper triangle of P a P^T for a matrix `a` of the pattern ordered, which
    // factorize_ordered takes as it is, without permuting it again.
    OrderedMatrix ordered_like(const SparseMatrix& a) const {
        CholMatrixType b(a.rows(), a.cols());
        b.selfadjointView<Eigen::Upper>() = a.selfadjointView<Eigen::Lower>().twistedBy(m_P);
        return b;
    }

    // The factor of b + shift I, for b from ordered_like, after analyze(): the symbolic analysis
    // serves every shift.
    void factorize_ordered(const OrderedMatrix& b, double shift) {
        setShift(shift);
        factorize_preordered<true>(b);
    }

    // P of the ordering: P A P^T is the ordered matrix, A the matrix the factor is of (Q a Q^-1 after
    // order(a, q)).
    const Ordering& ordering_permutation() const { return m_P; }

    // Gives the factor's entries back, keeping its ordering: nothing may be solved with it until
    // analyze() and a factorisation have made it again.
    void let_go() {
        // Swapped with empty ones: assigning an empty matrix keeps the storage.
        CholMatrixType().swap(m_matrix);
        VectorType().swap(m_diag);
        m_analysisIsOk = m_factorizationIsOk = false;
        m_info = Eigen::InvalidInput;
    }

private:
    CholMatrixType ordered_;
};

inline Eigen::VectorXd dense_eigenvalues(const SparseMatrix& m) {
    const Eigen::MatrixXd dense = Eigen::MatrixXd(m);
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(dense);
    return solver.eigenvalues();
}

}  // namespace tarvik
