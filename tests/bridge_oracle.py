"""Bridges of a graph's undirected view by networkx, for the analyses that count closed bridges."""
from collections import Counter

import networkx as nx


def bridge_keys(g):
    """Every bridge in both orientations; a pair joined by three or more arcs never is one."""
    src, dst, _ = g.to_coo()
    mult = Counter((min(a, b), max(a, b)) for a, b in zip(src.tolist(), dst.tolist()) if a != b)
    G = nx.Graph()
    G.add_nodes_from(range(g.node_count))
    G.add_edges_from(mult)
    keys = set()
    for a, b in nx.bridges(G):
        if mult[(min(a, b), max(a, b))] <= 2:
            keys |= {(a, b), (b, a)}
    return keys
