"""Detour primitives of orthobind: corner lists, detour shapes, sizes, clearance and group plans."""

import inspect
import math

import numpy as np
import pytest

from quillmoth import orthobind as ob

INF = math.inf


def P(*pts):
    return np.array(pts, dtype=np.float64).reshape(-1, 2)


def l1_length(c):
    return float(np.abs(np.diff(np.asarray(c), axis=0)).sum())


def assert_manhattan_alternating(c):
    d = np.diff(np.asarray(c), axis=0)
    assert np.all(np.minimum(np.abs(d[:, 0]), np.abs(d[:, 1])) < 1e-6), c
    horiz = np.abs(d[:, 0]) > np.abs(d[:, 1])
    assert np.all(horiz[1:] != horiz[:-1]), c


# --- the names and defaults the topology code calls -------------------------------------------

CALLED_BY_TOPOLOGY = {
    "_collapse_to_corners": "(pivots_np)",
    "_is_manhattan": "(corners, tol=0.001)",
    "_raw_slack": "(corners)",
    "_bend_count": "(corners)",
    "_apply_monotone_detour": (
        "(corners, centroid, floor, width, others=(), obstacles=(), notes=None, label='', spacing=0.0)"
    ),
    "_ensure_min_dof": (
        "(corners_list, centroid, floor, width, obstacles=(), two_bend=None, notes=None, spacing=0.0)"
    ),
    "_reorient_and_nest": "(group, raw_corners, raw_len, floor, route_spacing, others_of, obstacles)",
    "_feasible_hole": "(corners, floor, others=(), obstacles=(), need=None)",
    "_hole_sizes": "(segp, segn, in_terminal, out_terminal, floor, mirror=False)",
    "_hole_bulge_dir": "(corners, ci, mirror)",
    "_hole_span_dir": "(corners, ci, mirror)",
    "_bulge_clearance": "(corner, bulge_dir, span_dir, width, others, obstacles, reach, clearance=0.0)",
    "_aligned_loop_plan": "(routes, corners_map, floor, spacing, centroid, obstacles, lengths)",
    "_is_nested_turn": "(routes, corners_map)",
    "_nested_hole_plan": "(routes, corners_map, floor, spacing, obstacles)",
    "_straight_segment_loop": "(corners, seg_idx, depth, width, side, center=None)",
    "_corner_hole": "(corners, ci, delta, step, mirror=False)",
    "_add_dof_excursions": (
        "(corners, n, centroid, floor, width, others=(), obstacles=(), two_bend=None, need=None, notes=None, label='', "
        "spacing=0.0)"
    ),
    "_fill_stairs_to": "(corners, target, floor, others=(), obstacles=(), notes=None, label='', spacing=0.0)",
}


@pytest.mark.parametrize("name, sig", sorted(CALLED_BY_TOPOLOGY.items()))
def test_signatures_the_topology_relies_on(name, sig):
    assert str(inspect.signature(getattr(ob, name))) == sig


def test_constants_are_read_when_the_functions_run(monkeypatch):
    # A staple scan over 3 positions instead of 33 still ends at the middle of the run; the
    # tolerance decides whether a run just short of two floors takes a staple.
    monkeypatch.setattr(ob.detours, "_STAPLE_POSITIONS", 3)
    out = ob._add_staple(P((0, 0), (100, 0)), None, 30.0, (), (), None, "r")
    np.testing.assert_allclose(out[1:5, 0], [35, 35, 65, 65], atol=1e-6)
    assert ob._staple_sizes(60.0 - 1e-6, 30.0) is None
    monkeypatch.setattr(ob.shapes, "_TOL", 1e-3)
    assert ob._staple_sizes(60.0 - 1e-6, 30.0) is not None


# --- corner lists and measures ----------------------------------------------------------------


@pytest.mark.parametrize(
    "pts, corners, horiz",
    [
        ([(0, 0), (0, 5e-7), (10, 0), (20, 0), (20, 5), (20, 10)], [(0, 0), (20, 0), (20, 10)], [True, False]),
        # Doubling back along one axis drops the overshoot.
        ([(0, 0), (10, 0), (5, 0), (5, 8)], [(0, 0), (5, 0), (5, 8)], [True, False]),
        ([(3, 4)], [(3, 4), (3, 4)], [False]),
        ([(3, 4), (3, 4), (3, 4 + 1e-7)], [(3, 4), (3, 4)], [False]),
        # The repeat test scales with the coordinate's magnitude.
        ([(1000, 0), (1000.005, 0), (1000.005, 7)], [(1000, 0), (1000.005, 7)], [False]),
        # A spike leaves a zero-length segment.
        ([(0, 0), (10, 0), (10, 5), (10, 0), (20, 0)], [(0, 0), (10, 0), (10, 0), (20, 0)], [True, False, True]),
        # A diagonal step counts as vertical.
        ([(0, 0), (3, 3), (3, 9)], [(0, 0), (3, 9)], [False]),
    ],
)
def test_collapse_to_corners(pts, corners, horiz):
    c, h = ob._collapse_to_corners(np.array(pts, dtype=np.float64))
    np.testing.assert_array_equal(c, np.array(corners, dtype=np.float64))
    assert h.dtype == bool and h.tolist() == horiz


def test_collapse_keeps_the_float_type_and_the_input():
    pts = np.array([[0, 0], [5, 0], [10, 0], [10, 4]], dtype=np.float32)
    before = pts.copy()
    c, _ = ob._collapse_to_corners(pts)
    assert c.dtype == np.float32 and c.tolist() == [[0, 0], [10, 0], [10, 4]]
    np.testing.assert_array_equal(pts, before)
    assert ob._is_manhattan(ob._collapse_to_corners(P((1000, 0), (1000.005, 0), (1000.005, 7)))[0]) is False


@pytest.mark.parametrize(
    "corners, manhattan, slack, concave",
    [
        (P((0, 0), (10, 0), (10, 10)), True, 0.0, 1.0),
        (P((0, 0), (10, 0), (10, -10)), True, 0.0, -1.0),
        (P((0, 0), (10, 0), (10, 10), (20, 10)), True, 0.0, 0.0),
        (P((0, 0), (0, 5), (10, 5), (10, 0)), True, 10.0, -1.0),
        (P((0, 0), (5, 2e-3)), False, 0.0, 0.0),
        (P((0, 0), (5, 9e-4)), True, 0.0, 0.0),
        (P((0, 0), (40, 0)), True, 0.0, 0.0),
    ],
)
def test_route_measures(corners, manhattan, slack, concave):
    assert ob._is_manhattan(corners) is manhattan
    assert ob._raw_slack(corners) == pytest.approx(slack, abs=1e-12)
    assert ob._route_concave_sign(corners) == concave


