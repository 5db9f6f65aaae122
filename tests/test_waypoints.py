"""Waypoint routing: join states, leg joining, route checks, lanes and the route search."""
import inspect

import numpy as np
import pytest

from conftest import check_route
from quillmoth.manhattan_router import graph
from quillmoth.manhattan_router import waypoints as wp


def A(*pts):
    return np.array(pts, dtype=np.float64)


def rows(seq):
    """A list of points (arrays or None) as plain lists, for exact comparison."""
    return [None if p is None else np.asarray(p, dtype=float).tolist() for p in seq]


# --- directions and join states -------------------------------------------------


@pytest.mark.parametrize(
    "fn, arg, expected",
    [
        (wp._cardinal, (0.3, -0.3), [1, 0]),
        (wp._cardinal, (-0.3, 0.3), [-1, 0]),
        (wp._cardinal, (0, 0), [1, 0]),
        (wp._cardinal, (-0.0, 0.0), [1, 0]),
        (wp._cardinal, (0, -2), [0, -1]),
        (wp._cardinal, (1, 1), [1, 0]),
        (wp._axis, (1, 1), 1),
        (wp._axis, (2, 1), 0),
        (wp._axis, (0, 0), 1),
        (wp._unit, (0, -0.0), [1, 0]),
        (wp._unit, (1, -3.5), [0, -1]),
        (wp._unit, (2, 1.0), [0, 1]),
    ],
)
def test_direction_helpers(fn, arg, expected):
    got = fn(*arg) if fn is wp._unit else fn(arg)
    if isinstance(expected, int):
        assert type(got) is int and got == expected
    else:
        assert got.dtype == np.float64 and got.tolist() == expected


@pytest.mark.parametrize(
    "points, s_tan, e_tan, pins, passthrough, dep, arr",
    [
        ([(0, 0), (20, 0)], (1, 0), (-1, 0), None, False, [[1, 0], None], [None, [1, 0]]),
        (
            [(0, 0), (10, 5), (15, 20)],
            (1, 0),
            (0, -1),
            None,
            False,
            [[1, 0], [1, 0], None],
            [None, [0, 1], [0, 1]],
        ),
        (
            [(0, 0), (10, 5), (15, 20)],
            (1, 0),
            (0, -1),
            None,
            True,
            [[1, 0], [0, 1], None],
            [None, [0, 1], [0, 1]],
        ),
        *[
            (
                [(0, 0), (10, 5), (20, 5)],
                (1, 0),
                (-1, 0),
                None,
                flag,
                [[1, 0], [1, 0], None],
                [None, [0, 1], [1, 0]],
            )
            for flag in (False, True)
        ],
        # Straight ahead: the y components are zero, so x is taken.
        ([(0, 0), (10, 0), (20, 0)], (1, 0), (-1, 0), None, False, [[1, 0], [1, 0], None], [None, [1, 0], [1, 0]]),
        # Coincides with the point before: arrives as the port left.
        ([(0, 0), (0, 0), (0, 20)], (1, 0), (0, -1), None, False, [[1, 0], [0, 1], None], [None, [1, 0], [0, 1]]),
        # Coincides with the point after: leaves as it arrived.
        ([(0, 0), (10, 5), (10, 5)], (1, 0), (0, -1), None, False, [[1, 0], [0, 1], None], [None, [0, 1], [0, 1]]),
        # A pin is passed straight, whatever the points; pins at the ports are ignored.
        (
            [(0, 0), (10, 5), (20, 5)],
            (1, 0),
            (-1, 0),
            [(0, 1), (0.2, -0.9), (1, 0)],
            False,
            [[1, 0], [0, -1], None],
            [None, [0, -1], [1, 0]],
        ),
    ],
)
def test_infer_join_states(points, s_tan, e_tan, pins, passthrough, dep, arr):
    got_dep, got_arr = wp.infer_join_states(points, s_tan, e_tan, pins, prefer_passthrough=passthrough)
    assert (rows(got_dep), rows(got_arr)) == (dep, arr)
    entries = [e for e in got_dep + got_arr if e is not None]
    assert len({id(e) for e in entries}) == len(entries)  # no entry shares an array


def test_infer_join_states_single_point_holds_both_port_directions():
    dep, arr = wp.infer_join_states([(3, 4)], (0, 1), (1, 0))
    assert rows(dep) == [[0, 1]] and rows(arr) == [[-1, 0]]


