"""Graphs whose algebraic connectivity is known to every digit, and the generators of the harder kinds
of graph the Fiedler computation is checked and timed on.

The exact values: the Fiedler vector is constant on the nodes of a clique that have no neighbour outside
it, so lambda_2 is the smallest positive eigenvalue of the Laplacian's quotient over those cells, a small
symmetric matrix. For a barbell or a lollipop the quotient is tridiagonal, and bisection by Sturm counts
in 60-digit decimal arithmetic gives its eigenvalue to every digit; for a ring of cliques the quotient
(three cells a clique) splits by the ring's symmetry into 3 x 3 blocks, whose characteristic
polynomials are bisected in the same arithmetic. A complete binary tree's Fiedler vector is 0 at the
root, opposite on its two subtrees and constant on each level of one, and a broom's (a clique with
equal paths off distinct nodes of it) is either opposite on two of its paths or constant on each of
its cells (the clique's nodes without a path, those with one, each step along the paths): tridiagonal
quotients again. A caterpillar's (a path with a leaf on each node) follows the path's.

Every generator returns (node count, arc arrays src, dst) with one arc per undirected edge.
"""
import decimal

import numpy as np


def barbell(m, p):
    """Two cliques of m nodes joined by a path of p new nodes, from the last node of the first clique to
    the first node of the second: 2 m + p nodes."""
    first = np.arange(m)
    second = np.arange(m + p, 2 * m + p)
    path = np.concatenate([[m - 1], np.arange(m, m + p), [m + p]])
    return _assemble(2 * m + p, [_clique(first), _clique(second), _chain(path)])


def lollipop(m, p):
    """A clique of m nodes and a path of p new nodes off its last node: m + p nodes."""
    path = np.concatenate([[m - 1], np.arange(m, m + p)])
    return _assemble(m + p, [_clique(np.arange(m)), _chain(path)])


def ring_of_cliques(k, m):
    """k cliques of m nodes (m >= 3), the last node of clique i joined to the first of clique i + 1 and
    the last clique's to the first's: k m nodes."""
    parts = [_clique(np.arange(i * m, (i + 1) * m)) for i in range(k)]
    parts.append((np.arange(k) * m + m - 1, (np.arange(k) * m + m) % (k * m)))
    return _assemble(k * m, parts)


def barbell_lambda2(m, p):
    # cells: the first clique's other m - 1 nodes, its last node, the path, the second's first node, its
    # other m - 1 nodes
    diagonal = [1, m] + [2] * p + [m, 1]
    return _tridiagonal_lambda2(diagonal, _quotient_couplings(m, p + 1))


def lollipop_lambda2(m, p):
    diagonal = [1, m] + [2] * (p - 1) + [1]
    return _tridiagonal_lambda2(diagonal, [decimal.Decimal(m - 1).sqrt()] + [decimal.Decimal(1)] * p)


def ring_of_cliques_lambda2(k, m):
    # Cells of clique i: its first node, its m - 2 inner nodes, its last node. The quotient is a ring of
    # 3 x 3 blocks; on the vectors that turn by angle t from one clique to the next it is the Hermitian
    # Q(t) = [[m, -s, -1 - e^(-it)], [-s, 2, -s], [-1 - e^(it), -s, m]] with s^2 = m - 2, whose
    # characteristic polynomial is real. lambda_2 is the smallest of Q(2 pi j / k)'s smallest eigenvalue
    # for j = 1 .. k - 1 and Q(0)'s second (its smallest is 0).
    with decimal.localcontext() as ctx:
        ctx.prec = 60
        D = decimal.Decimal
        s2 = D(m - 2)
        best = None
        for j in range(k):
            c = _cos_turn(j, k)

            def det(x):
                return (m - x) ** 2 * (2 - x) - 2 * s2 * (1 + c) - 2 * (m - x) * s2 - (2 - x) * (2 + 2 * c)

            roots = np.sort(np.roots([-1.0, 2.0 * m + 2.0, -(m * m + 4.0 * m - 2.0 * float(s2) - 2.0 - 2.0 * float(c)),
                                      float(det(D(0)))]).real)
            if j == 0:
                lo, hi = D((roots[0] + roots[1]) / 2), D((roots[1] + roots[2]) / 2)
            else:
                lo, hi = D(0), D((roots[0] + roots[1]) / 2)
            sign_lo = det(lo) > 0
            while hi - lo > hi * D("1e-30"):
                mid = (lo + hi) / 2
                if (det(mid) > 0) == sign_lo:
                    lo = mid
                else:
                    hi = mid
            value = (lo + hi) / 2
            best = value if best is None else min(best, value)
        return float(best)