def test_segment_measures():
    c = P((0, 0), (5, 0), (5, 7), (12, 7), (12, 4))  # segment lengths 5, 7, 7, 3
    assert ob._longest_interior_segment(c) == 1
    assert ob._longest_interior_segment(P((0, 0), (40, 0), (40, 70))) == 1
    assert ob._longest_host(P((0, 0), (40, 0), (40, 70), (100, 70))) == 70.0
    assert ob._longest_host(P((0, 0))) == 0.0
    assert ob._bend_count(P((0, 0), (1, 0))) == 0 and ob._bend_count(c) == 3
    assert ob._seg_axis((0, 0), (3, 3)) == 0 and ob._seg_axis((0, 0), (1, 3)) == 1
    u, v = ob._corner_uv(P((0, 0), (50, 0), (50, 40)), 1)
    np.testing.assert_allclose([u, v], [[1, 0], [0, 1]], atol=1e-9)


def test_interior_side_and_staple_side():
    z = P((0, 0), (10, 0), (10, 10), (20, 10))  # turns cancel: the centroid decides
    assert ob._interior_side(z, 0, (5, 3)) == 1.0 and ob._interior_side(z, 0, (5, -3)) == -1.0
    assert ob._interior_side(P((0, 0), (10, 0), (10, -10)), 0, (5, 30)) == -1.0
    s = P((0, 0), (100, 0))
    assert [ob._staple_side(s, c) for c in [(50, 10), (70, 0), (50, -10)]] == [1.0, 1.0, -1.0]


def test_note():
    ob._note(None, "x")
    notes = []
    ob._note(notes, "route 1: x")
    assert notes == ["route 1: x"]


# --- detour shapes ----------------------------------------------------------------------------

L = P((0, 0), (50, 0), (50, 40))


@pytest.mark.parametrize(
    "make, expected, added",
    [
        (lambda: ob._straight_staple(P((0, 0), (100, 0)), 10, 20, 1.0),
         [(0, 0), (20, 0), (20, 10), (80, 10), (80, 0), (100, 0)], 20),
        (lambda: ob._straight_staple(P((0, 0), (100, 0)), 10, 20, 1.0, off_hi=30),
         [(0, 0), (20, 0), (20, 10), (70, 10), (70, 0), (100, 0)], 20),
        (lambda: ob._straight_staple(P((0, 0), (100, 0)), 10, 20, -1.0),
         [(0, 0), (20, 0), (20, -10), (80, -10), (80, 0), (100, 0)], 20),
        (lambda: ob._corner_stair(L, 1, 10, 10), [(0, 0), (40, 0), (40, 10), (50, 10), (50, 40)], 0),
        (lambda: ob._corner_hole(L, 1, 10, 10), [(0, 0), (60, 0), (60, 10), (50, 10), (50, 40)], 20),
        (lambda: ob._corner_hole(L, 1, 10, 10, mirror=True), [(0, 0), (40, 0), (40, -10), (50, -10), (50, 40)], 20),
        (lambda: ob._straight_segment_loop(P((0, 0), (100, 0), (100, 50)), 0, 10, 20, -1.0),
         [(0, 0), (40, 0), (40, -10), (60, -10), (60, 0), (100, 0), (100, 50)], 20),
        (lambda: ob._straight_segment_loop(P((0, 0), (100, 0), (100, 50)), 0, 10, 20, 1.0, center=(30, 0)),
         [(0, 0), (20, 0), (20, 10), (40, 10), (40, 0), (100, 0), (100, 50)], 20),
    ],
)
def test_shapes(make, expected, added):
    out = make()
    np.testing.assert_allclose(out, expected, atol=1e-6)
    base = {6: 100, 7: 150, 5: 90}[len(expected)]
    assert l1_length(out) == pytest.approx(base + added, abs=1e-6)


def test_shapes_leave_the_route_alone_and_reject_bad_indices():
    c = L.copy()
    ob._corner_hole(c, 1, 10, 10)
    ob._straight_segment_loop(c, 1, 5, 10, 1.0)
    np.testing.assert_array_equal(c, L)
    for bad in (0, 2, -1):
        with pytest.raises(IndexError):
            ob._corner_stair(L, bad, 1, 1)
    with pytest.raises(IndexError):
        ob._straight_segment_loop(L, 2, 1, 1, 1.0)


def test_hole_directions():
    np.testing.assert_allclose(ob._hole_bulge_dir(L, 1, False), [1, 0], atol=1e-9)
    np.testing.assert_allclose(ob._hole_bulge_dir(L, 1, True), [0, -1], atol=1e-9)
    np.testing.assert_allclose(ob._hole_span_dir(L, 1, False), [0, 1], atol=1e-9)
    np.testing.assert_allclose(ob._hole_span_dir(L, 1, True), [-1, 0], atol=1e-9)


# --- sizes and feasibility --------------------------------------------------------------------

F = 10.0


def test_size_rules_at_their_bounds():
    assert ob._staple_sizes(2 * F, F) == (F, 0.5 * F)
    assert ob._staple_sizes(2 * F - 0.5e-9, F) is not None and ob._staple_sizes(2 * F - 1e-8, F) is None
    assert ob._loop_sizes(3 * F, F) == (F, F) and ob._loop_sizes(3 * F - 1e-8, F) is None
    assert ob._loop_sizes(2 * F, F, 0.5 * F, 0.5 * F) == (F, F)
    # A hole tests only the leg that it lands on; a port end of that leg needs half the floor.
    assert ob._hole_sizes(0.0, 2 * F, False, False, F) == (F, F)
    assert ob._hole_sizes(0.0, 1.5 * F, False, True, F) == (F, F)
    assert ob._hole_sizes(0.0, 1.5 * F, False, False, F) is None
    assert ob._hole_sizes(1.5 * F, 0.0, True, False, F, mirror=True) == (F, F)
    assert ob._stair_sizes(1.5 * F, 2 * F, True, False, F) == (F, F)
    assert ob._stair_sizes(1.5 * F, 2 * F - 1e-8, True, False, F) is None
    assert ob._req(np.bool_(True), F) == 0.5 * F and ob._req(0, F) == F
    assert ob._loop_ends(P((0, 0), (9, 0), (9, 9)), 0, F) == (5.0, 10.0)