def test_leg_endpoints_stubs_and_scales():
    pts = [(0, 0), (10, 5), (20, 5)]
    dep, arr = wp.infer_join_states(pts, (1, 0), (-1, 0))
    legs = wp._leg_endpoints(pts, dep, arr, 2.0)
    assert [rows(leg) for leg in legs] == [
        [[0, 0], [10, 3], [1, 0], [0, -1]],
        [[12, 5], [20, 5], [1, 0], [-1, 0]],
    ]
    assert legs[0][2] is not dep[0]
    scales = [5, 0.5, 5]
    legs = wp._leg_endpoints(pts, dep, arr, 2.0, scales)
    assert scales == [5, 0.5, 5]
    assert rows(legs[0][:2]) == [[0, 0], [10, 4]] and rows(legs[1][:2]) == [[11, 5], [20, 5]]


# --- clean-up and joining -------------------------------------------------------


@pytest.mark.parametrize(
    "fn, pts, tol, expected",
    [
        (wp._dedupe, [(0, 0), (0.6, 0), (1.2, 0)], 1.0, [[0, 0], [1.2, 0]]),
        (wp._dedupe, [(0, 0), (0.5, 0), (2, 0), (2, 0)], 1.0, [[0, 0], [2, 0]]),
        (wp._dedupe, [(0, 0), (1, 0)], 1.0, [[0, 0]]),  # at exactly tol: skipped
        (wp._drop_collinear, [(0, 0), (1, 0), (2, 0), (3, 0)], None, [[0, 0], [3, 0]]),
        (wp._drop_collinear, [(0, 0), (5, 0), (5, 5), (10, 5)], None, [[0, 0], [5, 0], [5, 5], [10, 5]]),
        (wp._drop_collinear, [(0, 0), (10, 0), (5, 0)], None, [[0, 0], [5, 0]]),
        (wp._drop_collinear, [(0, 0), (5, 5), (0, 0)], None, [[0, 0], [0, 0]]),
        (wp._drop_collinear, [(0, 0), (5, 0.4), (10, 0)], 0.5, [[0, 0], [10, 0]]),
        (wp._drop_collinear, [(0, 0), (5, 1), (10, 0)], 0.5, [[0, 0], [5, 1], [10, 0]]),
        (wp._drop_collinear, [(0, 0), (0, 0)], None, [[0, 0], [0, 0]]),
    ],
)
def test_clean_up(fn, pts, tol, expected):
    got = fn(pts) if tol is None else fn(pts, tol)
    assert isinstance(got, list) and all(p.dtype == np.float64 and p.shape == (2,) for p in got)
    assert rows(got) == expected


@pytest.mark.parametrize(
    "legs",
    [
        [[(0, 0), (10, 0), (10, 3)], [(12, 5), (20, 5)]],
        [[(0, 0), (10, 0), (10, 5)], [(10, 5), (20, 5)]],  # zero stubs: the joint triple collapses
    ],
)
def test_concat_legs_puts_the_waypoint_back(legs):
    got = wp._concat_legs(legs, [(0, 0), (10, 5), (20, 5)])
    assert got.dtype == np.float64 and got.tolist() == [[0, 0], [10, 0], [10, 5], [20, 5]]


def test_concat_legs_without_waypoint_inserts_nothing():
    got = wp._concat_legs([A((0, 0), (5, 0), (7, 0), (7, 4))], [(0, 0), (7, 4)])
    assert got.tolist() == [[0, 0], [7, 0], [7, 4]]


# --- route checks ---------------------------------------------------------------


@pytest.mark.parametrize(
    "pts, w, tol, expected",
    [
        ([(0, 0), (10, 0)], (5, 1), 1.0, True),  # exactly tol away
        ([(0, 0), (10, 0)], (5, 1), 0.99, False),
        ([(0, 0), (2, 0)], (5, 1), 1.5, False),  # the segment, not its extension
        ([(3, 3), (3, 3)], (3, 3.4), 0.5, True),  # zero-length segment: its point
        ([(3, 3)], (3, 3), 1.0, False),
        ([], (0, 0), 1.0, False),
    ],
)
def test_polyline_passes_through(pts, w, tol, expected):
    assert wp.polyline_passes_through(pts, w, tol) is expected


@pytest.mark.parametrize(
    "sk, expected",
    [
        (None, True),
        ([], True),
        ([(0, 0)], True),
        ([(0, 0), (0.0005, 10)], False),
        ([(0, 0), (0, 0), (5, 0)], False),
        ([(0, 0), (5, 0), (5.5, 0.5)], True),
    ],
)
def test_is_degenerate(sk, expected):
    assert wp.is_degenerate(sk) is expected


@pytest.mark.parametrize(
    "pts, expected",
    [
        ([(0, 0), (2, 0), (2, 1), (1, 1), (1, -1)], 1),
        ([(0, 0), (2, 0), (2, 1), (1, 1), (1, 0)], 0),  # touches only
        ([(0, 0), (4, 0), (4, 1), (2, 1), (2, 0), (6, 0)], 0),  # overlaps
        ([(0, 0), (4, 0), (4, 2), (2, 2), (2, 0), (2, -3)], 0),  # crosses at a vertex
        ([(0, 0), (2, 0), (1, 0)], 0),
    ],
)
def test_count_self_crossings(pts, expected):
    got = wp.count_self_crossings(np.array(pts, dtype=np.float32))
    assert type(got) is int and got == expected


