import json
import math
import warnings

import jax.numpy as jnp
import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from conftest import SCENES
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


def test_axis_alignment_of_tangents():
    cases = [([0.0, -1.0], True), ([1.0, 0.001], False), ([0.0, 0.0], True), ([0.7071, 0.7071], False),
             ([math.nan, 1.0], False)]
    for t, ok in cases:
        assert ports_are_axis_aligned(np.array(t)) is ok
    batch = np.array([[[1.0, 0.0], [-1.0, 0.0]], [[0.0, 1.0], [0.0, -1.0]]])
    assert ports_are_axis_aligned(batch) is True
    assert ports_are_axis_aligned(jnp.asarray(batch).at[1, 1, 0].set(0.01)) is False
    assert ports_are_axis_aligned(np.zeros((0, 2))) is True
    assert ports_are_axis_aligned([[1.0, 0.01]], tol=0.02) is True


# --------------------------------------------------------------------------- topology extraction

class Spy:
    """Records every call; answers with `fn` (default: the first argument back, as a new array)."""

    def __init__(self, fn=None):
        self.calls, self.results = [], []
        self.fn = fn or (lambda *a, **k: np.array(a[0], dtype=float))

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        self.results.append(self.fn(*args, **kwargs))
        return self.results[-1]


def _pivots(routes, n=8):
    """Ports and n internal pivots per route: the interior corners, then points along the last segment."""
    b = len(routes)
    pc = np.zeros((b, 2, 2))
    piv = np.zeros((b, n, 2))
    for i, r in enumerate(routes):
        r = np.asarray(r, dtype=float)
        pc[i] = r[0], r[-1]
        inner = list(r[1:-1])
        a = r[-2]
        for t in np.linspace(0.2, 0.8, n - len(inner)):
            inner.append(a + t * (r[-1] - a))
        piv[i] = inner
    return jnp.asarray(piv, dtype=jnp.float32), jnp.asarray(pc, dtype=jnp.float32)


L_ROUTES = [[(0, 0), (20, 0), (20, 30)], [(0, 10), (10, 10), (10, 30)], [(50, 0), (50, 20), (70, 20)]]
MIXED = [[(0, 0), (10, 0), (10, 20), (30, 20), (30, 40), (50, 40)],  # 6 corners
         [(0, 50), (20, 50), (20, 80), (40, 80)],  # 4 corners
         [(0, 100), (60, 100)]]  # straight
TANGENTS = jnp.zeros((3, 2, 2))


def test_short_routes_pad_to_five_corners_and_have_no_free_rail():
    piv, pc = _pivots(L_ROUTES)
    topo, rails0, applicable = extract_topology(piv, pc, TANGENTS, 5.0, ensure_min_dof=False)
    assert list(topo) == ["corners0", "horiz", "rail0", "free_mask", "last_valid", "reason", "dof_missing", "notes"]
    assert applicable is False
    assert topo["reason"] == ("no tunable rails (every route is a straight or an L, and ensure_min_dof=False "
                              "forbids adding a detour they did not have)")
    c0 = np.asarray(topo["corners0"])
    assert topo["corners0"].dtype == jnp.float32 and c0.shape == (3, 5, 2)
    assert topo["horiz"].dtype == jnp.bool_ and topo["free_mask"].dtype == jnp.bool_
    assert topo["rail0"].dtype == jnp.float32 and topo["last_valid"].dtype == jnp.int32
    assert not np.asarray(topo["free_mask"]).any() and topo["free_mask"].shape == (3, 4)
    np.testing.assert_array_equal(np.asarray(topo["last_valid"]), [2, 2, 2])
    for b, r in enumerate(L_ROUTES):
        np.testing.assert_array_equal(c0[b, :3], r)
        np.testing.assert_array_equal(c0[b, 2:], [r[-1]] * 3)
        np.testing.assert_array_equal(np.asarray(topo["rail0"])[b, 2:], [r[-1][0]] * 2)
        assert not np.asarray(topo["horiz"])[b, 2:].any()
    np.testing.assert_array_equal(np.asarray(topo["horiz"])[:, :2], [[True, False], [True, False], [False, True]])
    assert topo["dof_missing"] == [] and topo["notes"] == []


def test_rails_of_mixed_routes_rebuild_their_corners():
    piv, pc = _pivots(MIXED)
    piv_before, pc_before = np.asarray(piv).copy(), np.asarray(pc).copy()
    topo, rails0, applicable = extract_topology(piv, pc, TANGENTS, 5.0, ensure_min_dof=False)
    assert applicable is True and topo["reason"] == ""
    np.testing.assert_array_equal(np.asarray(topo["last_valid"]), [5, 3, 1])
    np.testing.assert_array_equal(np.asarray(topo["free_mask"]), [[False, True, True, True, False],
                                                                  [False, True, False, False, False],
                                                                  [False] * 5])
    np.testing.assert_array_equal(np.asarray(topo["rail0"])[0], [0, 10, 20, 30, 40])
    assert rails0 is not topo["rail0"] and rails0.dtype == jnp.float32
    np.testing.assert_array_equal(np.asarray(rails0), np.asarray(topo["rail0"]))
    np.testing.assert_array_equal(np.asarray(build_manhattan_pivots(rails0, topo)), np.asarray(topo["corners0"]))
    np.testing.assert_array_equal(np.asarray(piv), piv_before)
    np.testing.assert_array_equal(np.asarray(pc), pc_before)