def test_loop_center_keeps_the_port_run():
    c = P((0, 0), (40, 0), (40, 40), (80, 40))
    np.testing.assert_allclose(ob._loop_center(c, 0, F, F), [20, 0], atol=1e-6)
    np.testing.assert_allclose(ob._loop_center(c, 1, F, F), [40, 20], atol=1e-6)
    short = P((0, 0), (12, 0), (12, 40), (80, 40))
    np.testing.assert_allclose(ob._loop_center(short, 0, F, F), [-3.0, 0], atol=1e-6)  # upper bound wins


def test_feasible_stair_corner():
    assert ob._feasible_stair_corner(P((0, 0), (50, 0)), F) is None
    # Corners 1 and 2 have equal shorter legs; the lower index wins. Corner 3 is too short.
    c = P((0, 0), (30, 0), (30, 30), (60, 30), (60, 35))
    assert ob._feasible_stair_corner(c, F) == 1
    assert ob._feasible_stair_corner(P((0, 0), (30, 0), (30, 40), (70, 40), (70, 80)), F) == 2


def test_feasible_loop_segment():
    assert ob._feasible_loop_segment(P((0, 0), (2 * F, 0)), F) == 0
    assert ob._feasible_loop_segment(P((0, 0), (2 * F - 1e-8, 0)), F) is None
    assert ob._feasible_loop_segment(P((0, 0), (30, 0), (30, 25)), F) == 0  # L: port-side segments count
    c = P((0, 0), (10, 0), (10, 40), (50, 40), (50, 0), (60, 0))  # interior segments 1, 2, 3
    assert ob._feasible_loop_segment(c, F) == 1
    assert ob._feasible_loop_segment(c, F, anchor=(30, 40)) == 2
    assert ob._feasible_loop_segment(c, F, anchor=(30, 20)) == 1  # equidistant from 1 and 3


def test_feasible_hole_ranks_by_room_then_shorter_leg():
    c = P((0, 0), (30, 0), (30, 40), (80, 40))
    # Without anything around every room is infinite: the longer shorter leg wins (corner 2).
    assert ob._feasible_hole(c, F) == (2, False)
    assert ob._feasible_hole(P((0, 0), (50, 0)), F) is None
    # Boxes in front of both holes at corner 2 leave corner 1 the most room.
    boxes = [(25, 50, 45, 60), (-20, 25, -10, 45)]
    assert ob._feasible_hole(c, F, obstacles=boxes) == (1, False)
    for need in (None, 0.0, 1e6):
        assert ob._feasible_hole(c, F, obstacles=boxes, need=need) == (1, False)
    # A hole with no room at all is still the best when nothing has more.
    assert ob._feasible_hole(P((0, 0), (40, 0), (40, 40)), F, obstacles=[(-100, -100, 100, 100)]) == (1, False)


@pytest.mark.parametrize("extra, best", [(4e-4, (1, False)), (2e-3, (1, True))])
def test_feasible_hole_rounds_room_to_a_nanometre(extra, best):
    # One corner, equal legs: the plain hole has 20 of room towards +x, the mirrored one
    # 20 + extra towards -y. Rooms equal to 1 nm tie, and the plain hole comes first.
    c = P((0, 0), (40, 0), (40, 40))
    boxes = [(60, -5, 70, 20), (25, -60, 45, -20 - extra)]
    assert ob._feasible_hole(c, F, obstacles=boxes) == best


# --- clearance --------------------------------------------------------------------------------


def test_ray_clearance_against_boxes_and_segments():
    box = (10, -5, 20, 5)
    assert ob._ray_clearance((0, 0), (1, 0), (), (), 0.0) == INF
    assert ob._ray_clearance((0, 0), (3, 0), (), [box], None) == pytest.approx(10.0)
    assert ob._ray_clearance((0, 0), (1, 0), (), [box], 0.0, clearance=2.0) == pytest.approx(8.0)
    assert ob._ray_clearance((15, 0), (1, 0), (), [box], 0.0) == 0.0  # inside
    assert ob._ray_clearance((10, 0), (-1, 0), (), [box], 0.0) == 0.0  # on the border
    # Parallel to the box's sides: inside the slab (border included) it is a hit, outside a miss.
    assert ob._ray_clearance((0, 5), (1, 0), (), [box], 0.0) == pytest.approx(10.0)
    assert ob._ray_clearance((0, 5.1), (1, 0), (), [box], 0.0) == INF
    wall = P((7, -10), (7, 10))
    assert ob._ray_clearance((0, 0), (1, 0), [wall], [box], 0.0) == pytest.approx(7.0)
    assert ob._ray_clearance((0, 10), (1, 0), [wall], (), 0.0) == pytest.approx(7.0)  # at an end point
    assert ob._ray_clearance((0, 10 + 1e-6), (1, 0), [wall], (), 0.0) == INF
    assert ob._ray_clearance((0, 0), (1, 0), [P((-5, 0), (50, 0))], (), 0.0) == INF  # collinear
    assert ob._ray_clearance((7 + 0.5e-9, 0), (1, 0), [wall], (), 0.0) == 0.0  # just behind
    assert ob._ray_clearance((7 + 1e-6, 0), (1, 0), [wall], (), 0.0) == INF
    assert ob._ray_clearance((0, 0), (1, 0), [P((3, 3))], (), 0.0) == INF  # no segment
    for reach in (0.0, INF, -1.0):
        assert ob._ray_clearance((0, 0), (1, 0), [wall], [box], reach) == pytest.approx(7.0)


def test_ray_primitives():
    assert ob._ray_segment_t((0, 0), (2, 0), (6, -1), (6, 1)) == pytest.approx(3.0)  # direction as given
    assert ob._ray_segment_t((0, 0), (1, 0), (6, 1), (6, 2)) == INF
    assert ob._ray_box_t((0, 0), (1, 1), (5, 5, 6, 6)) == pytest.approx(5.0)
    assert ob._ray_box_t((0, 0), (1, 1), (5, -2, 6, 5)) == pytest.approx(5.0)  # grazes a corner
    assert ob._ray_box_t((0, 0), (-1, 0), (5, -2, 6, 5)) == INF
    assert ob._ray_box_t((0, 0), (0, 0), (-1, -1, 1, 1)) == 0.0
    assert ob._ray_box_t((3, 0), (0, 0), (-1, -1, 1, 1)) == INF
    with pytest.raises(ValueError):
        ob._ray_box_t((0, 0), (1, 0), (1, 2, 3))
    assert ob._cross2((1, 0), (0, 1)) == 1.0 and ob._cross2((0, 1), (1, 0)) == -1.0


