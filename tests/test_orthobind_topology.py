import math
import warnings

import jax.numpy as jnp
import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from quillmoth import orthobind as ob
from quillmoth.orthobind import (
    _any_route_crossing,
    _seg_cross,
    _seg_overlap,
    build_manhattan_pivots,
    extract_topology,
    ports_are_axis_aligned,
)

# --------------------------------------------------------------------------- crossing tests

SEGMENT_PAIRS = [
    # a1, a2, b1, b2, cross, overlap
    ((0, 0), (10, 0), (5, -5), (5, 5), True, False),  # X
    ((0, 0), (10, 0), (5, 0), (5, 5), False, False),  # T: b ends on a
    ((0, 0), (10, 0), (10, 0), (10, 5), False, False),  # L: shared end point
    ((0, 0), (10, 0), (1e-6, -5), (1e-6, 5), False, False),  # crossing 1e-7 of a's range from its end
    ((0, 0), (10, 0), (1e-4, -5), (1e-4, 5), True, False),  # 1e-5 of the range: inside the margin
    ((0, 0), (10, 0), (0, 1), (10, 1), False, False),  # parallel, different lines
    ((0, 0), (10, 0), (5, 0), (15, 0), False, True),  # shared horizontal stretch
    ((3, 0), (3, 10), (3, 12), (3, 8), False, True),  # shared vertical stretch, reversed
    ((0, 0), (1, 0), (1 - 5e-7, 0), (2, 0), False, False),  # shared stretch below tol
    ((0, 0), (1, 0), (1 - 4e-6, 0), (2, 0), False, True),  # just above tol
    ((0, 0), (10, 0), (2, 5e-7), (4, 5e-7), False, True),  # same line within tol
    ((0, 0), (10, 0), (2, 2e-6), (4, 2e-6), False, False),  # not the same line
    ((0, 0), (10, 0), (5, 0), (5, 0), False, False),  # zero-length segment
    ((0, 0), (10, 10), (0, 10), (10, 0), True, False),  # oblique segments cross too
    ((0, 0), (10, 0), (math.nan, -5), (5, 5), False, False),  # NaN crosses nothing
]


@pytest.mark.parametrize("a1, a2, b1, b2, cross, overlap", SEGMENT_PAIRS)
def test_segment_tests(a1, a2, b1, b2, cross, overlap):
    for p, q, r, s in [(a1, a2, b1, b2), (b1, b2, a1, a2), (a2, a1, b2, b1)]:
        assert _seg_cross(p, q, r, s) is cross
        assert _seg_overlap(p, q, r, s) is overlap


def test_segment_tolerances_are_parameters():
    assert _seg_cross((0, 0), (10, 0), (1, -5), (1, 5), eps=0.2) is False
    assert _seg_cross(np.array([0.0, 0.0]), np.array([10.0, 0.0]), (1, -5), (1, 5), 0.05) is True
    assert _seg_overlap((0, 0), (10, 0), (8, 0.5), (20, 0.5), tol=1.0) is True
    assert _seg_overlap((0, 0), (10, 0), (8, 0), (20, 0), tol=3.0) is False


coord = st.integers(-6, 6)


@settings(max_examples=300, deadline=None)
@given(coord, coord, coord, coord, coord, coord)
def test_axis_segments_cross_exactly_when_strictly_inside(hx0, hx1, hy, vx, vy0, vy1):
    inside = min(hx0, hx1) < vx < max(hx0, hx1) and min(vy0, vy1) < hy < max(vy0, vy1)
    assert _seg_cross((hx0, hy), (hx1, hy), (vx, vy0), (vx, vy1)) is inside


ROUTE_CASES = [
    ([], False),
    ([[(0, 0), (10, 0), (10, 10)]], False),  # one L
    ([[(0, 0), (10, 0), (10, 10)], [(10, 10), (20, 10), (20, 0)]], False),  # meet at a corner only
    ([[(0, 0), (10, 0)], [(5, 0), (5, 5), (9, 5)]], False),  # T contact
    ([[(0, 0), (10, 0)], [(5, -5), (5, 5)]], True),  # cross
    ([[(0, 0), (10, 0), (10, 10)], [(20, 0), (5, 0), (5, -5)]], True),  # run along each other
    ([[(0, 0), (10, 0), (10, 5), (3, 5), (3, 0), (6, 0)]], True),  # doubles back onto segment 0
    ([[(0, 0), (10, 0), (4, 0)]], False),  # immediate reversal is adjacent: not seen
    ([[(2, -5), (2, 5), (10, 5), (10, 0), (-3, 0)]], True),  # last segment crosses the first
    ([[(0, 0), (0, 0), (10, 0), (10, 0), (10, 10)], [(0, 5), (5, 5), (5, 5)]], False),  # repeated corners
    ([[(0, 0), (10, 0)], [(0, 3), (10, 3)], [(4, -1), (4, 1)]], True),  # third route hits the first
]


@pytest.mark.parametrize("routes, hit", ROUTE_CASES)
def test_any_route_crossing(routes, hit):
    assert _any_route_crossing(routes) is hit
    assert _any_route_crossing([np.asarray(r, dtype=np.float32) for r in reversed(routes)]) is hit