def test_non_manhattan_route_makes_the_topology_inapplicable():
    routes = [MIXED[0], [(0, 50), (20, 70), (40, 70)]]  # |dx| == |dy|: counts as vertical
    piv, pc = _pivots(routes)
    topo, _, applicable = extract_topology(piv, pc, TANGENTS[:2], 5.0, ensure_min_dof=False)
    assert applicable is False and topo["reason"] == "batch contains a non-manhattan route"
    assert len(topo) == 8
    np.testing.assert_array_equal(np.asarray(topo["horiz"])[1, :2], [False, True])
    assert float(topo["rail0"][1, 0]) == 0.0  # the x of the diagonal's first corner


@pytest.mark.parametrize("kwargs, floor", [
    (dict(), 10.0 * 1.4162503480911255),
    (dict(target_radius=0), 10.0 * 1.4162503480911255),
    (dict(bend_type="arc"), 10.0),
    (dict(bend_type="circular", target_radius=4.0), 8.0),
    (dict(target_radius=4.0), 8.0 * 1.4162503480911255),
    (dict(bend_type="arc", bend_runway_factor=2.0), 20.0),
])
def test_floor_and_arguments_handed_to_the_min_dof_pass(monkeypatch, kwargs, floor):
    spy = Spy(lambda cl, *a, **k: list(cl))
    monkeypatch.setattr(ob.topology, "_ensure_min_dof", spy)
    piv, pc = _pivots(L_ROUTES)
    topo, _, _ = extract_topology(piv, pc, TANGENTS, 5.0, two_bend_corner_detour=True, **kwargs)
    (args, kw), = spy.calls
    corners_list, centroid, got_floor, width = args
    assert got_floor == floor and width == floor
    np.testing.assert_allclose(centroid, np.vstack([np.asarray(r, float) for r in L_ROUTES]).mean(axis=0))
    assert kw == dict(obstacles=(), two_bend=True, notes=topo["notes"], spacing=3.0)
    assert kw["notes"] is topo["notes"]
    assert topo["reason"] == "no tunable rails (could not synthesize a detour for any route)"


@pytest.mark.parametrize("boxes, expected", [
    (None, ()),
    # A box without interior is no obstacle (the costs' convention for "none").
    (np.zeros((1, 2, 2), np.float32), []),
    (np.asarray([[[3.0, 4.0], [1.0, 2.0]], [[0.0, 0.0], [5.0, 0.0]]]), [[1.0, 2.0, 3.0, 4.0]]),
    (jnp.asarray([[[1.0, 2.0], [3.0, 4.0]], [[-5.0, -6.0], [7.0, 8.5]]]), [[1.0, 2.0, 3.0, 4.0],
                                                                          [-5.0, -6.0, 7.0, 8.5]]),
    (np.zeros((0, 2, 2)), []),
])
def test_obstacle_boxes_become_lists(monkeypatch, boxes, expected):
    spy = Spy(lambda cl, *a, **k: list(cl))
    monkeypatch.setattr(ob.topology, "_ensure_min_dof", spy)
    piv, pc = _pivots(L_ROUTES)
    extract_topology(piv, pc, TANGENTS, 5.0, obstacle_bboxes=boxes)
    got = spy.calls[0][1]["obstacles"]
    assert got == expected and all(type(v) is float for box in got for v in box)


def test_deprecated_option_warns_and_is_passed_on(monkeypatch):
    spy = Spy(lambda raw, *a, **k: [np.array(c) for c in raw])
    monkeypatch.setattr(ob.topology, "_match_group_bend_counts", spy)
    piv, pc = _pivots(L_ROUTES)
    with pytest.warns(DeprecationWarning, match="^bend_matching_on_straight_segments has no effect") as rec:
        extract_topology(piv, pc, TANGENTS, 5.0, length_matching_groups=[[0, 1]], on_straight_segments=True,
                         ensure_min_dof=False, length_matching_bumps=2, route_spacing=4.5, obstacle_bboxes=None)
    assert len(rec) == 1 and rec[0].filename == __file__
    (args, kw), = spy.calls
    assert args[1] == [[0, 1]] and args[5] is True and args[6] == 2 and args[3] == args[4]
    assert kw == dict(obstacles=(), two_bend_corner_detour=None, route_spacing=4.5, notes=kw["notes"],
                      exempt=kw["exempt"])