def test_bulge_clearance_is_the_nearer_side_edge():
    assert ob._bulge_clearance((0, 0), (0, 1), (1, 0), 10, (), (), 0.0) == INF
    box = (8, 6, 9, 7)  # only over the far edge at x = 10? no: between the edges
    assert ob._bulge_clearance((0, 0), (0, 1), (1, 0), 10, (), [box], 0.0) == INF
    far = (9, 4, 12, 5)
    assert ob._bulge_clearance((0, 0), (0, 1), (1, 0), 10, (), [far], 0.0) == pytest.approx(4.0)
    assert ob._bulge_clearance((0, 0), (0, 1), (1, 0), 0.0, (), [far], 0.0) == ob._ray_clearance(
        (0, 0), (0, 1), (), [far], 0.0
    )


def test_point_distances():
    pl = P((0, 0), (10, 0), (10, 10))
    assert ob._pt_polyline_dist((5, 3), pl) == pytest.approx(3.0)
    assert ob._pt_polyline_dist((10, 10), pl) == pytest.approx(0.0, abs=1e-9)
    assert ob._pt_polyline_dist((5, 3), P((1, 1))) == INF
    assert ob._pt_polyline_dist((3, 4), P((0, 0), (0, 0))) == pytest.approx(5.0)
    assert ob._pt_box_dist((1, 1), (0, 0, 2, 2)) == 0.0
    assert ob._pt_box_dist((5, 6), (0, 0, 2, 2)) == pytest.approx(5.0)


# --- side choice ------------------------------------------------------------------------------

S = P((0, 0), (100, 0))


@pytest.mark.parametrize(
    "corners, seg, others, obstacles, side",
    [
        (S, 0, (), (), 1.0),
        (S, 0, [P((0, -40), (100, -40))], (), 1.0),
        (S, 0, [P((0, 40), (100, 40))], (), -1.0),
        (P((0, 0), (100, 0), (100, 100)), 1, [P((0, 40), (100, 40))], (), 1.0),  # concave side
        (S, 0, (), [(40, 20, 60, 40)], -1.0),  # flip away from the box at the tip
        (P((0, 0), (100, 0), (100, 100)), 0, (), [(40, 20, 60, 40)], -1.0),  # flip overrides concave
        (S, 0, (), [(40, 20, 60, 40), (40, -40, 60, -20)], 1.0),  # both sides alike
        (S, 0, (), [(40, 31, 60, 40), (40, -60, 60, -32)], 1.0),  # opposite exactly 1.0 farther
        (S, 0, (), [(40, 60, 60, 70)], 1.0),  # d_side equals the probe
        (S, 0, (), np.array([[40.0, 20, 60, 40], [0, 200, 1, 201]]), -1.0),  # boxes as an array
    ],
)
def test_open_side(corners, seg, others, obstacles, side):
    for centroid in (None, (0, -1e3)):
        assert ob._open_side(corners, seg, centroid, others, obstacles, 30.0) == side


# --- length excursions ------------------------------------------------------------------------


def test_add_staple_centres_on_an_open_run():
    out = ob._add_staple(S, None, 30.0, (), (), None, "r")
    np.testing.assert_allclose(out, [(0, 0), (35, 0), (35, 30), (65, 30), (65, 0), (100, 0)], atol=1e-6)
    out = ob._add_staple(P((0, 0), (60, 0)), None, 30.0, (), (), None, "r")
    np.testing.assert_allclose(out, [(0, 0), (15, 0), (15, 30), (45, 30), (45, 0), (60, 0)], atol=1e-6)


def test_add_staple_too_short_notes_and_returns_the_route():
    notes = []
    out = ob._add_staple(P((0, 0), (50, 0)), None, 30.0, (), (), notes, "route 3")
    np.testing.assert_array_equal(out, P((0, 0), (50, 0)))
    assert notes == [
        "route 3: straight run 50.0 um < 60.0 um, no feasible staple; route keeps 0 bends and no length DOF"
    ]


RUN = P((0, 0), (200, 0))  # floor 30: mouth 30, mouth centres 30 .. 170 in steps of 4.375


@pytest.mark.parametrize(
    "boxes, legs, y",
    [
        # Boxes 10 off the run, wider than the mouth, on both sides (so the side stays +1): the
        # free positions nearest the middle are 65 and 135, equally far; the first wins.
        ([(80.5, 10, 119.5, 12), (80.5, -12, 119.5, -10)], (50.0, 80.0), 30.0),
        # A box that lies between the legs is not seen.
        ([(90, 10, 110, 12), (90, -12, 110, -10)], (85.0, 115.0), 30.0),
        # The default side is blocked everywhere, the other side has room for the depth.
        ([(-10, 10, 210, 12), (-10, -50, 210, -48)], (85.0, 115.0), -30.0),
    ],
)
def test_add_staple_ranks_positions_by_room_side_and_middle(boxes, legs, y):
    out = ob._add_staple(RUN, None, 30.0, (), boxes, None, "r")
    assert ob._open_side(RUN, 0, None, (), boxes, 90.0) == 1.0
    np.testing.assert_allclose(out, [(0, 0), (legs[0], 0), (legs[0], y), (legs[1], y), (legs[1], 0), (200, 0)],
                               atol=1e-6)


@pytest.mark.parametrize("others, boxes, spacing", [
    # Neither side has room for the depth.
    ((), [(-10, 10, 210, 12), (-10, -22, 210, -20)], 0.0),
    # Room exactly the depth puts the far side on the neighbour; one spacing more is needed.
    ((P((-10, 30), (210, 30)), P((-10, -30), (210, -30))), (), 0.0),
    ((P((-10, 32), (210, 32)), P((-10, -32), (210, -32))), (), 3.0),
])
def test_add_staple_without_room_is_left_out_with_a_note(others, boxes, spacing):
    notes = []
    out = ob._add_staple(RUN, None, 30.0, others, boxes, notes, "r", spacing=spacing)
    np.testing.assert_array_equal(out, RUN)
    assert notes == [f"r: no staple keeps {spacing:g} um from the other routes and clear of the obstacles; "
                     "route keeps 0 bends and no length DOF"]