@pytest.mark.parametrize(
    "route, hints, expected",
    [
        ([(0, 0), (10, 0), (10, 3), (20, 3)], [(10, 0), (10, 3)], 3.0),
        ([(0, 0), (10, 0), (10, 3), (20, 3)], [(10, 0)], 3.0),
        ([(0, 0), (10, 0), (10, 8), (20, 8)], [(10, 0), (10, 8)], 8.0),
        ([(0, 0), (10, 0), (10, 3), (20, 3)], [], None),
        ([(0, 0), (10, 0), (10, 3), (20, 3)], [(0, 0), (20, 3), (5, 0), (10, 1)], None),
        ([(0, 0), (10, 0)], [(10, 0)], None),
    ],
)
def test_min_join_runway(route, hints, expected):
    got = wp.min_join_runway(route, iter(hints))
    assert got == expected and (got is None or type(got) is float)


@pytest.fixture
def spy_segment_blocked(monkeypatch):
    calls = []
    real = graph._segment_blocked

    def spy(*args):
        calls.append(args)
        return real(*args)

    monkeypatch.setattr(graph, "_segment_blocked", spy)
    return calls


def test_count_obstacle_hits_asks_the_router_per_segment(spy_segment_blocked):
    route = [(-5, 5), (-5, 20), (25, 20), (25, 5), (40, 5)]
    boxes = [(0, 0, 10, 10), graph.Obstacle(20, 0, 30, 10), (22, 2, 28, 8)]
    assert wp.count_obstacle_hits(route, boxes, dbu=0.001) == 2  # one count per segment
    assert len(spy_segment_blocked) == 4
    x0, y0, x1, y1, passed, dbu = spy_segment_blocked[0]
    assert all(type(v) is float for v in (x0, y0, x1, y1)) and dbu == 0.001
    assert all(isinstance(b, graph.Obstacle) for b in passed) and passed[1] is boxes[1]
    spy_segment_blocked.clear()
    assert wp.count_obstacle_hits(route, None) == 0
    assert wp.count_obstacle_hits("not a route", []) == 0
    assert wp.count_obstacle_hits([(5, 5)], boxes) == 0
    assert spy_segment_blocked == []


@pytest.mark.parametrize(
    "pt, margin, expected",
    [
        ((5, 5), 0.01, 0),  # inside both overlapping boxes: the first
        ((12, 5), 0.01, 1),
        ((-0.01, 5), 0.01, None),  # exactly on the grown boundary
        ((-0.005, 5), 0.01, 0),
        ((0, 5), 0.0, None),  # on the edge with no margin
        ((50, 50), 0.01, None),
    ],
)
def test_point_inside_obstacle(pt, margin, expected):
    boxes = [(0, 0, 10, 10), graph.Obstacle(5, 0, 15, 10)]
    assert wp.point_inside_obstacle(pt, boxes, margin) == expected


def test_point_inside_obstacle_default_margin_and_no_boxes():
    assert wp.point_inside_obstacle((-0.005, 5), [(0, 0, 10, 10)]) == 0
    assert wp.point_inside_obstacle((5, 5), None) is None
    # Boxes after the first hit are never converted.
    assert wp.point_inside_obstacle((5, 5), [(0, 0, 10, 10), "not a box"]) == 0


# --- shared-waypoint lanes ------------------------------------------------------


def lanes(result):
    return [[(p.tolist(), pin) for p, pin in route] for route in result]


def test_fan_shared_hints_straight():
    got = wp.fan_shared_hints([(50, 10)], [None], (1, 0), (-1, 0), [(0, 0), (0, 10)], [(100, 0), (100, 10)], 3)
    assert lanes(got) == [[([50, 8.5], None)], [([50, 11.5], None)]]


def test_fan_shared_hints_corner():
    got = wp.fan_shared_hints(
        [(50, 10), (50, 60)], [None, None], (1, 0), (0, -1), [(0, 0), (0, 10)], [(60, 100), (50, 100)], 2
    )
    assert lanes(got) == [[([51, 9], None), ([51, 60], None)], [([49, 11], None), ([49, 60], None)]]