def test_monotone_detours_without_bend_count_matching(monkeypatch):
    # Route 1 already runs back in y (slack 20), routes 0 and 2 are monotone; route 3 is not grouped.
    routes = [[(0, 0), (20, 0), (20, 30)], [(0, 40), (10, 40), (10, 30), (30, 30), (30, 50)],
              [(0, 100), (60, 100)], [(0, 200), (30, 200), (30, 230)]]
    piv, pc = _pivots(routes)
    kink = lambda c, *a, **k: np.array([c[0], (c[0][0], c[0][1] + 5), (c[-1][0], c[0][1] + 5), c[-1]])  # noqa: E731
    detour = Spy(lambda c, *a, **k: kink(c) if len(c) == 2 else np.array(c))
    match = Spy()
    monkeypatch.setattr(ob.topology, "_apply_monotone_detour", detour)
    monkeypatch.setattr(ob.topology, "_match_group_bend_counts", match)
    topo, _, _ = extract_topology(piv, pc, jnp.zeros((4, 2, 2)), 5.0, length_matching_groups=[[2, 0], [1]],
                                  match_bend_count=False, ensure_min_dof=False)
    assert match.calls == []
    assert [k["label"] for _, k in detour.calls] == ["route 0", "route 2"]
    for (args, kw), b in zip(detour.calls, (0, 2)):
        np.testing.assert_array_equal(args[0], routes[b])
        assert len(kw["others"]) == 3 and kw["notes"] is topo["notes"] and kw["obstacles"] == ()
        for o, j in zip(kw["others"], [j for j in range(4) if j != b]):
            np.testing.assert_array_equal(o, routes[j])
    # Route 0 stayed an L (monotone), route 2 became a staple, route 3 is not grouped.
    assert topo["dof_missing"] == [0]
    np.testing.assert_array_equal(np.asarray(topo["last_valid"]), [2, 4, 3, 2])


@pytest.mark.parametrize("groups", [None, []])
def test_no_groups_means_no_group_detours(monkeypatch, groups):
    detour, match = Spy(), Spy()
    monkeypatch.setattr(ob.topology, "_apply_monotone_detour", detour)
    monkeypatch.setattr(ob.topology, "_match_group_bend_counts", match)
    piv, pc = _pivots(L_ROUTES)
    topo, _, _ = extract_topology(piv, pc, TANGENTS, 5.0, length_matching_groups=groups, ensure_min_dof=False)
    assert detour.calls == [] and match.calls == [] and topo["dof_missing"] == []


# --------------------------------------------------------------------------- group bend-count matching

def _unit(v):
    v = np.asarray(v, dtype=float)
    return v / np.linalg.norm(v)


def _hole(c, ci, delta, step, mirror=False):
    c = np.asarray(c, dtype=float)
    e, u, v = c[ci], _unit(c[ci] - c[ci - 1]), _unit(c[ci + 1] - c[ci])
    pts = ([e + u * delta, e + u * delta + v * step, e + v * step] if not mirror
           else [e - u * step, e - u * step - v * delta, e - v * delta])
    return np.vstack([c[:ci], pts, c[ci + 1:]])


def _loop(c, si, depth, width, side, center=None):
    c = np.asarray(c, dtype=float)
    p, q = c[si], c[si + 1]
    d = _unit(q - p)
    nrm = np.array([-d[1], d[0]]) * side
    m = (p + q) / 2 if center is None else np.asarray(center, dtype=float)
    pts = [m - d * width / 2, m - d * width / 2 + nrm * depth, m + d * width / 2 + nrm * depth, m + d * width / 2]
    return np.vstack([c[:si + 1], pts, c[si + 1:]])


class Kit:
    """Stand-ins for the detour primitives a matching run calls; each one records its calls."""

    def __init__(self, mp):
        self.decline = set()  # (label, two_bend) pairs for which the excursion is given up
        self.shape = {}  # two_bend -> fn(corners) giving the excursion's corners
        self.loop_plan = self.hole_plan = None
        self.nested = False
        self.feasible = (1, False)
        self.room = math.inf
        self.reorient = Spy(lambda *a: None)
        self.add = Spy(self._add)
        self.stairs = Spy(self._stairs)
        self.feasible_hole = Spy(lambda *a, **k: self.feasible)
        self.hole_sizes = Spy(lambda segp, segn, it, ot, floor, mirror=False: (floor, floor))
        self.clearance = Spy(lambda *a, **k: self.room)
        self.aligned = Spy(lambda *a: self.loop_plan)
        self.nested_plan = Spy(lambda *a: self.hole_plan)
        self.seg_loop = Spy(_loop)
        self.corner_hole = Spy(_hole)
        for name, spy in [("_reorient_and_nest", self.reorient), ("_add_dof_excursions", self.add),
                          ("_fill_stairs_to", self.stairs), ("_feasible_hole", self.feasible_hole),
                          ("_hole_sizes", self.hole_sizes), ("_bulge_clearance", self.clearance),
                          ("_aligned_loop_plan", self.aligned), ("_nested_hole_plan", self.nested_plan),
                          ("_straight_segment_loop", self.seg_loop), ("_corner_hole", self.corner_hole)]:
            mp.setattr(ob.groups, name, spy)
        mp.setattr(ob.groups, "_is_nested_turn", lambda routes, cm: self.nested)
        mp.setattr(ob.groups, "_hole_bulge_dir", lambda c, ci, m: np.array([1.0, 0.0]))
        mp.setattr(ob.groups, "_hole_span_dir", lambda c, ci, m: np.array([0.0, 1.0]))

    def _add(self, c, n, centroid, floor, width, others=(), obstacles=(), two_bend=None, need=None, notes=None,
             label="", spacing=0.0):
        if (label, two_bend) in self.decline:
            notes.append(f"{label}: no host for a length DOF — needs {need}")
            return np.array(c, dtype=float)
        if two_bend in self.shape:
            return self.shape[two_bend](c)
        return _hole(c, 1, floor, floor)

    def _stairs(self, c, target, floor, others=(), obstacles=(), notes=None, label="", spacing=0.0):
        while len(c) - 2 < target:
            c = _hole(c, 1, floor / 2, floor / 2)
        return c

    def built_for(self, r):
        return [(kw["two_bend"], res) for (a, kw), res in zip(self.add.calls, self.add.results) if
                kw["label"] == f"route {r}"]