def test_add_staple_keeps_the_spacing_it_is_given():
    # 33 above and below: the staple fits with spacing 3 and its far side keeps exactly 3.
    others = (P((-10, 33), (210, 33)), P((-10, -33), (210, -33)))
    out = ob._add_staple(RUN, None, 30.0, others, (), None, "r", spacing=3.0)
    assert len(out) == 6 and abs(out[2, 1]) == pytest.approx(30.0)


def test_staple_far_side_stays_out_of_a_box_between_its_legs():
    boxes = [(90, 10, 110, 50), (90, -50, 110, -10)]
    out = ob._add_staple(np.array([(0.0, 0.0), (200.0, 0.0)]), None, 30.0, (), boxes, None, "r")
    far = out[2:4]
    assert len(out) == 6 and far[0, 1] == far[1, 1]
    lo, hi = sorted(far[:, 0])
    assert hi < 90.0 or lo > 110.0  # the top run misses both boxes' x range


def test_add_staple_need_raises_the_room_it_asks_for():
    # Room 40 on the default side, 45 below: with need 50 more room wins, with depth alone both tie.
    boxes = [(-10, 40, 210, 42), (-10, -47, 210, -45)]
    assert ob._add_staple(RUN, None, 30.0, (), boxes, None, "r")[2, 1] == pytest.approx(30.0)
    assert ob._add_staple(RUN, None, 30.0, (), boxes, None, "r", need=50.0)[2, 1] == pytest.approx(-30.0)


def _boxed_l(room):
    # An L whose plain and mirrored holes both have `room` in front of them.
    return P((0, 0), (40, 0), (40, 40)), [(40 + room, -5, 60, 20), (25, -60, 45, -room)]


def test_pick_primitive():
    c = P((0, 0), (30, 0), (30, 40), (80, 40))  # holes at both corners; loop on segment 1 needs 30
    assert ob._pick_primitive(c, F, F, (0, 0), (), (), None) == ("hole", (2, False))
    assert ob._pick_primitive(c, F, F, (0, 0), (), (), False) == ("loop", 1)
    short = P((0, 0), (14, 0), (14, 14))
    assert ob._pick_primitive(short, F, F, (0, 0), (), (), True) == (None, None)
    assert ob._pick_primitive(short, F, F, (0, 0), (), (), None) == (None, None)
    # Only a hole fits: the hole whatever its room; holes only: never a loop.
    l_hole = P((0, 0), (10, 0), (10, 22))
    assert ob._pick_primitive(l_hole, F, 1e6, None, (), [(-100, -100, 100, 100)], None)[0] == "hole"
    l_loop = P((0, 0), (40, 0))  # a loop fits, a hole needs a corner
    assert ob._pick_primitive(l_loop, F, F, (0, 0), (), (), True) == (None, None)
    assert ob._pick_primitive(l_loop, F, F, (0, 0), (), (), None) == ("loop", 0)
    # A hole whose room reaches need (within the tolerance) beats the loop; a little less does not.
    # The ray parameters carry the 1e-9 relative error of the unit directions.
    for room, kind in ((F - 1e-10, "hole"), (F - 1e-7, "loop"), (5.0, "loop")):
        l_route, boxes = _boxed_l(room)
        assert ob._pick_primitive(l_route, F, F, (20, 0), (), boxes, None)[0] == kind


@pytest.mark.parametrize("extra, kind", [(0.0, "hole"), (0.5e-9, "hole"), (2e-9, "loop"), (1e-6, "loop")])
def test_hole_beats_the_loop_down_to_need_less_the_tolerance(extra, kind):
    # Measured against the room the picker itself sees, so the boundary sits at need - 1e-9.
    c, boxes = _boxed_l(5.0)
    ci, mirror = ob._feasible_hole(c, F, (), boxes)
    room = ob._bulge_clearance(c[ci], ob._hole_bulge_dir(c, ci, mirror), ob._hole_span_dir(c, ci, mirror), F, (),
                               boxes, 0.0)
    assert room == pytest.approx(5.0)
    assert ob._pick_primitive(c, F, room + extra, (20, 0), (), boxes, None)[0] == kind


def test_nesting_joins_only_us_on_one_axis():
    # A U opening along x and one opening along y: neither arm may move by the other's coordinates.
    raw = [P((0, -10), (0, 0), (10, 0), (10, 5), (0, 5), (0, 20)),
           P((-50, 40), (20, 40), (20, 50), (25, 50), (25, 40), (60, 40))]
    before = [r.copy() for r in raw]
    ob._reorient_and_nest([0, 1], raw, [100.0, 90.0], 2.0, 3.0, lambda r: [], ())
    for got, was in zip(raw, before):
        np.testing.assert_array_equal(got, was)


def test_apply_monotone_detour():
    notes = []
    c = P((0, 0), (30, 0), (30, 40), (80, 40))
    for width in (F, 123.0):
        out = ob._apply_monotone_detour(c, None, F, width, notes=notes, label="route 0")
        np.testing.assert_allclose(out, [(0, 0), (30, 0), (30, 50), (40, 50), (40, 40), (80, 40)], atol=1e-6)
    assert notes == []
    np.testing.assert_allclose(
        ob._apply_monotone_detour(S, None, 30.0, 0.0), [(0, 0), (35, 0), (35, 30), (65, 30), (65, 0), (100, 0)],
        atol=1e-6,
    )
    tiny = P((0, 0), (5, 0), (5, 5))
    out = ob._apply_monotone_detour(tiny, None, F, F, notes=notes, label="route 2")
    np.testing.assert_array_equal(out, tiny)
    assert notes == ["route 2: no corner can host a feasible length DOF; route left as routed"]