def test_fan_shared_hints_three_routes_pins_and_copies():
    hints = [np.array([50.0, 10.0]), np.array([80.0, 10.0])]
    pin = (0.0, 1.0)
    pins = [None, pin, "ignored"]
    sc = np.array([[0.0, 10.0], [0.0, 0.0], [0.0, 20.0]])
    ec = np.array([[100.0, 10.0], [100.0, 0.0], [100.0, 20.0]])
    got = wp.fan_shared_hints(hints, pins, (1, 0), (-1, 0), sc, ec, 2.0)
    # Offsets -2, 0, +2 by lateral order; the pinned waypoint shifts across its pin.
    assert lanes(got) == [
        [([50, 10], None), ([80, 10], pin)],
        [([50, 8], None), ([82, 10], pin)],
        [([50, 12], None), ([78, 10], pin)],
    ]
    assert got[0][1][1] is pin
    got[0][0][0][0] = -1.0
    assert hints[0].tolist() == [50, 10] and sc[0].tolist() == [0, 10]


def test_fan_shared_hints_reversal_keeps_the_waypoint():
    # The middle route arrives at (50, 10) in +x and must leave in -x toward
    # the next waypoint: the shift direction is zero.
    got = wp.fan_shared_hints(
        [(50, 10), (20, 10)], [None, (-1, 0)], (1, 0), (1, 0), [(0, 0), (0, 10)], [(0, 30), (0, 40)], 4
    )
    assert [p.tolist() for p, _ in got[0]][0] == [50, 10] == [p.tolist() for p, _ in got[1]][0]


def test_fan_shared_hints_single_route_and_no_waypoints():
    hints = [(5, 5), (6, 6)]
    got = wp.fan_shared_hints(hints, ["a"], (1, 0), (-1, 0), [(0, 0)], [(10, 0)], 3)
    assert lanes(got) == [[([5, 5], "a")]]
    got = wp.fan_shared_hints([], [], (1, 0), (-1, 0), [(0, 0), (0, 5)], [(9, 0), (9, 5)], 3)
    assert got == [[], []]
    with pytest.raises(IndexError):
        wp.fan_shared_hints(hints, [None], (1, 0), (-1, 0), [(0, 0), (0, 5)], [(9, 0), (9, 5)], 3)


# --- the route search with a scripted router ------------------------------------


class FakeRouter:
    """Records every call; `shape(s, e, s_tan)` gives the skeleton of a leg."""

    def __init__(self, shape, info=None):
        self.shape = shape
        self.info = info
        self.calls = []

    def __call__(self, s_pos, e_pos, s_tan, e_tan, delta, obstacles, **kw):
        self.calls.append((np.array(s_pos, float), np.array(e_pos, float), np.array(s_tan), np.array(e_tan), kw))
        return self.shape(np.asarray(s_pos, float), np.asarray(e_pos, float), np.asarray(s_tan, float)), self.info


def l_shape(s, e, s_tan):
    """Along the start tangent's axis first, then across."""
    corner = (e[0], s[1]) if abs(s_tan[0]) > abs(s_tan[1]) else (s[0], e[1])
    return [tuple(s), corner, tuple(e)]


def oblique(s, e, s_tan):
    """Never Manhattan, so every candidate is degenerate."""
    mid = (s + e) / 2 + (0.7, 0.3)
    return [tuple(s), tuple(mid), tuple(e)]


@pytest.fixture
def router(monkeypatch):
    def install(shape, info=None):
        fake = FakeRouter(shape, info)
        monkeypatch.setattr(wp, "rail_bridge_v2", fake)
        return fake

    return install


def test_signature():
    sig = inspect.signature(wp.route_waypoints_v2)
    kinds = [p.kind for p in sig.parameters.values()]
    assert list(sig.parameters)[:7] == ["s_pos", "e_pos", "s_tan", "e_tan", "hints", "delta", "obstacles"]
    assert kinds[:7] == [inspect.Parameter.POSITIONAL_OR_KEYWORD] * 7
    assert {n: p.default for n, p in list(sig.parameters.items())[7:]} == {
        "pins": None,
        "bend_delta": None,
        "turn_bias": "center",
        "sliding_bias": 0.5,
        "real_obstacles": None,
        "route_skeletons": None,
        "route_spacing": 3.0,
        "route_pivots": None,
        "dbu": None,
    }
    assert kinds[7:] == [inspect.Parameter.KEYWORD_ONLY] * 9