@pytest.fixture
def kit(monkeypatch):
    return Kit(monkeypatch)


# Two nested monotone L routes (lengths 100 and 80) and an ungrouped one far away.
NESTED_LS = [np.array([(0.0, 0.0), (50.0, 0.0), (50.0, 50.0)]), np.array([(0.0, 10.0), (40.0, 10.0), (40.0, 50.0)]),
             np.array([(200.0, 0.0), (260.0, 0.0)])]


def _match(raw, groups, floor=5.0, **kw):
    raw = list(raw)
    centroid = np.vstack(raw).mean(axis=0)
    return ob._match_group_bend_counts(raw, groups, centroid, floor, floor, False, **kw), raw


def test_longest_route_gets_no_excursion_and_ties_go_to_the_earlier_build(kit):
    notes = []
    out, raw = _match(NESTED_LS, [[0, 1]], notes=notes, obstacles=[[0.0, 0.0, 1.0, 1.0]])
    (args, kw), = kit.reorient.calls
    assert args[0] == [0, 1] and args[1] is raw and args[2] == [100.0, 80.0, 60.0] and args[4] == 3.0
    assert [np.asarray(o).tolist() for o in args[5](0)] == [NESTED_LS[1].tolist(), NESTED_LS[2].tolist()]
    # Deficit 20 >= 2 floor: only route 1 is lengthened, once per plain build (loops, then holes).
    assert kit.built_for(0) == []
    builds = kit.built_for(1)
    assert [tb for tb, _ in builds] == [False, True]
    (a, kw) = kit.add.calls[0]
    assert a[1:2] == (1,) and kw["need"] == 10.0 and kw["notes"] is not notes and kw["obstacles"] == [[0, 0, 1, 1]]
    assert [o.tolist() for o in kw["others"]] == [NESTED_LS[0].tolist(), NESTED_LS[2].tolist()]
    # Both aligned builds asked for a plan for the single route to lengthen and got none.
    assert kit.aligned.calls[0][0][0] == [1] and kit.nested_plan.calls[0][0][0] == [1]
    assert out[1] is builds[0][1]  # equal scores: the loop build, built first, wins
    assert len(out[0]) == 5  # equal parity: route 0 gets stairs up to route 1's three bends
    assert out[2] is not raw[2] and out[2].tolist() == NESTED_LS[2].tolist()
    assert notes == []


@pytest.mark.parametrize("floor, lengthened", [(10.0, [1]), (10.0005, [0, 1])])
def test_deficit_rule_boundary(kit, floor, lengthened):
    # Both L routes have one bend: equalizing adds stairs to whichever route stays behind.
    out, _ = _match(NESTED_LS, [[0, 1]], floor=floor)
    assert sorted({int(kw["label"][6:]) for _, kw in kit.add.calls}) == lengthened
    if lengthened == [0, 1]:
        assert [kw["need"] for _, kw in kit.add.calls if kw["label"] == "route 0"] == [0.0, 0.0]
    assert [len(c) - 2 for c in out[:2]] == [3, 3]


def test_forced_bumps_for_every_route_skip_the_plans(kit):
    _match(NESTED_LS, [[0, 1]], length_matching_bumps=2.7)
    assert {(kw["label"], a[1]) for a, kw in kit.add.calls} == {("route 0", 2), ("route 1", 2)}
    assert kit.aligned.calls == [] and kit.nested_plan.calls == []


