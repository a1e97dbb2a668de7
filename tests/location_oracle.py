"""Pure-Python location fragility, written from the scoring and removal rules, for graphs that lie
wholly inside the analysed area and have at most 500 nodes (so the area is the graph itself and
local ids are the graph's ids). Distances come from networkx; random orders from tests/mt64.py."""
import math

import networkx as nx
import numpy as np

import mt64

UNREACHABLE = np.finfo(np.float64).max / 2


def score(dist, base, samples, bins, bin_count):
    """(risk, disconnected, inflation, uncovered, bin_excess) of one removal state; rows map node -> distance
    (missing or >= UNREACHABLE: not reached)."""
    reached = cut = connected = 0
    total = 0.0
    bn, bs = [0] * bin_count, [0.0] * bin_count
    for s, b in zip(samples, bins):
        bd = base.get(s, UNREACHABLE)
        if bd >= UNREACHABLE:
            continue
        reached += 1
        cur = dist.get(s, UNREACHABLE)
        if cur >= UNREACHABLE:
            cut += 1
            continue
        stretch = cur / bd if bd > 1.0 else cur
        capped = min(stretch, 6.0)
        connected += 1
        total += capped
        bn[b] += 1
        bs[b] += capped
    if reached == 0:
        return 0.0, 0.0, 0.0, 0.0, [0.0] * bin_count
    disc = cut / reached
    infl, part = 0.0, 0.0
    if connected:
        x = (total / connected - 1.0) / 5.0
        infl = min(x, 1.0)
        part = 0.3 * infl
    covered = sum(1 for c in bn if c)
    unc = 1.0 - covered / bin_count
    risk = min(max(0.5 * disc + part + 0.2 * unc, 0.0), 1.0)
    excess = [bs[b] / bn[b] - 1.0 if bn[b] else 0.0 for b in range(bin_count)]
    return risk, disc, infl, unc, excess


def ukey(u, v):
    return (min(u, v), max(u, v))


def blocked_row(arcs, n, source, keys):
    g = nx.DiGraph()
    g.add_nodes_from(range(n))
    for u, v, w in arcs:
        if ukey(u, v) in keys:
            continue
        if not g.has_edge(u, v) or g[u][v]["weight"] > w:
            g.add_edge(u, v, weight=w)
    return dict(nx.single_source_dijkstra_path_length(g, source))


def bearing_bin(c0, p, bins):
    f1, l1, f2, l2 = (math.radians(x) for x in (c0[0], c0[1], p[0], p[1]))
    th = math.atan2(math.sin(l2 - l1) * math.cos(f2),
                    math.cos(f1) * math.sin(f2) - math.sin(f1) * math.cos(f2) * math.cos(l2 - l1))
    if th < 0:
        th += 2 * math.pi
    return int(th / (2 * math.pi / bins)) % bins


def removal_count(total, fraction):
    x = np.float32(total) * np.float32(fraction)
    up = math.ceil(float(x))
    if up <= -1 or up >= total:
        return total
    return max(up, 1)


def shuffled(items, seed):
    out = list(items)
    mt64.shuffle(out, mt64.MT64(seed))
    return out


class Setup:
    """Samples, bins, shortest-path arcs, K and the baseline row of the oracle's analysis."""

    def __init__(self, graph, centre, cfg):
        src, dst, w = graph.to_coo()
        self.n = graph.node_count
        self.arcs = [(int(a), int(b), float(c)) for a, b, c in zip(src, dst, w)]
        coords = graph.node_coordinates()
        self.c = centre
        dist = blocked_row(self.arcs, self.n, centre, set())
        cands = [k for k in range(self.n) if k in dist and k != centre]
        self.samples = shuffled(cands, cfg.seed)[: cfg.sample_count]
        c0 = (cfg.center.lat, cfg.center.lon)
        self.bins = [bearing_bin(c0, tuple(coords[s]), cfg.angular_bins) for s in self.samples]
        self.bin_count = cfg.angular_bins
        self.sp = []
        for u, v, wt in self.arcs:  # CSR order: ascending tail, arcs in order
            if u in dist and v in dist:
                big = max(dist[u], dist[v])
                tol = 1e-6 * big if big > 1 else 1e-6
                if abs(dist[u] + wt - dist[v]) < tol:
                    self.sp.append((u, v, wt))
        self.k = removal_count(len(self.sp), cfg.removal_fraction) if self.sp else 0
        self.base = dist

    def risk_of(self, keys):
        row = blocked_row(self.arcs, self.n, self.c, keys)
        return score(row, self.base, self.samples, self.bins, self.bin_count)

    def replay(self, order):
        """Risks with the first k edges of `order` removed, for k = K down to 0."""
        return [self.risk_of({ukey(u, v) for u, v, _ in order[:k]})[0] for k in range(self.k, -1, -1)]

    def monte_carlo(self, runs, seed):
        return [self.replay(shuffled(self.sp, seed + r)) for r in range(runs)]

    def greedy_fragility(self):
        cands, removed, seq, risks = list(self.sp), set(), [], []
        for _ in range(self.k):
            best, best_risk = 0, -1.0
            for i, (u, v, _) in enumerate(cands):
                r = self.risk_of(removed | {ukey(u, v)})[0]
                if r > best_risk:
                    best, best_risk = i, r
            u, v, _ = cands.pop(best)
            removed.add(ukey(u, v))
            seq.append((u, v))
            risks.append(best_risk)
        return seq, risks[::-1] + [self.risk_of(set())[0]]