@pytest.mark.parametrize("hints", [None, []])
@pytest.mark.parametrize(
    "info, expected",
    [
        ({"relaxed": False, "legs": "x"}, {"relaxed": False, "legs": [], "hint_ok": []}),
        (None, {"legs": [], "hint_ok": []}),
        ({}, {"legs": [], "hint_ok": []}),
    ],
)
def test_without_waypoints_one_router_call(router, hints, info, expected):
    fake = router(l_shape, info)
    route, got = wp.route_waypoints_v2(
        (0, 0), (30, 20), (1, 0), (-1, 0), hints, 5.0, [(1, 1, 2, 2)],
        pins="never read", turn_bias="left", dbu=0.001,
    )  # fmt: skip
    assert len(fake.calls) == 1
    assert fake.calls[0][4] == {
        "turn_bias": "left",
        "sliding_bias": 0.5,
        "real_obstacles": None,
        "route_skeletons": None,
        "route_spacing": 3.0,
        "route_pivots": None,
        "bend_delta": None,
        "dbu": 0.001,
    }
    assert route.dtype == np.float64 and route.tolist() == [[0, 0], [30, 0], [30, 20]]
    assert got == expected and list(got) == list(expected)
    assert got is not info


STAIR = [(40, 30), (80, 60), (120, 90)]


def _hits_path_points(path):
    """An L-shaped leg when both ends are path points (zero stubs there), else oblique."""
    on_path = {tuple(map(float, p)) for p in path}

    def shape(s, e, s_tan):
        if (round(s[0], 6), round(s[1], 6)) in on_path and (round(e[0], 6), round(e[1], 6)) in on_path:
            return l_shape(s, e, s_tan)
        return oblique(s, e, s_tan)

    return shape


@pytest.mark.parametrize("m, n_configs", [(1, 2), (2, 4), (3, 5)])
def test_stub_ladder_configurations(router, m, n_configs):
    hints = STAIR[:m]
    s, e = (0.0, 0.0), (160.0, 120.0)
    path = [s, *hints, e]
    fake = router(_hits_path_points(path))
    route, info = wp.route_waypoints_v2(s, e, (1, 0), (-1, 0), hints, 5.0, [])
    assert info["rung"] == "inferred" and info["hint_ok"] == [True] * m
    # The ladder of the pass-through states: all ones, a zero at each waypoint,
    # and all zeros only with two or more waypoints. The last one tried is clean.
    dep, arr = wp.infer_join_states(path, (1, 0), (-1, 0), prefer_passthrough=True)
    n = m + 2
    configs = [[1.0] * n] + [[0.0 if i == k else 1.0 for i in range(n)] for k in range(1, n - 1)]
    if m >= 2:
        configs.append([0.0] * n)
    assert len(configs) == n_configs
    clean = configs[-1] if m >= 2 else configs[1]
    expected = []
    for scales in configs[: configs.index(clean) + 1]:
        for leg in wp._leg_endpoints(path, dep, arr, 5.0, scales):
            key = tuple(np.round(np.concatenate(leg[:2]), 6))
            if key not in expected:
                expected.append(key)
    assert [tuple(np.round(np.concatenate(c[:2]), 6)) for c in fake.calls] == expected
    assert info["stub_scales"] == clean and info["solves"] == len(expected)
    assert list(info) == [
        "legs", "dep", "arr", "hint_ok", "seg_delta", "self_crossings",
        "join_runway", "stub_scales", "rung", "dropped", "solves",
    ]  # fmt: skip
    assert route.tolist() == wp._concat_legs(info["legs"], path).tolist()


def _record_candidates(monkeypatch, fake):
    """Router call counts at each joined candidate, and at each blame."""
    events = []
    concat, blame = wp._concat_legs, wp._blame_hint

    def concat_spy(legs, points):
        events.append(("candidate", len(fake.calls), [leg.copy() for leg in legs]))
        return concat(legs, points)

    def blame_spy(*args):
        events.append(("blame", len(fake.calls), args[0]))
        return blame(*args)

    monkeypatch.setattr(wp, "_concat_legs", concat_spy)
    monkeypatch.setattr(wp, "_blame_hint", blame_spy)
    return events


def test_state_search_stops_once_the_cache_exceeds_the_budget(router, monkeypatch):
    fake = router(oblique)
    events = _record_candidates(monkeypatch, fake)
    hints = [(20.0 * k, 13.0 * k + (k % 2) * 7) for k in range(1, 13)]
    route, info = wp.route_waypoints_v2((0, 0), (300, 200), (1, 0), (-1, 0), hints, 5.0, [])
    first_blame = next(i for i, ev in enumerate(events) if ev[0] == "blame")
    before = [ev[1] for ev in events[:first_blame]]
    # The last trial started at or below 96 solves and pushed the cache above;
    # the search then stopped at once, without trying more directions or its
    # final ladder.
    assert before[-2] <= wp._WAYPOINT_SOLVE_BUDGET < before[-1] <= wp._WAYPOINT_SOLVE_BUDGET + 2
    # Every waypoint is given up in the end.
    assert info["rung"] == "unhinted" and sorted(info["dropped"]) == list(range(12))
    assert info["hint_ok"] == [False] * 12
    assert info["solves"] == len(fake.calls) - 1  # the port-to-port call is not a leg


