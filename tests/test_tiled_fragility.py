"""Tiled location fragility: the grid of tile centres, the summary over tiles, and the boxes that
are refused before any work."""
import math

import numpy as np
import pytest

import _tarvik as t
from test_location_fragility import grid


def tile_config(min_lat, max_lat, min_lon, max_lon, size=16000.0, **loc):
    cfg = t.TileConfig()
    cfg.min_lat, cfg.max_lat, cfg.min_lon, cfg.max_lon, cfg.tile_size_meters = min_lat, max_lat, min_lon, max_lon, size
    for k, v in loc.items():
        setattr(cfg.location_config, k, v)
    return cfg


def test_defaults_and_grid_of_centres():
    cfg = t.TileConfig()
    assert (cfg.min_lat, cfg.max_lat, cfg.min_lon, cfg.max_lon, cfg.tile_size_meters) == (0.0, 0.0, 0.0, 0.0, 16000.0)
    cfg.location_config.seed = 7  # the embedded record itself
    assert cfg.location_config.seed == 7
    bare = t.Graph([0, 0], [], [])
    r = t.tiled_fragility_analysis(bare, t.build_ch(bare), t.TileConfig())
    assert (r.rows, r.cols, len(r.tiles)) == (1, 1, 1)
    half = 8000 / 111320
    assert (r.tiles[0].center.lat, r.tiles[0].center.lon) == (pytest.approx(half, rel=1e-15),) * 2
    assert (r.mean_isolation_risk, r.max_isolation_risk, r.min_isolation_risk) == (0.0, 0.0, 0.0)
    assert (r.max_risk_location.lat, r.max_risk_location.lon) == (0.0, 0.0)

    r = t.tiled_fragility_analysis(bare, t.build_ch(bare), tile_config(0.0, 0.2, 0.0, 0.2))
    d, e = 16000 / 111320, 16000 / (111320 * math.cos(math.radians(0.1)))
    assert (r.rows, r.cols) == (2, 2)
    got = [c for x in r.tiles for c in (x.center.lat, x.center.lon)]
    assert got == pytest.approx([0.5 * d, 0.5 * e, 0.5 * d, 1.5 * e, 1.5 * d, 0.5 * e, 1.5 * d, 1.5 * e], abs=1e-15)


def test_longitude_width_from_middle_latitude():
    bare = t.Graph([0, 0], [], [])
    r = t.tiled_fragility_analysis(bare, t.build_ch(bare), tile_config(59.0, 61.0, 10.0, 11.0, 50000.0))
    dlat, dlon = 50000 / 111320, 50000 / (111320 * math.cos(math.radians(60.0)))
    assert (r.rows, r.cols) == (math.ceil(2 / dlat), math.ceil(1 / dlon))
    assert r.tiles[-1].center.lon == pytest.approx(10.0 + (r.cols - 0.5) * dlon)


@pytest.mark.parametrize("threads", [1, 4])
def test_tiles_match_single_location_runs_and_summary(threads):
    g, ch = grid(9, 9, seed=6)
    # 3 x 2 tiles of about 0.04 degrees over the grid (which spans -0.04 .. 0.04)
    cfg = tile_config(-0.06, 0.06, -0.04, 0.04, 0.04 * 111320, radius_meters=3000.0, monte_carlo_runs=4,
                      removal_fraction=0.3)
    t.set_max_threads(threads)
    r = t.tiled_fragility_analysis(g, ch, cfg)
    t.set_max_threads(4)
    assert (r.rows, r.cols, len(r.tiles)) == (3, 2, 6)
    risks = []
    for tile in r.tiles:
        one = t.LocationFragilityConfig()
        one.radius_meters, one.monte_carlo_runs, one.removal_fraction = 3000.0, 4, 0.3
        one.center = tile.center
        want = t.location_fragility(g, ch, one)
        assert tile.fragility.isolation_risk == want.isolation_risk
        assert [lv.run_values for lv in tile.fragility.curve] == [lv.run_values for lv in want.curve]
        risks.append(want.isolation_risk)
    assert r.mean_isolation_risk == pytest.approx(sum(risks) / 6, abs=1e-15)
    assert r.max_isolation_risk == max([0.0] + risks)
    assert r.min_isolation_risk == min([1.0] + risks)
    first = risks.index(max(risks))
    assert (r.max_risk_location.lat, r.max_risk_location.lon) == (r.tiles[first].center.lat,
                                                                   r.tiles[first].center.lon)
    tiles = r.tiles
    assert tiles is not r.tiles
    del r
    assert tiles[0].fragility.curve[0].k == tiles[0].fragility.sp_edges_removed  # views keep the result


@pytest.mark.parametrize("box,size,loc,message", [
    ((0.0, -1.0, 0.0, 1.0), 16000.0, {}, "tiled_fragility_analysis: box maximum below its minimum"),
    ((0.0, 1.0, 2.0, 1.0), 16000.0, {}, "tiled_fragility_analysis: box maximum below its minimum"),
    ((math.nan, 1.0, 0.0, 1.0), 16000.0, {}, "tiled_fragility_analysis: box bounds must be finite"),
    ((0.0, 1.0, 0.0, math.inf), 16000.0, {}, "tiled_fragility_analysis: box bounds must be finite"),
    ((0.0, 1.0, 0.0, 1.0), 0.0, {}, "tiled_fragility_analysis: tile_size_meters must be positive and finite"),
    ((0.0, 1.0, 0.0, 1.0), -5.0, {}, "tiled_fragility_analysis: tile_size_meters must be positive and finite"),
    ((0.0, 1.0, 0.0, 1.0), math.nan, {}, "tiled_fragility_analysis: tile_size_meters must be positive and finite"),
    ((0.0, 91.0, 0.0, 1.0), 16000.0, {}, "tiled_fragility_analysis: latitudes must lie within [-90, 90]"),
    ((-90.0, 90.0, -180.0, 180.0), 1e-3, {}, "tiled_fragility_analysis: too many tile rows for this box and tile size"),
    ((-60.0, 60.0, -180.0, 180.0), 1.0, {},
     "tiled_fragility_analysis: tile_size_meters gives 13358400 x 40075200 tiles over this box; at most 1000000 tiles"),
    ((0.0, 1.0, 0.0, 1.0), 16000.0, {"angular_bins": 0}, "tiled_fragility_analysis: angular_bins must be at least 1"),
    ((0.0, 1.0, 0.0, 1.0), 16000.0, {"removal_fraction": math.nan},
     "tiled_fragility_analysis: removal_fraction must be finite"),
])
def test_refused_before_any_work(box, size, loc, message):
    bare = t.Graph([0, 0], [], [])
    with pytest.raises(ValueError) as e:
        t.tiled_fragility_analysis(bare, t.build_ch(bare), tile_config(*box, size, **loc))
    assert str(e.value) == message


def test_hierarchy_of_another_graph_is_refused_not_fatal():
    g, _ = grid(3, 3)
    other = t.build_ch(grid(4, 4)[0])
    with pytest.raises(ValueError, match="^tiled_fragility_analysis: hierarchy .* does not match graph"):
        t.tiled_fragility_analysis(g, other, tile_config(-0.1, 0.1, -0.1, 0.1, 2000.0))
    with pytest.raises(TypeError):
        t.tiled_fragility_analysis(g, None, t.TileConfig())