def _cos_turn(j, k):
    """cos(2 pi j / k) in the current decimal context, by its Taylor series."""
    pi = decimal.Decimal("3.14159265358979323846264338327950288419716939937510582097494459")
    x = 2 * pi * j / k
    x -= 2 * pi * int(x / (2 * pi))
    term, total, i = decimal.Decimal(1), decimal.Decimal(1), 0
    while abs(term) > decimal.Decimal("1e-70"):
        i += 2
        term *= -x * x / (i * (i - 1))
        total += term
    return total


def _quotient_couplings(m, links):
    root = decimal.Decimal(m - 1).sqrt()
    return [root] + [decimal.Decimal(1)] * links + [root]


def complete_binary_tree(depth):
    """The complete binary tree of depth `depth` (node i's children 2 i + 1 and 2 i + 2): 2^(depth + 1) - 1
    nodes."""
    child = np.arange(1, (1 << (depth + 1)) - 1)
    return len(child) + 1, (child - 1) // 2, child


def complete_binary_tree_lambda2(depth):
    # One subtree's levels 1 .. depth, each node with two children but the leaves: the quotient is
    # tridiagonal with 3 on the diagonal (1 at the leaves) and couplings sqrt(2), its smallest eigenvalue.
    return _tridiagonal_eigenvalue([3] * (depth - 1) + [1], [decimal.Decimal(2).sqrt()] * (depth - 1), 1)


def broom(m, k, p):
    """A clique of m nodes and k paths of p new nodes, path i off clique node i (k < m): m + k p nodes."""
    parts = [_clique(np.arange(m))]
    for i in range(k):
        parts.append(_chain(np.concatenate([[i], m + i * p + np.arange(p)])))
    return _assemble(m + k * p, parts)


def broom_lambda2(m, k, p):
    # Opposite on two paths (k >= 2): cells a path's clique node and its steps, the clique node's
    # diagonal m + 1. Constant on each cell: the m - k clique nodes without a path, the k with one, and
    # each step; its smallest eigenvalue is 0.
    one = decimal.Decimal(1)
    steps = [2] * (p - 1) + [1]
    constant = _tridiagonal_eigenvalue([k, m - k + 1] + steps, [decimal.Decimal(k * (m - k)).sqrt()] + [one] * p, 2)
    if k < 2:
        return constant
    return min(constant, _tridiagonal_eigenvalue([m + 1] + steps, [one] * p, 1))


def caterpillar(m):
    """A path of m nodes with a leaf on each: 2 m nodes, the leaf of path node i is m + i."""
    own = np.arange(m)
    return _assemble(2 * m, [_chain(own), (own, own + m)])


def caterpillar_lambda2(m):
    # A leaf's value is its path node's over 1 - lambda, so the path's part is an eigenvector of P_m's
    # Laplacian with eigenvalue mu = lambda (2 - lambda) / (1 - lambda): lambda_2 is the smaller root for
    # P_m's mu = 4 sin^2(pi / (2 m)), written without the cancellation of (2 + mu - sqrt(4 + mu^2)) / 2.
    mu = 4 * np.sin(np.pi / (2 * m)) ** 2
    return float(2 * mu / (2 + mu + np.sqrt(4 + mu * mu)))


def _tridiagonal_lambda2(diagonal, couplings):
    """The second smallest eigenvalue of the symmetric tridiagonal matrix with this diagonal and these
    off-diagonal magnitudes, whose smallest is 0 (a Laplacian quotient)."""
    return _tridiagonal_eigenvalue(diagonal, couplings, 2)


def _tridiagonal_eigenvalue(diagonal, couplings, index):
    """The index-th smallest (from 1) eigenvalue of the symmetric tridiagonal matrix with this diagonal
    and these off-diagonal magnitudes, which has none below 0: bisection on the Sturm count."""
    with decimal.localcontext() as ctx:
        ctx.prec = 60
        a = [decimal.Decimal(x) for x in diagonal]
        b2 = [c * c for c in couplings]

        def below(x):  # eigenvalues below x
            count, d = 0, decimal.Decimal(1)
            for i, ai in enumerate(a):
                d = ai - x - (b2[i - 1] / d if i else 0)
                if d == 0:
                    d = decimal.Decimal("1e-50")
                count += d < 0
            return count

        lo, hi = decimal.Decimal(0), decimal.Decimal(4)
        while below(hi) < index:
            hi *= 2
        while hi - lo > hi * decimal.Decimal("1e-30"):
            mid = (lo + hi) / 2
            if below(mid) >= index:
                hi = mid
            else:
                lo = mid
        return float((lo + hi) / 2)