def _states_tried(path, s_tan, e_tan, pins=None):
    passthrough = wp.infer_join_states(path, s_tan, e_tan, pins, prefer_passthrough=True)
    turning = wp.infer_join_states(path, s_tan, e_tan, pins)
    same = all(np.array_equal(t, p) for t, p in zip(turning[0][:-1], passthrough[0][:-1]))
    return 1 if same else 2


@pytest.mark.parametrize("pins, budget, ladders", [(None, 0, 1), ([(0, 1), (1, 0)], 96, 2)])
def test_state_search_without_trials(router, monkeypatch, pins, budget, ladders):
    # A budget of 0 stops the search before its first trial and skips its final
    # ladder; with every waypoint pinned there is nothing to try, and only the
    # final ladder follows the first. Either way no new leg is solved.
    fake = router(oblique)
    events = _record_candidates(monkeypatch, fake)
    monkeypatch.setattr(wp, "_WAYPOINT_SOLVE_BUDGET", budget)
    s, e, hints = (0, 0), (100, 90), [(30, 20), (60, 50)]
    wp.route_waypoints_v2(s, e, (1, 0), (-1, 0), hints, 5.0, [], pins=pins)
    first_blame = next(i for i, ev in enumerate(events) if ev[0] == "blame")
    n_states = _states_tried([s, *hints, e], (1, 0), (-1, 0), [None, *(pins or [None, None]), None])
    assert first_blame == (n_states + ladders) * 4
    assert events[first_blame][1] == events[n_states * 4 - 1][1]
    if pins:
        blamed = events[first_blame][2]
        assert rows(blamed["dep"][1:3]) == rows(blamed["arr"][1:3]) == [[0, 1], [1, 0]]


def test_state_search_tries_directions_in_order(router):
    # Only a leg leaving the waypoint in -y is routed; the inferred directions
    # (+y passing through, +x turning) fail, and the first clean trial in the
    # order of arrival, then departure, is arrival +x, departure -y.
    def shape(s, e, s_tan):
        if s_tan.tolist() == [0.0, -1.0] or s.tolist() == [0.0, 0.0]:
            return l_shape(s, e, np.array([1.0, 0.0]) if s.tolist() == [0.0, 0.0] else s_tan)
        return oblique(s, e, s_tan)

    router(shape)
    route, info = wp.route_waypoints_v2((0, 0), (100, 60), (1, 0), (-1, 0), [(50, 20)], 5.0, [], bend_delta=0.05)
    assert info["rung"] == "state-search" and info["hint_ok"] == [True]
    assert rows(info["arr"][1:2] + info["dep"][1:2]) == [[1, 0], [0, -1]]
    assert info["stub_scales"] == [1.0, 1.0, 1.0] and info["dropped"] == []
    assert wp.count_self_crossings(route) == 0 and wp.polyline_passes_through(route, (50, 20), 0.0005)


def test_leg_cache_rounds_positions_to_six_decimals(router, monkeypatch):
    fake = router(oblique)
    events = _record_candidates(monkeypatch, fake)
    # Stubs of 4e-7 round away: the all-ones and the zero-stub configuration of
    # the ladder have the same leg keys, so the second costs no router call and
    # reuses the skeletons, end rows included, of the legs solved first.
    wp.route_waypoints_v2((0, 0), (100, 60), (1, 0), (-1, 0), [(50, 20)], 5.0, [], bend_delta=4e-7)
    (_, calls1, legs1), (_, calls2, legs2) = events[0], events[1]
    assert calls1 == calls2 == 2
    assert legs2[0][-1].tolist() == [50.0, 20.0 - 4e-7] == legs1[0][-1].tolist()


def test_leg_solver_hands_out_copies_with_exact_ends(router, monkeypatch):
    skeleton = np.array([[0.1, 0.1], [50.0, 0.1], [50.0, 14.9]])
    fake = router(lambda s, e, t: skeleton)
    seen = []
    concat = wp._concat_legs

    def vandal(legs, points):
        seen.append([leg.copy() for leg in legs])
        out = concat(legs, points)
        for leg in legs:
            leg[1:-1] = -1.0  # must not reach the cache
        return out

    monkeypatch.setattr(wp, "_concat_legs", vandal)
    wp.route_waypoints_v2((0, 0), (100, 60), (1, 0), (-1, 0), [(50, 20)], 5.0, [])
    # The router's rows are replaced by the exact leg ends, on a copy.
    assert seen[0][0].tolist() == [[0, 0], [50, 0.1], [50, 15]]
    assert skeleton.tolist() == [[0.1, 0.1], [50.0, 0.1], [50.0, 14.9]]
    # A later candidate with the same first leg gets it from the cache intact.
    later = [c[0].tolist() for c in seen[1:] if c[0][-1].tolist() == [50, 15]]
    assert later and all(leg == seen[0][0].tolist() for leg in later)