def test_mixed_parity_warns_and_does_not_equalize(kit):
    routes = [NESTED_LS[0], np.array([(0.0, 10.0), (10.0, 10.0), (10.0, 20.0), (30.0, 20.0), (30.0, 50.0)]),
              np.array([(0.0, 100.0), (20.0, 100.0), (20.0, 120.0), (40.0, 120.0)])]
    kit.shape[False] = kit.shape[True] = np.array
    with pytest.warns(UserWarning) as rec:
        _match(routes, [[0, 1, 2]])
    assert [str(w.message) for w in rec] == [
        "length_matching_groups[0]=[0, 1, 2]: routes have mixed bend-count parity {0: 1, 1: 3, 2: 2}; cannot "
        "equalize bend count (odd vs even is a topological invariant of the ports). Each route still gets its "
        "own length excursion; soft length matching applies but bend counts will differ."]
    assert rec[0].filename == __file__
    assert kit.stairs.calls == []


def test_equalizing_pass_sees_the_group_as_the_fillers_before_left_it(kit):
    out, _ = _match(NESTED_LS, [[0, 1]])
    holed = _hole(NESTED_LS[1], 1, 5.0, 5.0)
    assert [c[0][1] for c in kit.stairs.calls] == [3, 3] * 2  # one pass per plain build
    (a0, k0), (a1, k1) = kit.stairs.calls[:2]
    np.testing.assert_array_equal(a0[3][0], holed)  # route 0's stairs avoid route 1 with its hole
    np.testing.assert_array_equal(a1[3][0], kit.stairs.results[0])  # route 1 sees route 0 with its stairs
    assert k0["spacing"] == k1["spacing"] == 3.0
    assert k0["label"] == "route 0" and a0[2] == 5.0
    assert [len(c) for c in out[:2]] == [5, 5]


def test_fewest_declined_detours_win_and_only_their_notes_are_kept(kit):
    routes = [np.array([(0.0, 0.0), (90.0, 0.0), (90.0, 90.0)])] + [
        np.array([(0.0, 10.0 * i), (90.0 - 10 * i, 10.0 * i), (90.0 - 10 * i, 90.0)]) for i in (1, 2, 3)]
    kit.decline = {("route 1", False), ("route 2", False), ("route 3", False), ("route 1", True), ("route 3", True)}
    notes = ["earlier"]
    with pytest.warns(UserWarning) as rec:
        out, _ = _match(routes, [[0, 1, 2, 3]], floor=2.0, notes=notes)
    n1, n3 = "route 1: no host for a length DOF — needs 10.0", "route 3: no host for a length DOF — needs 30.0"
    assert notes == ["earlier", n1, n3]
    assert [str(w.message) for w in rec] == [
        "length_matching_groups[0]=[0, 1, 2, 3]: 2 detour(s) declined because the hosting geometry is too short "
        "for a min-radius-feasible bend. Length and/or bend-count matching will be incomplete for these routes; "
        "give the router more room (larger scene, wider route_spacing) or lower min_radius.\n  - " + n1
        + "\n  - " + n3]
    assert len(out[2]) == 5  # the hole build's route 2


def test_a_crossing_candidate_loses(kit):
    # Loops would push route 1 across route 0; holes keep it inside.
    kit.shape[False] = lambda c: np.vstack([c[:2], [(40.0, -10.0), (45.0, -10.0), (45.0, 10.0)], c[2:]])
    out, _ = _match(NESTED_LS, [[0, 1]])
    assert out[1] is kit.built_for(1)[1][1]


def test_given_detour_kind_builds_without_the_hole_test(kit):
    kit.feasible = None  # no route can host a hole
    _match(NESTED_LS, [[0, 1]], two_bend_corner_detour=True)
    assert [tb for tb, _ in kit.built_for(1)] == [True]
    assert kit.aligned.calls == [] and kit.nested_plan.calls == []


@pytest.mark.parametrize("room, serve", [(math.inf, True), (10.0 - 1e-10, True), (10.0 - 1e-6, False)])
def test_holes_must_have_room_for_the_need(kit, room, serve):
    kit.room = room
    _match(NESTED_LS, [[0, 1]])
    assert [tb for tb, _ in kit.built_for(1)] == ([False, True] if serve else [False])
    (a, kw), = kit.hole_sizes.calls[:1]
    assert a == (40.0, 40.0, True, True, 5.0, False)
    a, kw = kit.feasible_hole.calls[0]
    assert a[1] == 5.0 and a[4] == 10.0 and len(a[2]) == 2
    a, kw = kit.clearance.calls[0]
    assert a[0].tolist() == [40.0, 10.0] and a[3] == 5.0 and a[6] == 10.0