def test_add_dof_excursions():
    # n = 2 on a straight route: a staple, then one hole or loop on the staple route.
    out = ob._add_dof_excursions(P((0, 0), (300, 0)), 2, (150, -50), 30.0, 30.0)
    assert len(out) in (8, 10) and ob._raw_slack(out) == pytest.approx(4 * 30.0, abs=1e-6)
    assert_manhattan_alternating(out)
    # n = 0: the staple still comes; a bent route comes back unchanged without a note.
    assert len(ob._add_dof_excursions(S, 0, None, 30.0, 30.0)) == 6
    notes = []
    bent = P((0, 0), (30, 0), (30, 40), (80, 40))
    assert ob._add_dof_excursions(bent, 0, None, F, F, notes=notes) is not None and notes == []
    # No host: the note with the longest interior segment; excursions so far are kept.
    notes = []
    out = ob._add_dof_excursions(P((0, 0), (14, 0), (14, 14)), 1, None, F, F, notes=notes, label="route 4")
    assert len(out) == 3
    assert notes == [
        "route 4: no host for a length DOF — needs an interior segment >= 30.0 um for a +4 loop or a corner "
        "with an outgoing leg >= 20.0 um for a +2 hole (longest interior segment is 14.0 um); not added"
    ]
    notes = []
    ob._add_dof_excursions(P((0, 0), (50, 0)), 3, None, 30.0, 30.0, notes=notes, label="")
    assert notes and notes[0].startswith(": straight run 50.0 um")


def test_add_dof_excursions_asks_at_least_the_floor():
    # The holes have 20 of room: enough for need 5 but not for the floor 30, so a loop comes.
    c = P((0, 0), (200, 0), (200, 200))
    boxes = [(220, -5, 300, 50), (150, -100, 210, -20)]
    assert ob._pick_primitive(c, 30.0, 5.0, (100, 100), (), boxes, None)[0] == "hole"
    for need in (5.0, None):
        out = ob._add_dof_excursions(c, 1, (100, 100), 30.0, 30.0, obstacles=boxes, need=need)
        assert len(out) == len(c) + 4
        assert_manhattan_alternating(out)


def test_loop_excursion_stays_manhattan_and_long_enough():
    c = P((0, 0), (20, 0), (20, 100), (60, 100))
    out = ob._add_dof_excursions(c, 1, (0, 50), F, F, two_bend=False)
    assert len(out) == 8 and ob._raw_slack(out) == pytest.approx(2 * F, abs=1e-6)
    assert_manhattan_alternating(out)


# --- minimum length freedom -------------------------------------------------------------------


def test_ensure_min_dof():
    assert ob._ensure_min_dof([], None, 30.0, 30.0) == []
    bent = [P((0, 0), (10, 0), (10, 10), (20, 10)), P((0, 5), (9, 5), (9, 15), (20, 15))]
    out = ob._ensure_min_dof(bent, None, 30.0, 30.0)
    assert all(isinstance(o, np.ndarray) and np.array_equal(o, b) for o, b in zip(out, bent))
    notes = []
    routes = [P((0, 0), (100, 0)), P((0, 0), (50, 0)), P((0, 3), (100, 3))]
    before = [r.copy() for r in routes]
    out = ob._ensure_min_dof(routes, None, 30.0, 30.0, notes=notes)
    assert len(out[0]) == 6 and len(out[2]) == 6
    np.testing.assert_array_equal(out[1], routes[1])
    assert notes == [
        "route 1 (ensure_min_dof): straight run 50.0 um < 60.0 um, no feasible staple; route keeps 0 bends and "
        "no length DOF"
    ]
    assert all(np.array_equal(a, b) for a, b in zip(routes, before))


def test_ensure_min_dof_sees_earlier_excursions(monkeypatch):
    routes = [P((0, 0), (100, 0)), P((0, 0), (20, 0), (20, 50), (60, 50)), P((0, -40), (100, -40))]
    seen = []
    real = ob._add_dof_excursions

    def spy(c, n, *args, **kw):
        seen.append([len(o) for o in kw["others"]])
        return real(c, n, *args, **kw)

    monkeypatch.setattr(ob.detours, "_add_dof_excursions", spy)
    out = ob._ensure_min_dof(routes, None, 30.0, 30.0, two_bend=True, spacing=3.0)
    # Route 2 is measured against route 0 with its staple (6 rows).
    assert seen == [[4, 2], [6, 4]]
    assert len(out[0]) == len(out[2]) == 6
    assert out[1] is routes[1]


# --- U-shapes ---------------------------------------------------------------------------------

U = P((0, -10), (0, 0), (10, 0), (10, 5), (0, 5), (0, 20))


def test_u_shape_helpers():
    assert ob._find_u(U) == (1, 0, 0.0, 10.0)
    assert ob._u_arms(U, 1, 0) == (0.0, 5.0)
    np.testing.assert_array_equal(ob._flip_u(U, 1, 0), P((0, -10), (0, 0), (-10, 0), (-10, 5), (0, 5), (0, 20)))
    assert l1_length(ob._flip_u(U, 1, 0)) == l1_length(U)
    np.testing.assert_array_equal(
        ob._widen_u(U, 1, 0, -3.0, 8.0), P((0, -10), (0, -3), (10, -3), (10, 8), (0, 8), (0, 20))
    )
    assert ob._find_u(P((0, -10), (0, 0), (10, 0), (10, 5), (2, 5), (2, 20))) is None
    assert ob._find_u(P((0, 0), (10, 0), (10, 10), (20, 10), (20, 20))) is None
    assert ob._find_u(U[:3]) is None
    # Two U's: the deeper one wins wherever it lies; of equal depths the first.
    two = P((0, -10), (0, 0), (5, 0), (5, 5), (0, 5), (0, 20), (30, 20), (30, 25), (0, 25), (0, 40))
    assert ob._find_u(two) == (5, 0, 0.0, 30.0)
    same = P((0, -10), (0, 0), (5, 0), (5, 5), (0, 5), (0, 20), (5, 20), (5, 25), (0, 25), (0, 40))
    assert ob._find_u(same)[0] == 1
    np.testing.assert_array_equal(U, P((0, -10), (0, 0), (10, 0), (10, 5), (0, 5), (0, 20)))


def _others_of(raw):
    return lambda r: [c for k, c in enumerate(raw) if k != r]


def test_reorient_and_nest_widens_around_the_longer_route():
    long_u = P((0, -20), (0, 0), (20, 0), (20, 5), (0, 5), (0, 30))
    short_u = P((0, -20), (0, 1), (10, 1), (10, 4), (0, 4), (0, 30))
    raw = [long_u, short_u]
    lens = [l1_length(c) for c in raw]
    ob._reorient_and_nest([0, 1], raw, lens, 2.0, 3.0, lambda r: [], ())
    assert raw[0] is long_u
    assert ob._u_arms(raw[1], 1, 0) == (-3.0, 8.0)
    # Too short a segment after widening: the route keeps its U.
    raw = [long_u, short_u]
    ob._reorient_and_nest([0, 1], raw, lens, 40.0, 3.0, lambda r: [], ())
    assert raw[1] is short_u