def test_all_waypoints_dropped_measures_the_port_to_port_route(router):
    plus = [(0, 0), (2, 0), (2, 1), (1, 1), (1, -1)]

    def shape(s, e, s_tan):
        if s.tolist() == [0, 0] and e.tolist() == [1, -1]:
            return plus
        return oblique(s, e, s_tan)

    fake = router(shape, {"relaxed": True})
    route, info = wp.route_waypoints_v2((0, 0), (1, -1), (1, 0), (0, 1), [(3, 3), (5, 0)], 1.0, [])
    assert route.tolist() == [list(p) for p in plus]
    assert info["rung"] == "unhinted"
    assert sorted(info["dropped"]) == [0, 1] and info["hint_ok"] == [False, False]
    assert info["legs"] == info["dep"] == info["arr"] == info["stub_scales"] == []
    assert info["join_runway"] is None
    assert info["self_crossings"] == 1  # measured, not assumed
    assert info["solves"] == len(fake.calls) - 1
    assert "relaxed" not in info


@pytest.mark.parametrize(
    "dbu, scales",
    [(None, [1.0, 0.0, 1.0]), (0, [1.0, 0.0, 1.0]), (1e-5, [1.0, 0.0, 1.0]), (0.001, [1.0, 1.0, 1.0])],
)
def test_waypoint_hit_tolerance_follows_dbu(router, dbu, scales):
    # The pass-through states reverse at the waypoint; with stubs of 0.005 the
    # joined route turns back 0.005 short of it. That is a hit only within the
    # tolerance of dbu 0.001 (0.01); otherwise the ladder drops the stub.
    router(lambda s, e, t: l_shape(s, e, np.array([1.0, 0.0])))
    route, info = wp.route_waypoints_v2(
        (0, 0), (100, 0), (1, 0), (-1, 0), [(50, 20)], 5.0, [], bend_delta=0.005, dbu=dbu
    )
    assert info["rung"] == "inferred" and info["hint_ok"] == [True]
    assert info["seg_delta"] == 0.005 and info["stub_scales"] == scales


# --- blame ----------------------------------------------------------------------


def cand(route, hint_ok):
    return {"route": np.array(route, dtype=np.float64), "hint_ok": hint_ok}


STEPS = [(0, 0), (10, 0), (10, 10), (30, 10), (30, 12), (60, 12)]


@pytest.mark.parametrize(
    "c, hints, boxes, expected",
    [
        (cand(STEPS, [True, False, False]), [(10, 0), (30, 10), (30, 12)], [(40, 0, 45, 50)], 1),
        # Blocked segments 2 (midpoint (20, 10)) and 4 (midpoint (45, 12)): the
        # waypoint nearest to either wins.
        (cand(STEPS, [True] * 3), [(10, 0), (30, 10), (30, 12)], [(40, 0, 45, 50), (15, 5, 18, 20)], 1),
        # Equal distances to the one midpoint (20, 10): the earlier waypoint.
        (cand(STEPS, [True] * 2), [(10, 10), (30, 10)], [graph.Obstacle(15, 5, 18, 20)], 0),
        # No blocked segment: the shortest straight run, at (30, 12) (run 2).
        (cand(STEPS, [True] * 3), [(10, 0), (30, 12), (30, 10)], None, 1),
        # Runs 10, 2, 2: the first of the equal ones.
        (cand(STEPS, [True] * 3), [(10, 0), (30, 10), (30, 12)], [], 1),
        # Ends of the route and points off every vertex never qualify.
        (cand(STEPS, [True] * 3), [(0, 0), (20, 10), (10, 0)], [], 2),
        (cand(STEPS, [True] * 3), [(0, 0), (20, 10), (60, 12)], [], 0),
        (cand([(0, 0), (60, 0)], [True]), [(30, 0)], [], 0),
    ],
)
def test_blame_hint(c, hints, boxes, expected):
    got = wp._blame_hint(c, [np.array(h, dtype=np.float64) for h in hints], boxes, None)
    assert type(got) is int and got == expected


def test_blame_hint_order_of_rules(spy_segment_blocked):
    route = cand(STEPS, [False])
    assert wp._blame_hint(route, [], [(0, 0, 100, 100)], None) is None
    assert wp._blame_hint(route, [np.array([10.0, 0.0])], [(0, 0, 100, 100)], None) == 0
    assert spy_segment_blocked == []  # a missed waypoint decides before any segment test
    wp._blame_hint(cand(STEPS, [True]), [np.array([10.0, 0.0])], [(0, 0, 1, 1)], 0.001)
    assert len(spy_segment_blocked) == 5 and spy_segment_blocked[0][5] == 0.001