def random_block(n, seed):
    """A random recursive tree (node v > 0 joined to a uniform earlier node, in a random direction) plus
    2 n random arcs: the tests' random connected graph."""
    rng = np.random.default_rng(seed)
    arcs = []
    for v in range(1, n):
        u = int(rng.integers(0, v))
        arcs.append((u, v) if rng.random() < 0.5 else (v, u))
    for _ in range(2 * n):
        u, v = (int(x) for x in rng.integers(0, n, 2))
        rng.integers(1, 9)  # the tests' arc weight, drawn to keep their graphs
        arcs.append((u, v))
    return np.array(arcs, dtype=np.int64).reshape(-1, 2)


def random_recursive(n, seed):
    arcs = random_block(n, seed)
    return n, arcs[:, 0], arcs[:, 1]


def hub_with_blocks(hub_block, blocks, seed):
    """Node 0 joined to every node of a random block of `hub_block` nodes; each (size, path) of `blocks`
    a random block of `size` nodes hanging off node i + 1 of the first by a path of `path` new nodes."""
    parts = [random_block(hub_block, seed) + 1]
    parts.append(np.stack([np.zeros(hub_block, np.int64), np.arange(1, hub_block + 1)], axis=1))
    base = hub_block + 1
    for i, (size, path) in enumerate(blocks):
        block = base + path
        parts.append(random_block(size, seed + 1 + i) + block)
        chain = np.array([i + 1] + list(range(base, block + 1)))
        parts.append(np.stack([chain[:-1], chain[1:]], axis=1))
        base = block + size
    arcs = np.concatenate(parts)
    return base, arcs[:, 0], arcs[:, 1]


def chung_lu_ends(n, exponent, degree, rng):
    """Chung-Lu: the ends of n * degree / 2 edges, an array of pairs, each end node i (from 1) drawn in
    proportion to i^(-1 / (exponent - 1)): expected degrees of mean about `degree` with a power-law tail
    of that exponent (loops and repeats left to the caller)."""
    weight = np.arange(1, n + 1) ** (-1.0 / (exponent - 1))
    return rng.choice(n, size=(n * degree // 2, 2), p=weight / weight.sum())


def barabasi_albert(n, m, seed):
    """Preferential attachment: each new node joined to m distinct earlier nodes, drawn in proportion to
    their degree (networkx's generator)."""
    import networkx as nx

    edges = np.array(nx.barabasi_albert_graph(n, m, seed=seed).edges(), dtype=np.int64)
    return n, edges[:, 0], edges[:, 1]


def _clique(nodes):
    i, j = np.triu_indices(len(nodes), 1)
    return nodes[i], nodes[j]


def _chain(nodes):
    return nodes[:-1], nodes[1:]


def _assemble(n, parts):
    return n, np.concatenate([p[0] for p in parts]), np.concatenate([p[1] for p in parts])


def scipy_cg_lambda2(laplacian, tolerance=1e-8, ritz_tolerance=None):
    """An independent lambda_2 for a connected graph too large to decompose densely: scipy's eigsh (ARPACK)
    on the pseudo-inverse, applied to the complement of the ones vector by Jacobi-preconditioned
    conjugate gradients on the Laplacian grounded at node 0, read as the Rayleigh quotient of its vector
    summed over the edges. `laplacian` is a scipy sparse matrix. The quotient's error is of the order of
    the vector's squared: a `tolerance` of 1e-8 on the solves and the Ritz pair (unless `ritz_tolerance`
    is given) leaves lambda_2 exact to about 1e-12."""
    import scipy.sparse as sp
    import scipy.sparse.linalg as sla

    n = laplacian.shape[0]
    grounded = (laplacian + sp.coo_matrix(([1.0], ([0], [0])), shape=(n, n))).tocsr()
    inverse_diagonal = 1.0 / grounded.diagonal()
    jacobi = sla.LinearOperator((n, n), matvec=lambda x: inverse_diagonal * np.ravel(x), dtype=np.float64)

    def pseudo_inverse(x):
        x = np.ravel(x)
        y, info = sla.cg(grounded, x - x.mean(), rtol=tolerance, atol=0.0, M=jacobi)
        assert info == 0, f"scipy cg did not converge (info {info})"
        return y - y.mean()

    op = sla.LinearOperator((n, n), matvec=pseudo_inverse, dtype=np.float64)
    _, vectors = sla.eigsh(op, k=1, which="LA", ncv=min(n, 20),
                           tol=tolerance if ritz_tolerance is None else ritz_tolerance)
    x = vectors[:, 0] - vectors[:, 0].mean()
    upper = sp.triu(laplacian, k=1).tocoo()
    return -(upper.data * (x[upper.row] - x[upper.col]) ** 2).sum() / (x @ x)
