"""The engine's polyline kernels, on the rules the route checks build on."""
import math

import numpy as np
import pytest

from quillmoth import _engine as eng

AXIS_TOL = 0.0005


def P(*pts):
    return np.array(pts, dtype=np.float64).reshape(-1, 2)


PLUS = P((0, 0), (2, 0), (2, 1), (1, 1), (1, -1))


@pytest.mark.parametrize(
    "pts, pairs",
    [
        (PLUS, [(0, 3)]),
        # Two crossings of one long segment, listed in (i, j) order.
        (P((0, 0), (10, 0), (10, 5), (7, 5), (7, -5), (3, -5), (3, 5)), [(0, 3), (0, 5)]),
        # A vertical within the tolerance is read at its first point: abscissa
        # 0.9998 lies inside segment 0, 1.0002 does not, whatever the other end.
        (P((0, 0), (1, 0), (1, 1), (0.9998, 1), (1.0002, -1)), [(0, 3)]),
        (P((0, 0), (1, 0), (1, 1), (1.0002, 1), (0.9998, -1)), []),
        # Off the axes by more than the tolerance: no crossing.
        (P((0, 0), (2, 0), (2, 1), (1.001, 1), (0.999, -1)), []),
        # A vertex on an earlier segment, a crossing at a vertex, a collinear overlap.
        (P((0, 0), (2, 0), (2, 1), (1, 1), (1, 0)), []),
        (P((0, 0), (4, 0), (4, 2), (2, 2), (2, 0), (2, -3)), []),
        (P((0, 0), (4, 0), (4, 1), (2, 1), (2, 0), (6, 0)), []),
        (P((0, 0), (1, 0), (1, 1)), []),
    ],
)
def test_self_crossing_pairs(pts, pairs):
    got = eng.self_crossing_pairs(pts, AXIS_TOL)
    assert got.dtype == np.int32 and got.shape == (len(pairs), 2)
    assert [tuple(p) for p in got.tolist()] == pairs
    assert eng.count_self_crossings(pts, AXIS_TOL) == len(pairs)


def test_short_segment_counts_as_vertical_against_a_horizontal():
    # Segment 0 is shorter than the tolerance on both axes, so it is horizontal
    # and vertical; against the horizontal segment 2 it is read as vertical, and
    # its height span (0, 0.0004) holds that segment's height 0.0002 strictly.
    pts = P((1, 0), (1.0001, 0.0004), (3, 0.0004), (3, 0.0002), (0, 0.0002))
    assert eng.self_crossing_pairs(pts, AXIS_TOL).tolist() == [[0, 3]]


@pytest.mark.parametrize(
    "pts, w, tol, index",
    [
        (P((0, 0), (10, 0), (10, 10)), (10, 4), 0.0, 1),
        (P((0, 0), (10, 0), (10, 10)), (5, 1), 1.0, 0),  # exactly tol away counts
        (P((0, 0), (10, 0), (10, 10)), (5, 1), 0.999, -1),
        (P((0, 0), (2, 0)), (5, 1), 1.5, -1),  # the segment, not its extension
        (P((3, 3), (3, 3), (9, 9)), (3, 3.5), 0.5, 0),  # zero-length: its point
        (P((3, 3)), (3, 3), 1.0, -1),  # one point, no segment
    ],
)
def test_first_segment_within(pts, w, tol, index):
    assert eng.first_segment_within(pts, *w, tol, 1e-18) == index


def test_dedupe_and_drop_collinear_keep_the_last_kept_point_as_reference():
    assert eng.polyline_dedupe(P((0, 0), (0.6, 0), (1.2, 0)), 1.0).tolist() == [[0, 0], [1.2, 0]]
    assert eng.polyline_dedupe(np.zeros((0, 2)), 1.0).shape == (0, 2)
    line = P((0, 0), (1, 0), (2, 0), (3, 0))
    assert eng.polyline_drop_collinear(line, AXIS_TOL, 1e-9).tolist() == [[0, 0], [3, 0]]
    spike = P((0, 0), (5, 5), (0, 0))
    assert eng.polyline_drop_collinear(spike, AXIS_TOL, 1e-9).tolist() == [[0, 0], [0, 0]]


def test_join_runways_per_hint():
    route = P((0, 0), (10, 0), (10, 3), (20, 3))
    hints = P((10, 0), (10, 3), (0, 0), (15, 3), (10.0003, 3.0001), (10.0004, 3.0002))
    # On vertices 1 and 2; on the first point; mid-segment; within 0.0005 in
    # |dx| + |dy| of vertex 2; and 0.0006 away from it.
    assert eng.join_runways(route, hints, AXIS_TOL) == [3.0, 3.0, None, None, 3.0, None]
    assert eng.join_runways(P((0, 0), (5, 0)), P((5, 0)), AXIS_TOL) == [None]


def test_join_runways_takes_the_first_nearest_vertex():
    # The route passes (10, 0) twice; only the first visit (runway 2) is read.
    route = P((0, 0), (10, 0), (10, 2), (20, 2), (20, -5), (10, -5), (10, 0), (10, 30), (30, 30))
    assert eng.join_runways(route, P((10, 0)), AXIS_TOL) == [2.0]


def test_oblique_segments_and_length():
    pts = P((0, 0), (0.0005, 10), (0.0005, 10), (0.5, 10.5))
    assert eng.first_oblique_segment(pts, 0.001) == 2
    assert eng.first_oblique_segment(pts[:3], 0.001) == -1
    assert eng.polyline_manhattan_length(P((0, 0), (3, 0), (3, -4))) == 7.0
    assert eng.polyline_manhattan_length(P((1, 1))) == 0.0


def test_nan_coordinates_satisfy_no_test():
    nan = math.nan
    pts = P((0, 0), (2, 0), (2, 1), (nan, 1), (1, -1))
    assert eng.count_self_crossings(pts, AXIS_TOL) == 0
    assert eng.first_segment_within(P((nan, 0), (1, 0)), 0.5, 0.0, 1.0, 1e-18) == -1
    assert eng.polyline_dedupe(P((0, 0), (nan, 0), (1, 0)), AXIS_TOL).tolist() == [[0, 0], [1, 0]]
    assert eng.join_runways(P((0, 0), (nan, 0), (1, 0)), P((nan, 0)), AXIS_TOL) == [None]