# --- the route search on the real router ----------------------------------------

E, W, N, S = (1.0, 0.0), (-1.0, 0.0), (0.0, 1.0), (0.0, -1.0)
D = 10.0


def segment_through(route, w):
    """Unit direction of the first route segment passing within 0.0005 of w."""
    for a, b in zip(route[:-1], route[1:]):
        if wp.polyline_passes_through([a, b], w, wp._HALF_DBU_UM):
            d = b - a
            return (d / np.abs(d).sum()).tolist()
    return None


@pytest.mark.parametrize(
    "e_pos, hints, boxes",
    [
        # Each box stands in the way of the route that would be made without it.
        ((200.0, 100.0), [(100.0, 40.0)], [(30.0, -30.0, 70.0, 20.0)]),
        ((300.0, 0.0), [(60.0, 40.0), (150.0, -50.0), (230.0, 60.0)], [(90.0, -20.0, 130.0, 60.0)]),
    ],
)
def test_route_through_waypoints(e_pos, hints, boxes):
    route, info = wp.route_waypoints_v2((0.0, 0.0), e_pos, E, W, hints, D, boxes, dbu=0.001)
    check_route(route, (0, 0), e_pos, E, W, delta=D, boxes=boxes)
    assert info["rung"] == "inferred" and info["dropped"] == []
    assert info["hint_ok"] == [True] * len(hints)
    assert all(wp.polyline_passes_through(route, h, 0.01) for h in hints)
    assert info["self_crossings"] == 0 and len(info["legs"]) == len(hints) + 1
    assert info["solves"] >= len(hints) + 1


def test_waypoint_inside_an_obstacle_is_dropped():
    boxes = [(90.0, 30.0, 110.0, 50.0)]
    route, info = wp.route_waypoints_v2((0.0, 0.0), (200.0, 100.0), E, W, [(100.0, 40.0)], D, boxes)
    check_route(route, (0, 0), (200, 100), E, W, delta=D, boxes=boxes)
    assert info["rung"] == "unhinted" and info["dropped"] == [0] and info["hint_ok"] == [False]
    assert info["legs"] == [] and info["self_crossings"] == 0


def test_real_obstacles_judge_the_hits():
    # The waypoint lies in a real obstacle that the routing obstacles leave out.
    real = [(90.0, 30.0, 110.0, 50.0)]
    route, info = wp.route_waypoints_v2(
        (0.0, 0.0), (200.0, 100.0), E, W, [(100.0, 40.0)], D, [], real_obstacles=real
    )
    assert info["dropped"] == [0] and wp.count_obstacle_hits(route, real) == 0


@pytest.mark.parametrize("pin, through", [(None, [0, 1]), (E, [1, 0]), (S, [0, -1])])
def test_pins_force_the_direction_through_a_waypoint(pin, through):
    hint = (100.0, 40.0)
    route, info = wp.route_waypoints_v2((0.0, 0.0), (200.0, 100.0), E, W, [hint], D, [], pins=[pin])
    check_route(route, (0, 0), (200, 100), E, W, delta=D)
    assert info["hint_ok"] == [True] and info["rung"] == "inferred"
    assert segment_through(route, hint) == through
    if pin is not None:
        assert rows(info["arr"][1:2]) == rows(info["dep"][1:2]) == [list(pin)]


def _blocked_middle_scene(o):
    hints = [o + (50.0, 40.0), o + (120.0, 40.0), o + (230.0, 60.0)]
    boxes = [tuple(np.add((110.0, 30.0, 130.0, 50.0), (*o, *o)))]
    route, info = wp.route_waypoints_v2(o, o + (300.0, 0.0), E, W, hints, D, boxes)
    check_route(route, o, o + (300.0, 0.0), E, W, delta=D, boxes=boxes)
    return route, info


@pytest.mark.parametrize("offset", [(1000.0, -500.0), (0.5, 0.25)])
def test_blocked_waypoint_among_others_is_dropped_alone(offset):
    # The middle waypoint lies inside a box; the other two are kept. Moving the
    # whole scene moves the route and changes nothing else.
    base, base_info = _blocked_middle_scene(np.zeros(2))
    assert base_info["rung"] == "dropped" and base_info["dropped"] == [1]
    assert base_info["hint_ok"] == [True, False, True]
    route, info = _blocked_middle_scene(np.array(offset))
    assert np.allclose(route - offset, base, rtol=0, atol=1e-9)
    assert {k: info[k] for k in ("rung", "dropped", "hint_ok", "solves", "stub_scales")} == {
        k: base_info[k] for k in ("rung", "dropped", "hint_ok", "solves", "stub_scales")
    }