def test_aligned_loop_plan_is_used_and_wins_ties(kit):
    routes = [np.array([(0.0, 0.0), (50.0, 0.0), (50.0, 50.0)]), np.array([(0.0, 10.0), (40.0, 10.0), (40.0, 50.0)])]
    kit.loop_plan = {0: (0, (25.0, 0.0), 4.0, 6.0, -1.0), 1: (0, (20.0, 10.0), 6.0, 8.0, -1.0)}
    loops = {0: _loop(routes[0], 0, 4.0, 6.0, -1.0, (25.0, 0.0)), 1: _loop(routes[1], 0, 6.0, 8.0, -1.0, (20.0, 10.0))}
    kit.shape[False] = kit.shape[True] = lambda c: loops[0 if c[0][1] == 0.0 else 1]
    out, _ = _match(routes, [[0, 1]], floor=10.0005)
    (a, kw), = kit.aligned.calls
    assert a[0] == [0, 1] and a[2] == 10.0005 and a[3] == 3.0 and a[6] == [100.0, 80.0]
    assert [(c[0][1:5], c[1]) for c in kit.seg_loop.calls] == [((0, 4.0, 6.0, -1.0), {"center": (25.0, 0.0)}),
                                                              ((0, 6.0, 8.0, -1.0), {"center": (20.0, 10.0)})]
    # The plain loop build made the same routes; the aligned one came first.
    np.testing.assert_array_equal(kit.built_for(0)[0][1], loops[0])
    assert out[0] is kit.seg_loop.results[0] and out[1] is kit.seg_loop.results[1]


def test_nested_hole_plan_needs_serving_holes_and_no_nested_turn(kit):
    kit.hole_plan = {0: (1, False, 5.0, 5.0), 1: (1, True, 5.0, 5.0)}
    _match(NESTED_LS, [[0, 1]], floor=10.0005, two_bend_corner_detour=True)
    assert [c[0][1:] for c in kit.corner_hole.calls] == [(1, 5.0, 5.0, False), (1, 5.0, 5.0, True)]
    kit.corner_hole.calls.clear()
    kit.nested = True
    _match(NESTED_LS, [[0, 1]], floor=10.0005, two_bend_corner_detour=True)
    assert kit.corner_hole.calls == []


@pytest.mark.parametrize("group", [[1, 1, 0], [1, -2, 0], [-2, 1, -3]])
def test_empty_and_repeated_group_members(kit, group):
    out, _ = _match(NESTED_LS, [[], group])
    assert [args[0] for args, _ in kit.reorient.calls] == [[1, 0]]
    assert [o.tolist() for o in kit.add.calls[0][1]["others"]] == [NESTED_LS[0].tolist(), NESTED_LS[2].tolist()]
    assert [tb for tb, _ in kit.built_for(1)] == [False, True]  # one excursion per build, not two
    assert [len(c[0][0]) for c in kit.stairs.calls] == [5, 3] * 2


# --------------------------------------------------------------------------- reparametrization object

def test_constrained_reparam_keeps_the_topology_and_rebuilds_corners():
    import inspect
    sig = inspect.signature(ob.ConstrainedReparam.__init__)
    assert list(sig.parameters.values())[1:] == list(inspect.signature(extract_topology).parameters.values())
    routes = [MIXED[0], [(0, 50), (20, 70), (40, 70)]]
    piv, pc = _pivots(routes)
    rep = ob.ConstrainedReparam(piv, pc, TANGENTS[:2], 5.0, ensure_min_dof=False)
    assert rep.applicable is False and rep.reason == "batch contains a non-manhattan route"
    assert rep.init_params() is rep.init_params() is rep._rails0
    rails = rep.init_params().at[0, 2].add(1.5)  # a free horizontal rail of route 0
    got = np.asarray(rep.build_pivots(rails))
    want = np.asarray(rep.topo["corners0"]).copy()
    want[0, 2:4, 1] += 1.5
    np.testing.assert_array_equal(got[0], want[0])  # the diagonal route has no rail rebuild


def test_constrained_reparam_passes_every_option_by_keyword(monkeypatch):
    seen = []

    def fake(*args, **kwargs):
        seen.append((args, kwargs))
        return {"corners0": None}, "rails", True

    monkeypatch.setattr(ob.rails, "extract_topology", fake)
    rep = ob.ConstrainedReparam("piv", "pc", "pt", 2.0, "arc", [[0]], False, True, 1, "boxes", True, False, 3.0,
                                4.0, 1.2)
    assert seen == [(("piv", "pc", "pt", 2.0), dict(
        bend_type="arc", length_matching_groups=[[0]], match_bend_count=False, on_straight_segments=True,
        length_matching_bumps=1, obstacle_bboxes="boxes", two_bend_corner_detour=True, ensure_min_dof=False,
        target_radius=3.0, route_spacing=4.0, bend_runway_factor=1.2))]
    assert rep.reason == "" and rep.applicable is True and rep.init_params() == "rails"


# --------------------------------------------------------------------------- on the real detour primitives

def _route_rows(topo, b):
    return np.asarray(topo["corners0"])[b, : int(topo["last_valid"][b]) + 1].astype(float)


def _check_rails(topo, pc):
    """Every route runs port to port on axis-parallel segments and its rails rebuild it exactly."""
    pc = np.asarray(pc, dtype=np.float32)
    c0 = np.asarray(topo["corners0"])
    np.testing.assert_array_equal(np.asarray(build_manhattan_pivots(topo["rail0"], topo)), c0)
    for b in range(len(pc)):
        rows = _route_rows(topo, b)
        np.testing.assert_array_equal(rows[[0, -1]], pc[b])
        d = np.diff(rows, axis=0)
        assert (np.min(np.abs(d), axis=1) < 1e-3).all(), rows
        np.testing.assert_array_equal(np.asarray(topo["horiz"])[b, : len(d)], np.abs(d[:, 0]) > np.abs(d[:, 1]))