def test_reorient_flips_towards_the_freer_side():
    long_u = P((0, -50), (0, 0), (80, 0), (80, 5), (0, 5), (0, 50))
    short_u = P((100, -50), (100, 0), (110, 0), (110, 5), (100, 5), (100, 50))  # opens towards +x
    wall = P((115, -100), (115, 100))
    raw = [long_u, short_u, wall]
    lens = [l1_length(c) for c in raw[:2]] + [0.0]
    ob._reorient_and_nest([0, 1], raw, lens, 2.0, 3.0, _others_of(raw), ())
    np.testing.assert_array_equal(raw[1][:, 0], [100, 100, 90, 90, 100, 100])
    assert raw[2] is wall
    # Without anything around both sides are infinite: nothing flips (the U is still widened).
    raw = [long_u, short_u]
    ob._reorient_and_nest([0, 1], raw, lens[:2], 2.0, 3.0, lambda r: [], ())
    np.testing.assert_array_equal(raw[1][:, 0], short_u[:, 0])
    # A route short of the longest by no more than two floors is not turned.
    raw = [long_u, short_u, wall]
    deficit = lens[0] - lens[1]
    ob._reorient_and_nest([0, 1], raw, lens, deficit / 2, 3.0, _others_of(raw), ())
    np.testing.assert_array_equal(raw[1][:, 0], short_u[:, 0])


def test_reorient_and_nest_changes_nothing_without_u():
    raw = [P((0, 0), (10, 0), (10, 10)), P((0, 5), (5, 5), (5, 10))]
    before = list(raw)
    ob._reorient_and_nest([0, 1], raw, [20, 10], 1.0, 3.0, lambda r: [], ())
    ob._reorient_and_nest([], raw, [20, 10], 1.0, 3.0, lambda r: [], ())
    assert all(a is b for a, b in zip(raw, before))


def test_reorient_and_nest_leaves_port_u_shapes_alone():
    # The shorter route's only U opens at its start port: flipping it would send the route out of
    # the back of the port and widening it would move the port.
    long_u = P((0, -50), (0, 0), (80, 0), (80, 5), (0, 5), (0, 50))
    port_u = P((100, 0), (110, 0), (110, 5), (100, 5), (100, 50))
    wall = P((115, -100), (115, 100))
    raw = [long_u, port_u, wall]
    ob._reorient_and_nest([0, 1], raw, [l1_length(long_u), l1_length(port_u), 0.0], 2.0, 3.0, _others_of(raw), ())
    assert raw[1] is port_u


# --- bend-count filler ------------------------------------------------------------------------


def test_fill_stairs_to():
    c = P((0, 0), (20, 0), (20, 20))
    assert ob._fill_stairs_to(c, 1, F) is c
    out = ob._fill_stairs_to(c, 3, F)
    assert len(out) == 5 and l1_length(out) == pytest.approx(40.0)
    assert_manhattan_alternating(out)
    # Odd difference: ends one past the target.
    long_l = P((0, 0), (200, 0), (200, 200))
    assert ob._bend_count(ob._fill_stairs_to(long_l, 4, F)) == 5
    notes = []
    assert len(ob._fill_stairs_to(P((0, 0), (50, 0)), 2, F, notes=notes, label="route 3")) == 2
    assert notes == [
        "route 3: no corner can host a count-filler at feasible size (a stair needs 20.0 um on both legs, a hole "
        "on the outgoing one); bend count stops at 0 (group target 2)"
    ]
    notes = []
    out = ob._fill_stairs_to(c, 5, F, notes=notes)
    assert ob._bend_count(out) == 3 and notes[0].startswith(": no corner can host")
    assert notes[0].endswith("bend count stops at 3 (group target 5)")


def test_fill_stairs_uses_holes_where_no_stair_fits():
    c = P((0, 0), (5, 0), (5, 40))  # incoming leg too short for a stair, outgoing long enough for a hole
    out = ob._fill_stairs_to(c, 3, F)
    assert len(out) == 5 and l1_length(out) == pytest.approx(45.0 + 2 * F)


# --- group plans ------------------------------------------------------------------------------


def _h_route(y, x_end=200.0):
    return P((0, y), (20, y), (20, y + 40), (x_end, y + 40), (x_end, y + 80))


def test_aligned_loop_plan_nests_towards_the_bulge():
    routes = {0: _h_route(0.0), 1: _h_route(3.0)}
    lens = {0: 300.0, 1: 300.0}
    plan = ob._aligned_loop_plan([0, 1], routes, F, 2.0, np.array([100.0, -50.0]), (), lens)
    assert plan[0][0] == plan[1][0] == 2
    (_, c0, d0, m0, s0), (_, c1, d1, m1, s1) = plan[0], plan[1]
    assert (d0, m0, d1, m1) == (F, F, F + 2.0, F + 4.0)  # y = 40 route ranks first when bulging up
    assert s0 == s1 == 1.0 and c0[1] == 40.0 and c1[1] == 43.0 and c0[0] == c1[0] == 100.0
    # The lower route is the short one: the loops bulge down and it gets the bigger loop.
    plan = ob._aligned_loop_plan([0, 1], routes, F, 2.0, np.array([100.0, -50.0]), (), {0: 250.0, 1: 300.0})
    assert plan[0][4] == -1.0 and plan[0][2] == F + 2.0 and plan[1][2] == F
    loops = [ob._straight_segment_loop(routes[r], *plan[r][:1], plan[r][2], plan[r][3], plan[r][4], center=plan[r][1])
             for r in (0, 1)]
    for lp in loops:
        assert_manhattan_alternating(lp)


