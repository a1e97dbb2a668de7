"""The shared draw rules against a pure-Python MT19937-64 and re-implementation of the rules."""
import math

import pytest

import _tarvik_testing as h
import mt64


def test_engine_is_standard_mt19937_64():
    # The C++ standard fixes the 10000th output of the default-seeded engine.
    assert h.rng_outputs(5489, 10000)[-1] == 9981545732273789042
    g = mt64.MT64(42)
    assert h.rng_outputs(42, 700) == [g() for _ in range(700)]


@pytest.mark.parametrize("seed", [0, 42, 2**64 - 1])
def test_uniform_below_matches_lemire(seed):
    # Ranges near 2^64 and odd sizes force rejections; 1 still takes an output.
    ns = [1, 2, 3, 7, 10, 1000003, 2**63 + 1, 2**64 - 1, 3 * 2**62 + 5] * 40
    got, next_out = h.rng_uniform_below(seed, ns)
    g = mt64.MT64(seed)
    assert got == [mt64.uniform_below(g, n) for n in ns]
    assert next_out == g()  # same number of outputs consumed
    assert all(v < n for v, n in zip(got, ns))


def test_uniform_closed_ranges():
    ranges = [(0, 0), (5, 5), (3, 9), (0, 2**64 - 1), (10, 2**64 - 1), (2**63, 2**64 - 2)] * 20
    got, next_out = h.rng_uniform_closed(7, ranges)
    g = mt64.MT64(7)
    exp = []
    for a, b in ranges:
        exp.append((g() + a) % 2**64 if b - a == 2**64 - 1 else mt64.uniform_closed(g, a, b))
    assert got == exp
    assert next_out == g()


def test_canonical_and_uniform_real():
    g = mt64.MT64(42)
    assert h.rng_uniform_real(42, 1.0, 100.0, 500) == [mt64.uniform_real(g, 1.0, 100.0) for _ in range(500)]
    g = mt64.MT64(3)
    assert h.rng_uniform_real(3, 0.0, 1.0, 200) == [mt64.canonical(g) for _ in range(200)]
    # Outputs that round up to 2^64 must not give 1.0.
    below_one = math.nextafter(1.0, 0.0)
    assert h.rng_canonical_from(2**64 - 1) == below_one
    assert h.rng_canonical_from(2**64 - 2**10) == below_one
    assert h.rng_canonical_from(2**64 - 2**11) == (2**64 - 2**11) / 2**64
    assert h.rng_canonical_from(0) == 0.0


@pytest.mark.parametrize("m", [0, 1, 2, 3, 4, 5, 10, 11, 257, 1000])
def test_shuffle_two_at_a_time(m):
    got, next_out = h.rng_shuffle(42, m)
    g = mt64.MT64(42)
    a = list(range(m))
    mt64.shuffle(a, g)
    assert got == a
    assert next_out == g()  # fewer than two entries draw nothing


def test_rademacher_is_top_bit():
    outs = h.rng_outputs(9, 300)
    assert h.rng_rademacher(9, 300) == [1.0 if x >> 63 else -1.0 for x in outs]


def test_polar_normal_pairs_and_kept_value():
    got, next_out = h.rng_normal(11, 301)  # odd count: the last kept value is left unused
    g = mt64.MT64(11)
    normal = mt64.NormalPolar()
    assert got == [normal(g) for _ in range(301)]
    assert next_out == g()
    assert abs(sum(got) / len(got)) < 0.2


def test_weighted_pick_cumulative_rule():
    w = [1.0, 0.0, 3.0, 0.5, 0.5]
    got, cum = h.rng_weighted(5, w, 400)
    total = sum(w)
    acc, exp_cum = 0.0, []
    for x in w:
        acc += x / total
        exp_cum.append(acc)
    exp_cum[-1] = 1.0
    assert cum == exp_cum
    g = mt64.MT64(5)
    exp = []
    for _ in range(400):
        u = mt64.canonical(g)
        exp.append(next(i for i, c in enumerate(exp_cum) if c >= u))
    assert got == exp
    assert 1 not in got  # zero weight is never picked