# Three nested monotone L routes with plenty of room outside the bend.
NESTED3 = [[(0.0, 0.0), (200.0, 0.0), (200.0, 200.0)], [(0.0, 10.0), (190.0, 10.0), (190.0, 200.0)],
           [(0.0, 20.0), (180.0, 20.0), (180.0, 200.0)]]


def test_grouped_routes_get_length_freedom_and_equal_bends():
    piv, pc = _pivots(NESTED3)
    topo, rails0, applicable = extract_topology(piv, pc, TANGENTS, 5.0, length_matching_groups=[[0, 1, 2]],
                                                obstacle_bboxes=np.zeros((1, 2, 2), np.float32))
    assert applicable is True and topo["reason"] == ""
    _check_rails(topo, pc)
    assert topo["dof_missing"] == [] and topo["notes"] == []
    assert len({int(k) for k in np.asarray(topo["last_valid"])}) == 1  # equal bend counts
    assert np.asarray(topo["free_mask"]).any(axis=1).all()
    assert not _any_route_crossing([_route_rows(topo, b) for b in range(3)])


@pytest.mark.parametrize("match", [True, False])
def test_straight_routes_get_a_movable_rail(match):
    routes = [[(0.0, 0.0), (300.0, 0.0)], [(0.0, 100.0), (300.0, 100.0)], [(0.0, 200.0), (0.0, 400.0)]]
    piv, pc = _pivots(routes)
    groups = [[0, 1]]
    topo, _, applicable = extract_topology(piv, pc, TANGENTS, 5.0, length_matching_groups=groups,
                                           match_bend_count=match)
    assert applicable is True
    _check_rails(topo, pc)
    assert np.asarray(topo["free_mask"]).any(axis=1).all()
    assert topo["dof_missing"] == []


def test_declined_detours_are_warned_and_noted_in_order():
    # Route 0 is a short monotone L walled in by obstacles, grouped with a much longer route.
    routes = [[(0.0, 0.0), (30.0, 0.0), (30.0, 30.0)], [(0.0, 100.0), (200.0, 100.0), (200.0, 300.0)]]
    boxes = np.array([[[-50, -50], [80, -2]], [[2, 2], [28, 80]], [[32, -50], [80, 80]]], float)
    piv, pc = _pivots(routes)
    with pytest.warns(UserWarning) as rec:
        topo, _, applicable = extract_topology(piv, pc, TANGENTS[:2], 5.0, length_matching_groups=[[0, 1]],
                                               obstacle_bboxes=boxes)
    msgs = [str(w.message) for w in rec]
    assert len(msgs) == 1 and msgs[0].startswith("length_matching_groups[0]=[0, 1]: 1 detour(s) declined because")
    assert msgs[0].split("\n  - ")[1:] == topo["notes"][:1] and topo["notes"][0].startswith("route 0: ")
    # The walls leave the minimum-freedom pass no room either, and it says so.
    assert topo["notes"][1:] == ["route 0 (ensure_min_dof): no length DOF keeps 3 um from the other routes and "
                                 "clear of the obstacles; not added"]
    assert applicable is True
    _check_rails(topo, pc)


def test_mixed_parity_group_still_gets_rails():
    routes = [[(0.0, 0.0), (100.0, 0.0), (100.0, 100.0)], [(0.0, 20.0), (40.0, 20.0), (40.0, 60.0), (80.0, 60.0)]]
    piv, pc = _pivots(routes)
    with pytest.warns(UserWarning, match=r"^length_matching_groups\[0\]=\[0, 1\]: routes have mixed bend-count "
                                         r"parity \{0: 1, 1: 2\}; cannot equalize"):
        topo, _, applicable = extract_topology(piv, pc, TANGENTS[:2], 5.0, length_matching_groups=[[0, 1]])
    assert applicable is True and topo["dof_missing"] == []
    _check_rails(topo, pc)
    assert np.asarray(topo["free_mask"]).any(axis=1).all()


@pytest.mark.parametrize("counts", [[2], [2, 2], [4, -1]])
def test_engine_route_test_rejects_counts_that_do_not_cover_the_points(counts):
    from quillmoth import _engine
    with pytest.raises(ValueError, match="any_route_crossing"):
        _engine.any_route_crossing(np.zeros((3, 2)), counts)


def _routed_scene(name, shift):
    from quillmoth.bends import BendModel
    from quillmoth.initialization import initialize_manhattan

    s = json.loads((SCENES / f"{name}.json").read_text())
    pc = np.asarray(s["port_centers"], np.float64) + shift
    pt = np.asarray(s["port_tangents"], np.float64)
    boxes = np.asarray(s["obstacles"] or np.zeros((0, 4)), np.float64).reshape(-1, 2, 2) + shift
    factor = BendModel.resolve("euler", 0.5, False).init_clearance_90
    inner = np.asarray(initialize_manhattan(jnp.asarray(pc, jnp.float32), jnp.asarray(pt, jnp.float32), 6,
                                            s["min_radius"] * factor, 0,
                                            obstacle_bboxes=jnp.asarray(boxes, jnp.float32) if len(boxes) else None,
                                            bend_runway_factor=factor), np.float64)
    return s, inner, pc, pt, (boxes if len(boxes) else None), factor