def test_aligned_loop_plan_rejections():
    routes = {0: _h_route(0.0), 1: _h_route(3.0)}
    lens = {0: 300.0, 1: 300.0}
    assert ob._aligned_loop_plan([0], routes, F, 2.0, (0, 0), (), lens) is None
    # Shared index with differing axes.
    other = {0: routes[0], 1: P((0, 3), (0, 43), (180, 43), (180, 83), (200, 83))}
    assert ob._aligned_loop_plan([0, 1], other, F, 2.0, (100, 0), (), lens) is None
    # Segments 1 (vertical) and 2 (horizontal) can both carry the loops; a box in the bulge of
    # segment 2 leaves segment 1, and one in front of segment 1 as well leaves nothing.
    assert ob._aligned_loop_plan([0, 1], routes, F, 2.0, (100, 0), (), lens)[0][0] == 2
    box = (0, 44, 300, 50)
    assert ob._aligned_loop_plan([0, 1], routes, F, 2.0, (100, 0), [box], lens)[0][0] == 1
    assert ob._aligned_loop_plan([0, 1], routes, F, 2.0, (100, 0), [box, (-20, 0, 15, 60)], lens) is None
    # The common window is empty when the wider loop does not fit beside the required runs.
    assert ob._aligned_loop_plan([0, 1], routes, F, 90.0, (100, 0), (), lens) is None


def test_nested_hole_plan_and_turns():
    a = P((0, 0), (100, 0), (100, 100))
    b = P((0, 5), (103, 5), (103, 100))
    routes = {0: a, 1: b}
    plan = ob._nested_hole_plan([0, 1], routes, F, 2.0, ())
    # Bulge along +x: a's corner (x = 100) ranks first; pitch max(3, 5) = 5, grow 7.
    assert plan == {0: (1, False, F, F), 1: (1, False, F + 7.0, F + 7.0)}
    assert ob._nested_hole_plan([0], routes, F, 2.0, ()) is None
    assert ob._nested_hole_plan([0, 2], {0: a, 2: P((0, 0), (10, 0))}, F, 2.0, ()) is None
    # An obstacle in front of the plain holes leaves the mirrored ones (bulging -y, landing on the
    # incoming leg).
    plan = ob._nested_hole_plan([0, 1], routes, F, 2.0, [(105, 0, 140, 60)])
    assert plan is not None and plan[0][1] is True
    assert ob._is_nested_turn([0, 1], routes) is True
    assert ob._is_nested_turn([0, 1], {0: a, 1: P((0, 0), (10, 0), (10, 10), (20, 10))}) is False
    assert ob._is_nested_turn([0, 1], {0: a, 1: P((0, 0), (10, 0), (10, -10))}) is False
    assert ob._is_nested_turn([], {}) is False


def test_nested_hole_plan_landing_leg_bound():
    # Last interior corner: the plain hole lands on the port leg, which needs step + floor / 2.
    a = P((0, 0), (100, 0), (100, 15))
    b = P((0, 5), (103, 5), (103, 15 + 7 + 5 - 1e-6))
    assert ob._nested_hole_plan([0, 1], {0: a, 1: b}, F, 2.0, ()) is not None
    b = P((0, 5), (103, 5), (103, 5 + 17 + 5 - 1e-6))
    plan = ob._nested_hole_plan([0, 1], {0: a, 1: b}, F, 2.0, ())
    assert plan is None or plan[0][1] is True


def test_bad_coordinates_never_crash():
    nan = math.nan
    box = (0, 0, 1, 1)
    wall = P((5, -5), (5, 5))
    assert ob._ray_clearance((nan, 0), (1, 0), [wall], (), 0.0) == INF  # no segment hit
    assert ob._ray_clearance((0, 0), (1, 0), [P((nan, -5), (5, 5))], [box], 0.0) == 0.0
    assert ob._ray_clearance((0, 0), (nan, nan), [wall], [(3, -1, 4, 1)], 0.0) in (0.0, INF)
    assert np.isnan(ob._corner_hole(P((0, 0), (nan, 0), (5, 5)), 1, 1, 1)).any()
    c, _ = ob._collapse_to_corners(P((0, 0), (nan, 0), (nan, 0), (5, 5)))
    assert len(c) >= 2


def test_excursion_gaps_measure_only_what_changed():
    before = P((0, 0), (100, 0))
    after = P((0, 0), (40, 0), (40, 20), (60, 20), (60, 0), (100, 0))
    others = [P((0, -1), (100, -1)), P((45, 23), (55, 23)), P((30, 5), (30, 25))]
    boxes = [(70, 5, 80, 30), (45, 15, 55, 22)]
    gaps = ob._excursion_gaps(before, after, others, boxes)
    # The legs start on the run, 1 above the long route; the changed part is 3 below the short
    # route, 10 from the vertical one, 10 from the first box and runs through the second.
    np.testing.assert_allclose(gaps, [1.0, 3.0, 10.0, 10.0, 0.0])
    # A route 1 below the kept run's far end is 20 from the changed part: the kept run is not measured.
    assert ob._excursion_gaps(before, after, [P((80, -1), (100, -1))], ())[0] == pytest.approx(np.hypot(20, 1))
    np.testing.assert_allclose(ob._excursion_gaps(np.empty((0, 2)), before, others, boxes)[:1], [1.0])
    assert np.all(np.isinf(ob._excursion_gaps(before, before, others, boxes)))


@pytest.mark.parametrize("other, spacing, fits", [
    (P((-10, 23), (110, 23)), 3.0, True),      # exactly the spacing above the staple
    (P((-10, 22.5), (110, 22.5)), 3.0, False),
    (P((-10, 22.5), (110, 22.5)), 2.0, True),
    (P((50, 10), (50, 30)), 0.0, False),       # crossing, whatever the spacing
    (P((-10, -1), (110, -1)), 3.0, True),      # closer than the spacing already before
])
def test_excursion_fits(other, spacing, fits):
    before = P((0, 0), (100, 0))
    after = P((0, 0), (40, 0), (40, 20), (60, 20), (60, 0), (100, 0))
    assert ob._excursion_fits(before, after, [other], (), spacing) is fits


def test_excursion_fits_keeps_half_the_spacing_off_boxes_and_its_own_route_uncrossed():
    before = P((0, 0), (100, 0))
    after = P((0, 0), (40, 0), (40, 20), (60, 20), (60, 0), (100, 0))
    assert ob._excursion_fits(before, after, [], [(0, 21.5, 100, 30)], 3.0)
    assert not ob._excursion_fits(before, after, [], [(0, 21.4, 100, 30)], 3.0)
    knot = P((0, 0), (40, 0), (40, 20), (20, 20), (20, -10), (100, -10))
    assert not ob._excursion_fits(before, knot, [], (), 0.0)
