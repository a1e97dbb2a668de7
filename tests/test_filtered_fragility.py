"""Filtered route fragility: screens decide some path edges, the rest match route_fragility."""
import math

import pytest

import _tarvik as t

INF = math.inf


def two_way(pairs):
    return [a for u, v, w in pairs for a in ((u, v, w), (v, u, w))]


#   0 --1-- 1 --1-- 2 --2-- 3 --1-- 4      2-3 is a bridge; the two squares give detours
#   |       |       |       |       |
#   1       1       1       1       1
#   |       |       |       |       |
#   5 --1-- 6 --1-- 7       8 --1-- 9
# (plus 7 is not joined to 8, so 2-3 is the only link between the two halves)
ARCS = two_way([(0, 1, 1.0), (1, 2, 1.0), (2, 3, 2.0), (3, 4, 1.0), (0, 5, 1.0), (1, 6, 1.0), (2, 7, 1.0),
                (3, 8, 1.0), (4, 9, 1.0), (5, 6, 1.0), (6, 7, 1.0), (8, 9, 1.0)])


@pytest.fixture
def net():
    g = t.Graph.from_edges(11, ARCS)  # node 10 isolated
    ch = t.build_ch(g)
    return ch, t.ShortcutIndex(ch), g, t.precompute_landmarks(g, 4, 42)


def config(level, alt, percentile=0.8, skip=1.05):
    c = t.FilterConfig()
    c.use_ch_level_filter, c.use_alt_filter, c.ch_level_percentile, c.skip_ratio_threshold = level, alt, percentile, skip
    return c


def entries(r):
    return [(e.source, e.target, e.replacement_distance, e.fragility_ratio) for e in r.edge_fragilities]


def test_defaults_and_classes(net):
    c = t.FilterConfig()
    assert (c.ch_level_percentile, c.skip_ratio_threshold, c.use_ch_level_filter, c.use_alt_filter) == (
        0.8, 1.05, True, True)
    ch, idx, g, lm = net
    r = t.filtered_route_fragility(ch, idx, g, lm, 0, 4)
    assert isinstance(r, t.FilteredFragilityResult) and isinstance(r, t.FragilityResult)
    assert repr(r).startswith("FragilityResult(distance=5.000000, path_len=5, edges=4")
    assert r.edges_screened + r.edges_computed == len(r.edge_fragilities) == 4
    assert r.valid() and r.bottleneck() is not None
    assert t.filtered_route_fragility.__doc__.endswith("Route fragility with filter-then-verify pipeline\n")
    with pytest.raises(TypeError, match=r": No constructor defined!$"):
        t.FilteredFragilityResult()


@pytest.mark.parametrize("s, d", [(0, 4), (4, 0), (5, 9), (0, 2), (7, 1)])
def test_without_screens_equals_route_fragility_except_bridges(net, s, d):
    ch, idx, g, lm = net
    r = t.filtered_route_fragility(ch, idx, g, lm, s, d, config(False, False))
    plain = t.route_fragility(ch, idx, g, s, d)
    assert r.primary_path == plain.primary_path and r.primary_distance == plain.primary_distance
    bridge = {(2, 3), (3, 2)}
    expected = [(a, b, INF, INF) if (a, b) in bridge else (a, b, x, y) for a, b, x, y in entries(plain)]
    assert entries(r) == expected
    on_bridge = sum((a, b) in bridge for a, b, *_ in expected)
    assert (r.edges_screened, r.edges_computed) == (on_bridge, len(expected) - on_bridge)


def test_level_screen_at_percentile_zero_screens_every_non_bridge_edge(net):
    ch, idx, g, lm = net
    r = t.filtered_route_fragility(ch, idx, g, lm, 0, 9, config(True, False, percentile=0.0))
    assert r.edges_computed == 0 and r.edges_screened == len(r.edge_fragilities)
    for a, b, x, y in entries(r):
        assert (x, y) == ((INF, INF) if {a, b} == {2, 3} else (r.primary_distance, 1.0))


def test_landmark_screen_applies_to_all_or_none(net):
    ch, idx, g, lm = net
    lb = lm.lower_bound(0, 4)
    assert lb > 0
    on = t.filtered_route_fragility(ch, idx, g, lm, 0, 4, config(False, True, skip=5.0 / lb + 1.0))
    assert [(x, y) for a, b, x, y in entries(on) if {a, b} != {2, 3}] == [(5.0, 1.0)] * 3
    assert (on.edges_screened, on.edges_computed) == (4, 0)
    off = t.filtered_route_fragility(ch, idx, g, lm, 0, 4, config(False, True, skip=5.0 / lb))
    assert off.edges_computed == 3
    none = t.precompute_landmarks(g, 0, 42)
    assert t.filtered_route_fragility(ch, idx, g, none, 0, 4, config(False, True, skip=1e9)).edges_computed == 3


def test_same_node_and_no_route(net):
    ch, idx, g, lm = net
    same = t.filtered_route_fragility(ch, idx, g, lm, 3, 3)
    # An origin equal to its destination is a trip of length 0, as every fragility producer reports it.
    assert repr(same) == "FragilityResult(distance=0.000000, path_len=1, edges=0)"
    assert same.primary_path == [3] and (same.edges_screened, same.edges_computed) == (0, 0)
    none = t.filtered_route_fragility(ch, idx, g, lm, 0, 10)
    assert repr(none) == "FragilityResult(no path)" and none.primary_path == [] and none.edges_computed == 0


@pytest.mark.parametrize("p", [-5.0, 1.0, 7.5, 1e300, INF, -INF])
def test_percentile_outside_unit_interval_is_clamped(net, p):
    ch, idx, g, lm = net
    r = t.filtered_route_fragility(ch, idx, g, lm, 0, 4, config(True, False, percentile=p))
    q = t.filtered_route_fragility(ch, idx, g, lm, 0, 4, config(True, False, percentile=min(max(p, 0.0), 1.0)))
    assert entries(r) == entries(q)


def test_bad_inputs_raise(net):
    ch, idx, g, lm = net
    with pytest.raises(ValueError, match="^filtered_route_fragility: ch_level_percentile is NaN$"):
        t.filtered_route_fragility(ch, idx, g, lm, 0, 4, config(True, False, percentile=math.nan))
    with pytest.raises(ValueError, match=r"^filtered_route_fragility: node 11 out of range \(graph has 11 nodes\)$"):
        t.filtered_route_fragility(ch, idx, g, lm, 0, 11)
    small = t.Graph.from_edges(3, [(0, 1, 1.0), (1, 2, 1.0)])
    with pytest.raises(ValueError, match="^filtered_route_fragility: landmarks do not match graph$"):
        t.filtered_route_fragility(ch, idx, g, t.precompute_landmarks(small, 2, 1), 0, 4)
    with pytest.raises(ValueError, match=r"^filtered_route_fragility: hierarchy \(3 nodes\) does not match graph"):
        sch = t.build_ch(small)
        t.filtered_route_fragility(sch, t.ShortcutIndex(sch), g, lm, 0, 1)
    with pytest.raises(TypeError):
        t.filtered_route_fragility(ch, idx, g, None, 0, 4)