# Every public scene but large64, whose routing alone takes minutes; two off the float32 grid.
@pytest.mark.parametrize("name, shift", [("lbundle8", 0.0), ("straight8", 0.0), ("waypoint6", 0.0),
                                         ("fanin16", 0.0), ("obstacles16", 0.37), ("swap4", 0.0),
                                         ("channel4", 0.0), ("lm4", 20000.3), ("sbend8", 0.0), ("uturn6", 0.0)])
def test_topology_adds_no_crossing_overlap_or_closeness_on_scenes(name, shift):
    from test_fit_quality import pair_faults

    s, inner, pc, pt, boxes, factor = _routed_scene(name, shift)
    routed = [np.vstack([pc[b, 0], inner[b], pc[b, 1]]) for b in range(len(pc))]
    spacing = float(s["route_spacing"])
    for groups in (s["length_matching_groups"], [list(range(len(pc)))]):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            topo, _, applicable = extract_topology(inner, pc, pt, s["min_radius"], length_matching_groups=groups,
                                                   obstacle_bboxes=boxes, route_spacing=spacing,
                                                   bend_runway_factor=factor)
        assert applicable
        c0, last = np.asarray(topo["corners0"], np.float64), np.asarray(topo["last_valid"])
        built = [c0[b, : last[b] + 1] for b in range(len(pc))]
        for i in range(len(pc)):
            for j in range(i + 1, len(pc)):
                ci, oi, gi = pair_faults(routed[i], routed[j])
                cb, ob_, gb = pair_faults(built[i], built[j])
                assert cb <= ci and ob_ <= oi, (name, groups, i, j)
                # float32 corners: a gap the input kept may come back a few nm short.
                assert gb >= min(gi, spacing) - 1e-3, (name, i, j, gi, gb)


def test_routes_whose_detours_add_a_fault_are_put_back_as_routed():
    routed = [np.array([(0.0, 0.0), (100.0, 0.0)]), np.array([(0.0, 10.0), (100.0, 10.0)]),
              np.array([(0.0, 30.0), (50.0, 30.0), (50.0, 60.0)])]
    # Route 0's staple runs through route 1; route 2's stair-like change crosses nothing new.
    staple = np.array([(0.0, 0.0), (40.0, 0.0), (40.0, 20.0), (60.0, 20.0), (60.0, 0.0), (100.0, 0.0)])
    moved = np.array([(0.0, 30.0), (40.0, 30.0), (40.0, 45.0), (50.0, 45.0), (50.0, 60.0)])
    notes = []
    out = ob._undo_new_faults(routed, [staple, routed[1].copy(), moved], notes)
    assert out[0] is routed[0] and out[2] is moved
    np.testing.assert_array_equal(out[1], routed[1])
    assert notes == ["route 0: its detours crossed or overlapped route 1; left as routed"]
    # A fault the routed input already had is not the topology's doing; a second crossing of
    # the same two routes is.
    crossing = [routed[0], np.array([(50.0, -10.0), (50.0, 10.0)])]
    assert ob._undo_new_faults(crossing, list(crossing), notes) == crossing and len(notes) == 1
    again = np.array([(0.0, 0.0), (60.0, 0.0), (60.0, 5.0), (40.0, 5.0), (40.0, 8.0), (100.0, 8.0)])
    out = ob._undo_new_faults(crossing, [again, crossing[1]], notes)
    assert out[0] is crossing[0] and notes[-1] == "route 0: its detours crossed or overlapped route 1; left as routed"


def test_matching_without_groups_gives_every_route_the_detours_of_one_group():
    from quillmoth import kilnward

    pc = np.array([[[0, 10 * i], [300 + 40 * i, 200 + 10 * i]] for i in range(4)], float) + 0.37
    pt = np.array([[[1, 0], [0, -1]]] * 4, float)

    def start(**kw):
        res = kilnward.fit(pc, pt, internal_pivots=8, initialization="manhattan", orthobind=True, max_steps=1,
                           pbar=False, record_history=True, length_matching_schedule=1.0, **kw)
        return np.asarray(res["pivots_history"][0])

    implied, explicit = start(), start(length_matching_groups=[[0, 1, 2, 3]])
    np.testing.assert_array_equal(implied, explicit)
    # the L bundle's short routes need detours to grow at all
    plain = kilnward.fit(pc, pt, internal_pivots=8, initialization="manhattan", orthobind=True, max_steps=1,
                         pbar=False, record_history=True)
    bare = np.asarray(plain["pivots_history"][0])
    assert bare.shape != implied.shape or not np.array_equal(bare, implied)
