import json
import math
import subprocess
import sys
import warnings

import jax.numpy as jnp
import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from quillmoth import _engine
from quillmoth.manhattan_router import bundle, negotiate_routes, rail_bridge_v2, route_waypoints_v2
from quillmoth.manhattan_router.graph import Obstacle, _ObstacleIndex

from conftest import SCENES as SCENE_FILES


def pts(a):
    return np.asarray(a, dtype=float).tolist()


def is_manhattan(route):
    d = np.diff(np.asarray(route, dtype=float), axis=0)
    return bool(np.all((np.abs(d[:, 0]) < 1e-9) | (np.abs(d[:, 1]) < 1e-9)))


# ---------------------------------------------------------------- lateral offset

Z = [(0, 0), (10, 0), (10, 10), (20, 10)]
U = [(0, 0), (10, 0), (10, 4), (0, 4)]


@pytest.mark.parametrize(
    "backbone, args, kwargs, expected",
    [
        ([(0, 0), (10, 0)], (1,), {}, [(0, 1), (10, 1)]),
        ([(0, 0), (10, 0)], (-1,), {}, [(0, -1), (10, -1)]),
        # Changing lanes along a straight backbone: a jog at mid-length, not a diagonal.
        ([(0, 0), (10, 0)], (1, 3), {}, [(0, 1), (5, 1), (5, 3), (10, 3)]),
        ([(0, 0), (0, -8)], (2, -1), {}, [(2, 0), (2, -4), (-1, -4), (-1, -8)]),
        ([(0, 0), (10, 0), (10, 10)], (1, 2), {}, [(0, 1), (8, 1), (8, 10)]),
        (Z, (1, 1), {"connect_offset": 2}, [(0, 1), (8, 1), (8, 11), (20, 11)]),
        (Z, (1, 1), {"scale_connect": 0.5}, [(0, 1), (9.5, 1), (9.5, 11), (20, 11)]),
        (Z, (1, 1), {"connect_offset": 2, "flipped_segs": {1}}, [(0, 1), (12, 1), (12, 11), (20, 11)]),
        # A given connection offset of zero keeps the connection segments on the backbone.
        (Z, (1, 1), {"connect_offset": 0.0}, [(0, 1), (10, 1), (10, 11), (20, 11)]),
        (U, (3, 3), {"connect_offset": 3}, [(0, 3), (7, 3), (7, 1), (0, 1)]),
        (U, (3, 3), {"connect_offset": 3, "flipped_segs": {1}}, [(0, 3), (13, 3), (13, 1), (0, 1)]),
        # Both corners land on (10, 0) and drop together.
        ([(0, 0), (10, 0), (10, 2), (20, 2)], (0, -2), {"connect_offset": 0.0}, [(0, 0), (20, 0)]),
        # Vanishing own offsets: the backbone itself, whatever the connection offset.
        (Z, (0, 0), {"connect_offset": 5}, Z),
        (Z, (1e-10, -1e-10), {"connect_offset": 5}, Z),
        ([(3, 4)], (2,), {}, [(3, 4)]),
        # A zero-length backbone gets the normal (1, 0); |dx| == |dy| counts as vertical.
        ([(0, 0), (0, 0)], (1,), {}, [(1, 0), (1, 0)]),
        ([(0, 0), (5, 5)], (1,), {}, [(-1, 0), (4, 5)]),
        # Repeated and straight-on backbone points collapse instead of turning diagonal.
        ([(0, 0), (10, 0), (10, 0), (10, 10)], (1,), {}, [(0, 1), (9, 1), (9, 10)]),
        ([(0, 0), (5, 0), (10, 0), (10, 10)], (1,), {}, [(0, 1), (9, 1), (9, 10)]),
        ([(0, 0), (10, 0), (10, 10), (10, 10)], (1,), {}, [(0, 1), (9, 1), (9, 10)]),
        ([(0, 0), (4, 0), (10, 0), (10, 4), (10, 10), (20, 10)], (1, 1), {"connect_offset": 2},
         [(0, 1), (8, 1), (8, 11), (20, 11)]),
    ],
)
def test_offset_skeleton(backbone, args, kwargs, expected):
    src = np.asarray(backbone, dtype=float)
    out = bundle._offset_skeleton(src, *args, **kwargs)
    assert out.dtype == np.float64
    assert out is not src
    assert np.allclose(out, np.asarray(expected, dtype=float).reshape(-1, 2))
    assert np.array_equal(src, np.asarray(backbone, dtype=float))
    # pitch_transition is inert.
    again = bundle._offset_skeleton(src, *args, **kwargs, pitch_transition="anything")
    assert np.array_equal(again, out)


@settings(max_examples=200, deadline=None)
@given(
    first_horizontal=st.booleans(),
    steps=st.lists(st.integers(-3, 3).filter(bool), min_size=2, max_size=7),
    offsets=st.tuples(*[st.floats(-4, 4, allow_nan=False)] * 3),
    flip_bits=st.integers(0, 255),
)
def test_offset_skeleton_keeps_every_leg_at_its_offset(first_horizontal, steps, offsets, flip_bits):
    # Legs long against the offsets (10 per step, offsets below 4): nothing is dropped,
    # and every leg runs parallel to its backbone segment at its own offset.
    backbone = [(0.0, 0.0)]
    horizontal = first_horizontal
    for k in steps:
        x, y = backbone[-1]
        backbone.append((x + 10.0 * k, y) if horizontal else (x, y + 10.0 * k))
        horizontal = not horizontal
    d_s, d_e, c = offsets
    n = len(backbone) - 1
    flipped = {j for j in range(1, n - 1) if flip_bits >> j & 1}
    out = bundle._offset_skeleton(backbone, d_s, d_e, connect_offset=c, flipped_segs=flipped)
    if abs(d_s) < 1e-9 and abs(d_e) < 1e-9:
        assert pts(out) == pts(backbone)
        return
    assert len(out) == len(backbone) + (n == 1 and abs(d_s - d_e) >= 1e-9) * 2
    if n == 1:
        return
    bb = np.asarray(backbone)
    for j in range(n):
        seg = bb[j + 1] - bb[j]
        normal = np.array([-seg[1], seg[0]]) / np.hypot(*seg)
        want = d_s if j == 0 else d_e if j == n - 1 else (-c if j in flipped else c)
        for end in (j, j + 1):
            assert np.dot(out[end] - bb[end], normal) == pytest.approx(want, abs=1e-9)
        assert np.dot(out[j + 1] - out[j], seg) > 0 or j in (0, n - 1)


def test_offset_skeleton_flip_index_follows_collapsed_points():
    # Segment 2 of the input (10,0)->(10,4) is part of collapsed segment 1.
    backbone = [(0, 0), (10, 0), (10, 4), (10, 10), (20, 10)]
    out = bundle._offset_skeleton(backbone, 1, 1, connect_offset=2, flipped_segs={2})
    assert pts(out) == [[0, 1], [12, 1], [12, 11], [20, 11]]


def test_offset_skeleton_empty_and_bad_input():
    assert bundle._offset_skeleton(np.zeros((0, 2)), 1.0).shape == (0, 2)
    with pytest.raises(ValueError, match="finite"):
        bundle._offset_skeleton(Z, np.nan)
    with pytest.raises(ValueError, match="finite"):
        bundle._offset_skeleton([(0, 0), (np.inf, 0)], 1.0)


# ---------------------------------------------------------------- offsetting the backbone


@pytest.fixture
def extend_calls(monkeypatch):
    calls = []

    def fake_extend(route, delta, index):
        calls.append((np.array(route), delta, index))
        return route

    monkeypatch.setattr(bundle.backbone, "_extend_short_segments", fake_extend)
    return calls


def offset_backbone(backbone, start_proj, ends, median_idx=1, connect_pitch=3.0, obstacles=(), delta=5.0):
    B = len(start_proj)
    return bundle._offset_backbone(
        np.asarray(backbone, dtype=float), {"bb": 1}, None, np.asarray(ends, dtype=float), None, None, B,
        median_idx, np.asarray(start_proj, dtype=float), start_proj[median_idx], connect_pitch, 1.0, delta,
        list(obstacles), None, 3,
    )


def test_offset_backbone_z(extend_calls):
    skels, info = offset_backbone(Z, [-3, 0, 3], [(20, 7), (20, 10), (20, 13)], obstacles=[(30, 30, 40, 40)])
    assert [pts(s) for s in skels] == [
        [[0, -3], [13, -3], [13, 7], [20, 7]],
        pts(Z),
        [[0, 3], [7, 3], [7, 13], [20, 13]],
    ]
    assert list(info) == ["backbone", "offsets", "median_idx", "scale_connect", "route_skeleton_envelope",
                          "backbone_info"]
    assert info["offsets"] == [(-3.0, -3.0), (0.0, 0.0), (3.0, 3.0)]
    assert info["median_idx"] == 1 and type(info["median_idx"]) is int
    assert info["route_skeleton_envelope"] == 3.0 and type(info["route_skeleton_envelope"]) is float
    assert info["backbone_info"] == {"bb": 1}
    # Every member goes through the router's extension with the caller's delta and one
    # shared index over the real obstacles.
    assert [d for _, d, _ in extend_calls] == [5.0] * 3
    index = extend_calls[0][2]
    assert isinstance(index, _ObstacleIndex) and all(c[2] is index for c in extend_calls)
    assert index.blocked(25, 35, 45, 35) and not index.blocked(0, 0, 20, 0)


def test_offset_backbone_u_keeps_inner_member_clear_of_the_backbone(extend_calls):
    # The inner member's middle leg runs against the backbone's; moving it outside
    # would cross the backbone member twice, so it stays inside.
    skels, _ = offset_backbone(U, [-3, 0, 3], [(0, 7), (0, 4), (0, 1)])
    assert pts(skels[0]) == [[0, -3], [13, -3], [13, 7], [0, 7]]
    assert pts(skels[1]) == pts(U)
    assert pts(skels[2]) == [[0, 3], [7, 3], [7, 1], [0, 1]]
    for s in (skels[0], skels[2]):
        assert _engine.bundle_count_crossings(np.asarray(s), np.asarray(U, dtype=float)) == 0


def test_offset_backbone_flip_moves_a_reversed_leg_outside(extend_calls):
    # A member wrapping the whole U: the trial's middle leg would run back across the
    # backbone; flipped, it runs outside at x = 13 and crosses nothing.
    skels, _ = offset_backbone(U, [0, 6], [(0, 4), (0, -2)], median_idx=0)
    assert pts(skels[1]) == [[0, 6], [13, 6], [13, -2], [0, -2]]
    assert _engine.bundle_count_crossings(np.asarray(skels[1]), np.asarray(U, dtype=float)) == 0


@pytest.mark.parametrize(
    "median_idx, ends, corner_x",
    [
        # Members 0 and 1 start level; ties keep index order, so member 1 gets the lane
        # above member 0 whichever of the two carries the backbone.
        (0, [10, 11, 13], [10, 7, 4]),
        (1, [11, 10, 13], [13, 10, 7]),
    ],
)
def test_offset_backbone_lanes_with_equal_starts(extend_calls, median_idx, ends, corner_x):
    skels, _ = offset_backbone(Z, [0, 0, 3], [(20, y) for y in ends], median_idx=median_idx)
    assert pts(skels[median_idx]) == pts(Z)
    assert [s[1][0] for s in skels] == corner_x


def test_offset_backbone_collapses_repeated_backbone_points(extend_calls):
    backbone = [(0, 0), (10, 0), (10, 0), (10, 10), (20, 10)]
    skels, info = offset_backbone(backbone, [-3, 0, 3], [(20, 7), (20, 10), (20, 13)])
    assert all(is_manhattan(s) for s in skels)
    assert pts(skels[0]) == [[0, -3], [13, -3], [13, 7], [20, 7]]
    assert info["backbone"].shape == (5, 2)  # the router's backbone as it came


# ---------------------------------------------------------------- backbone strategy with a fake router


class FakeRouter:
    """Records every call and returns a straight or L/Z route between the ports, or
    `route`(start, end), or `route`(start, end, runway, middle-run runway) with
    `with_runway`."""

    def __init__(self, route=None, with_runway=False):
        self.calls = []
        self.route = route
        self.with_runway = with_runway

    def __call__(self, s_pos, e_pos, s_tan, e_tan, delta, obstacles, **kw):
        self.calls.append({"args": (s_pos, e_pos, s_tan, e_tan, delta, obstacles), "kw": kw,
                           "n_keep": len(kw.get("route_skeletons") or []),
                           "n_pivots": len(kw.get("route_pivots") or [])})
        if self.route is not None:
            runways = (delta, kw.get("bend_delta") or delta) if self.with_runway else ()
            ends = (np.asarray(s_pos, float), np.asarray(e_pos, float)) + runways
            return np.asarray(self.route(*ends), float), {"n": len(self.calls)}
        s, e = np.asarray(s_pos, float), np.asarray(e_pos, float)
        if abs(s[1] - e[1]) < 1e-9 or abs(s[0] - e[0]) < 1e-9:
            return np.array([s, e]), {"n": len(self.calls)}
        xm = (s[0] + e[0]) / 2
        return np.array([s, (xm, s[1]), (xm, e[1]), e]), {"n": len(self.calls)}


@pytest.fixture
def router(monkeypatch):
    fake = FakeRouter()
    for strategy in (bundle.backbone, bundle.members):
        monkeypatch.setattr(strategy, "rail_bridge_v2", fake)
    return fake


THREE = dict(
    start_positions=[(0, 0), (0, 3), (0, 6)],
    end_positions=[(100, 0), (100, 3), (100, 6)],
    start_tangents=[(1, 0)] * 3,
    end_tangents=[(-1, 0)] * 3,
    delta=10.0,
    obstacles=[],
)


def test_backbone_three_members(router, extend_calls):
    keep = [(40, 40, 50, 50), Obstacle(60, 60, 70, 70)]
    skels, info = bundle.bundle_backbone_v2(**THREE, route_skeletons=keep)
    (call,) = router.calls
    s_pos, e_pos, s_tan, e_tan, delta_eff, obstacles = call["args"]
    for v, want in zip((s_pos, e_pos, s_tan, e_tan), ((0, 3), (100, 3), (1, 0), (-1, 0))):
        assert isinstance(v, np.ndarray) and v.dtype == np.float64 and v.tolist() == list(want)
    assert delta_eff == 13.0
    assert obstacles == []
    # Legs of the bundle's width, middle runs of one bend: the straight members stand.
    assert call["kw"] == {
        "turn_bias": "center", "sliding_bias": 0.5,
        "route_skeletons": [(37.0, 37.0, 53.0, 53.0), (57.0, 57.0, 73.0, 73.0)],
        "route_spacing": 3.0, "min_segment_retry": False, "bend_delta": 10.0,
    }
    assert [pts(s) for s in skels] == [[[0, 0], [100, 0]], [[0, 3], [100, 3]], [[0, 6], [100, 6]]]
    assert info["offsets"] == [(-3.0, -3.0), (0.0, 0.0), (3.0, 3.0)]
    assert info["median_idx"] == 1
    assert info["scale_connect"] == 1.0
    assert info["route_skeleton_envelope"] == 3.0
    assert info["backbone_info"] == {"n": 1}
    assert isinstance(info["backbone"], np.ndarray)
    # Inert parameters change nothing.
    again, _ = bundle.bundle_backbone_v2(**THREE, route_skeletons=keep, pitch_transition="x", route_width=9.0)
    assert [pts(s) for s in again] == [pts(s) for s in skels]


@pytest.mark.parametrize(
    "selection, member",
    [("median", 2), ("first", 1), ("last", 3), (0, 0), (True, 1), (np.int64(0), 2), ("other", 2)],
)
def test_backbone_selection(router, extend_calls, selection, member):
    # Four members whose projections do not follow their index order.
    ys = [10, 0, 20, 30]  # sorted by projection: 1, 0, 2, 3; the median is member 2
    four = dict(
        start_positions=[(0, y) for y in ys], end_positions=[(100, y) for y in ys],
        start_tangents=[(1, 0)] * 4, end_tangents=[(-1, 0)] * 4, delta=5.0, obstacles=[],
    )
    _, info = bundle.bundle_backbone_v2(**four, backbone_selection=selection)
    s_pos = np.asarray(router.calls[0]["args"][0])
    assert info["median_idx"] == member
    assert np.allclose(s_pos, (0, ys[member]))


def _u_through(y):
    """A U-turn backbone: a leg of the runway it was given, to `y` (or, for a callable,
    to `y`(start, middle-run runway)), back over the end port and up into it."""
    def route(s, e, delta, bend):
        at = y(s, bend) if callable(y) else y
        return [s, (s[0] + delta, s[1]), (s[0] + delta, at), (e[0], at), e]
    return route


def _jog_at(x):
    return lambda s, e, delta, bend: [s, (x, s[1]), (x, e[1]), e]


# (starts, ends, start tangent, end tangent, the fake router's backbone, the router
# calls as (runway, middle-run bend runway), the call whose backbone is returned).
# Delta 10, spacing 3.
RUNWAY_CASES = {
    # Nothing to enlarge: one call, as for a single route.
    "facing ports, one member": ([(0, 0)], [(100, 0)], (1, 0), (-1, 0), None, [(10.0, None)], 1),
    # Turning round needs no room beyond one bend when nothing turns inside the backbone.
    "turned back, one member": ([(0, 0)], [(-50, 100)], (1, 0), (0, -1), _u_through(50), [(10.0, 10.0)], 1),
    "same direction counts before the turn": ([(0, 0)], [(100, 50)], (1, 0), (1, 0), None, [(10.0, None)], 1),
    # Middle runs long enough for every lane: the first backbone stands.
    "three members, a long jog": ([(0, y) for y in (0, 3, 6)], [(100, y + 60) for y in (0, 3, 6)], (1, 0), (-1, 0),
                                  _jog_at(50), [(13.0, 10.0)], 1),
    # A jog of one um leaves every member a run too short for its bends: the whole
    # runway everywhere, as before; with no turn round there is no middle-run runway
    # below it to try.
    "three members, a jog too short": ([(0, y) for y in (0, 3, 6)], [(100, y + 1) for y in (0, 3, 6)], (1, 0),
                                       (-1, 0), _jog_at(50), [(13.0, 10.0), (13.0, None)], 2),
    # Turned round with the inner member's middle run squeezed to nothing: the
    # turn-round runway, max offset 3 + 4 deltas + one lane of spacing, and middle
    # runs of delta + (max offset 3 + one lane 3) / 2; neither stands with this router,
    # so the turn-round runway's bundle is returned.
    "three members turned back, inner run squeezed": ([(0, y) for y in (0, 3, 6)], [(-20 - y, 50) for y in (0, 3, 6)],
                                                      (1, 0), (0, -1), _u_through(10),
                                                      [(13.0, 10.0), (46.0, None), (13.0, 13.0)], 2),
    # Turned round below the ports, one middle run below the backbone's start: the
    # outer member's first middle run falls short of two bends by the lanes on either
    # side until the middle runs get their runway; that bundle stands and is shorter
    # than the turn-round runway's.
    "three members turned back below their ports": ([(0, y) for y in (0, 3, 6)], [(-20 - y, 50) for y in (0, 3, 6)],
                                                    (1, 0), (0, -1), _u_through(lambda s, bend: s[1] - 2 * bend),
                                                    [(13.0, 10.0), (46.0, None), (13.0, 13.0)], 3),
}


@pytest.mark.parametrize("name", list(RUNWAY_CASES))
def test_backbone_runways(router, extend_calls, name):
    starts, ends, s_tan, e_tan, route, expected, returned = RUNWAY_CASES[name]
    router.route, router.with_runway = route, True
    keep = [Obstacle(1, 2, 3, 4)]
    B = len(starts)
    skels, info = bundle.bundle_backbone_v2(starts, ends, [s_tan] * B, [e_tan] * B, 10.0, [], route_spacing=3.0,
                                            route_skeletons=keep)
    assert [(c["args"][4], c["kw"]["bend_delta"]) for c in router.calls] == expected
    assert all(c["kw"]["route_skeletons"] is not keep for c in router.calls)
    assert info["backbone_info"] == {"n": returned}
    assert len(skels) == B
    if B == 1:
        assert router.calls[0]["kw"]["route_skeletons"][0] is keep[0]
        assert info["route_skeleton_envelope"] == 0.0
        assert info["scale_connect"] == 1.0  # min(1, connect_pitch / 1.0)


@pytest.mark.parametrize("gap, scale", [(6.0, 0.5), (2.0, 1.0), (0.0, 1.0)])
def test_backbone_scale_connect(router, extend_calls, gap, scale):
    _, info = bundle.bundle_backbone_v2(
        [(0, 0), (0, gap)], [(100, 0), (100, gap)], [(1, 0)] * 2, [(-1, 0)] * 2, 5.0, [],
    )
    assert info["scale_connect"] == scale


def test_backbone_waypoints(router, extend_calls, monkeypatch):
    import types

    calls = []

    def fake_waypoints(*args, **kw):
        calls.append((args, kw))
        return np.array([[0.0, 3.0], [100.0, 3.0]]), {"wp": True}

    fake_mod = types.ModuleType("quillmoth.manhattan_router.waypoints")
    fake_mod.route_waypoints_v2 = fake_waypoints
    monkeypatch.setitem(sys.modules, "quillmoth.manhattan_router.waypoints", fake_mod)

    # An empty list takes the plain router branch.
    bundle.bundle_backbone_v2(**THREE, waypoints=[], dbu=0.001)
    assert len(router.calls) == 1 and not calls and "dbu" not in router.calls[0]["kw"]

    _, info = bundle.bundle_backbone_v2(**THREE, waypoints=[((50, 3), None), ((60, 3), "x")], dbu=0.001)
    assert len(router.calls) == 1
    (args, kw), = calls
    assert args[4] == [(50, 3), (60, 3)] and args[5] == 13.0 and args[6] == []
    assert kw == {"pins": [None, "x"], "turn_bias": "center", "sliding_bias": 0.5, "route_skeletons": [],
                  "route_spacing": 3.0, "dbu": 0.001}
    assert info["backbone_info"] == {"wp": True}
    with pytest.raises(ValueError):
        bundle.bundle_backbone_v2(**THREE, waypoints=[((50, 3), None, 1)])


def test_module_loads_without_waypoint_routing():
    code = (
        "import sys; import quillmoth.manhattan_router.bundle as b; "
        "assert 'quillmoth.manhattan_router.waypoints' not in sys.modules; "
        "assert b._BBOX_MIN_OBSTACLES == 40 and b._BBOX_MARGIN_MULT == 6.0"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


# ---------------------------------------------------------------- keep-out boxes and growing


@pytest.mark.parametrize(
    "skeleton, spacing, pitch, expected",
    [
        ([(0, 0), (10, 0)], 3.0, None, [(0.0, -3.0, 10.0, 3.0)]),
        ([(0, 0), (10, 0)], 3.0, 2.0, [(0.0, -1.6, 10.0, 1.6)]),
        ([(0, 0), (10, 0)], 3.0, 5.0, [(0.0, -3.0, 10.0, 3.0)]),
        ([(0, 0), (10, 0)], 3.0, 0.0, [(0.0, -3.0, 10.0, 3.0)]),
        ([(0, 0), (10, 0)], 3.0, 1e-9, [(0.0, -3.0, 10.0, 3.0)]),
        (Z, 2.0, 1.0, [(0.0, -0.8, 10.8, 0.8), (8.0, -2.0, 12.0, 12.0), (9.2, 9.2, 20.0, 10.8)]),
        ([(10, 0), (0, 0), (0, 5)], 1.0, None, [(-1.0, -1.0, 10.0, 1.0), (-1.0, -1.0, 1.0, 5.0)]),
        ([(0, 0), (0, 0), (5, 0)], 1.0, None, [(0.0, -1.0, 1.0, 1.0), (-1.0, -1.0, 5.0, 1.0)]),
        # |dy| of exactly 1e-9 is not horizontal: boxed as vertical at the first x.
        ([(0, 0), (10, 1e-9)], 1.0, None, [(-1.0, 0.0, 1.0, 1e-9)]),
        ([(0, 0)], 1.0, None, []),
        ([], 1.0, None, []),
    ],
)
def test_skeleton_to_obstacles(skeleton, spacing, pitch, expected):
    boxes = bundle._skeleton_to_obstacles(skeleton, spacing, port_pitch=pitch)
    assert all(type(b) is tuple and all(type(v) is float for v in b) for b in boxes)
    assert np.allclose(np.asarray(boxes).reshape(-1, 4), np.asarray(expected).reshape(-1, 4))


@pytest.mark.parametrize(
    "skeleton, expected",
    [
        # The run between the legs' bends reaches past them by the leg boxes' half width.
        (Z, [(0.0, -0.8, 10.8, 0.8), (8.0, -0.8, 12.0, 10.8), (9.2, 9.2, 20.0, 10.8)]),
        # Runs between interior bends keep the spacing past them.
        ([(0, 0), (10, 0), (10, 10), (20, 10), (20, 30)],
         [(0.0, -0.8, 10.8, 0.8), (8.0, -0.8, 12.0, 12.0), (8.0, 8.0, 20.8, 12.0), (19.2, 9.2, 20.8, 30.0)]),
        # One bend: both segments are legs.
        ([(0, 0), (10, 0), (10, 10)], [(0.0, -0.8, 10.8, 0.8), (9.2, -0.8, 10.8, 10.0)]),
    ],
)
def test_skeleton_to_obstacles_for_members_nesting_into_rows(skeleton, expected):
    boxes = bundle._skeleton_to_obstacles(skeleton, 2.0, port_pitch=1.0, nested_rows=True)
    assert np.allclose(np.asarray(boxes), np.asarray(expected))


def test_skeleton_to_obstacles_takes_jax_arrays():
    boxes = bundle._skeleton_to_obstacles(jnp.array([[0.0, 0.0], [10.0, 0.0]]), 3.0)
    assert boxes == [(0.0, -3.0, 10.0, 3.0)]


def test_inflate_obstacle_bboxes():
    assert bundle._inflate_obstacle_bboxes([], 5.0) == []
    assert bundle._inflate_obstacle_bboxes(None, 5.0) == []
    obs = [Obstacle(0, 0, 1, 1), [0, 0, 1, 1]]
    for margin in (0.0, 1e-9, -2.0):
        out = bundle._inflate_obstacle_bboxes(obs, margin)
        assert out is not obs and all(a is b for a, b in zip(out, obs)) and len(out) == 2
    assert bundle._inflate_obstacle_bboxes(obs, 2.0) == [(-2.0, -2.0, 3.0, 3.0)] * 2
    assert bundle._inflate_obstacle_bboxes(np.array([[0.0, 0, 1, 1]]), 1.0) == [(-1.0, -1.0, 2.0, 2.0)]
    assert obs[1] == [0, 0, 1, 1]
    with pytest.raises(ValueError):
        bundle._inflate_obstacle_bboxes([(0, 0, 1)], 2.0)
    with pytest.raises(ValueError):
        bundle._inflate_obstacle_bboxes([(0, 0, 1, 1), (0, 0, 1, 1, 1)], 2.0)


# ---------------------------------------------------------------- bundle order


def ladder(B, tangent=(1, 0)):
    return np.array([(0.0, float(i)) for i in range(B)]), np.array([tangent] * B, dtype=float)


@pytest.mark.parametrize(
    "B, outside_in, center_out",
    [(2, [0, 1], [1, 0]), (3, [0, 2, 1], [1, 2, 0]), (4, [0, 3, 1, 2], [2, 3, 1, 0]), (5, [0, 4, 1, 3, 2], [2, 3, 1, 4, 0])],
)
def test_bundle_order_patterns(B, outside_in, center_out):
    sp, st = ladder(B)
    assert bundle._compute_bundle_order(sp, st, "outside-in") == outside_in
    assert bundle._compute_bundle_order(sp, st, "center-out") == center_out
    # given and reverse do not look at the geometry.
    for geom in (ladder(B), (sp[::-1], -st)):
        assert bundle._compute_bundle_order(*geom, "given") == list(range(B))
        assert bundle._compute_bundle_order(*geom, "reverse") == list(range(B - 1, -1, -1))


def test_bundle_order_follows_the_start_direction():
    sp = np.array([(0.0, 0.0), (0.0, 10.0), (0.0, 20.0), (0.0, 30.0)])
    assert bundle._compute_bundle_order(sp, [(1, 0)] * 4, "center-out") == [2, 3, 1, 0]
    assert bundle._compute_bundle_order(sp, [(-1, 0)] * 4, "center-out") == [1, 0, 2, 3]


@pytest.mark.parametrize("value, text", [("middle", "Unknown routing_order: middle"), (None, "Unknown routing_order: None"),
                                         ("Center-Out", "Unknown routing_order: Center-Out")])
def test_bundle_order_errors(value, text):
    sp, st = ladder(3)
    with pytest.raises(ValueError) as err:
        bundle._compute_bundle_order(sp, st, value)
    assert str(err.value) == text
    assert bundle._compute_bundle_order(sp[:1], st[:1], value) == [0]


def test_bundle_order_degenerate():
    # Opposite start directions cancel: every projection is zero, ties keep index order.
    assert bundle._compute_bundle_order([(0, 0), (0, 5)], [(1, 0), (-1, 0)], "center-out") == [1, 0]
    assert bundle._compute_bundle_order(np.zeros((0, 2)), np.zeros((0, 2)), "center-out") == []
    assert bundle._compute_bundle_order(np.zeros((0, 2)), np.zeros((0, 2)), "outside-in") == []


# ---------------------------------------------------------------- member by member with a fake router


def test_member_by_member_deltas_and_growing_lists(router):
    skels, info = bundle.bundle_rail_bridge_v2(
        [(0, 0), (0, 10), (0, 20)], [(100, 0), (100, 10), (100, 20)], [(1, 0)] * 3, [(-1, 0)] * 3, 5.0,
        [(40, 40, 50, 50)], route_skeletons=[(1, 1, 2, 2)], dbu=0.001,
    )
    assert info["order"] == [1, 2, 0] and list(info) == ["order", "infos"]
    assert [c["args"][4] for c in router.calls] == [11.0, 8.0, 5.0]
    assert [c["kw"]["bend_delta"] for c in router.calls] == [5.0] * 3
    assert [c["n_pivots"] for c in router.calls] == [0, 1, 2]
    # The caller's box, one per member routed so far and the zones behind the other
    # members' ports: members of one bundle keep beside each other, so only out from
    # behind each other's ports, where their devices stand, not out of the whole boxes.
    assert [c["n_keep"] for c in router.calls] == [5, 6, 7]
    first = router.calls[0]["kw"]
    # The router gets the working list of routes itself; it ends up holding everything.
    assert all(c["kw"]["route_pivots"] is first["route_pivots"] for c in router.calls)
    sp, ep = np.array([(0.0, 0.0), (0, 10), (0, 20)]), np.array([(100.0, 0.0), (100, 10), (100, 20)])
    zones = bundle._port_keepouts(sp, ep, np.array([(1.0, 0.0)] * 3), np.array([(-1.0, 0.0)] * 3), 3.0, 5.0,
                                  behind_only=True)
    assert zones[1] == (1, pytest.approx((-8.0, 7.0, 0.0, 13.0)))
    for c, idx, before in zip(router.calls, (1, 2, 0), ([], [1], [1, 2])):
        keep = c["kw"]["route_skeletons"]
        assert keep[0] == (1, 1, 2, 2)
        routed = [bundle._skeleton_to_obstacles(skels[r], 3.0, port_pitch=10.0)[0] for r in before]
        assert keep[1:] == routed + [z for r, z in zones if r != idx]
    assert [pts(p) for p in first["route_pivots"]] == [pts(skels[1]), pts(skels[2]), pts(skels[0])]
    assert first["real_obstacles"] == [(40, 40, 50, 50)] and first["dbu"] == 0.001
    assert first["turn_bias"] == "center" and first["sliding_bias"] == 0.5 and first["route_spacing"] == 3.0
    assert [np.asarray(c["args"][0]).tolist() for c in router.calls] == [[0, 10], [0, 20], [0, 0]]
    for c in router.calls:
        assert all(isinstance(v, np.ndarray) and v.dtype == np.float64 and v.shape == (2,) for v in c["args"][:4])
    assert [np.asarray(c["args"][1]).tolist() for c in router.calls] == [[100, 10], [100, 20], [100, 0]]
    assert [np.asarray(c["args"][3]).tolist() for c in router.calls] == [[-1, 0]] * 3
    assert info["infos"] == [{"n": 3}, {"n": 1}, {"n": 2}]
    assert [pts(s) for s in skels] == [[[0, 0], [100, 0]], [[0, 10], [100, 10]], [[0, 20], [100, 20]]]


def test_members_facing_other_ways_keep_out_of_each_others_port_boxes(router):
    sp, ep = np.array([(0.0, 0.0), (-100.0, 100.0)]), np.array([(0.0, 200.0), (100.0, 100.0)])
    st, et = np.array([(0.0, 1.0), (1.0, 0.0)]), np.array([(0.0, -1.0), (-1.0, 0.0)])
    bundle.bundle_rail_bridge_v2(sp, ep, st, et, 5.0, [], routing_order="given", inflate_delta=False)
    ports = bundle._port_keepouts(sp, ep, st, et, 3.0, 5.0)
    # Route 1's start port: a runway plus the spacing behind it, a runway ahead, the spacing across.
    assert ports[1] == (1, pytest.approx((-108.0, 97.0, -95.0, 103.0)))
    first, second = (c["kw"]["route_skeletons"] for c in router.calls)
    assert first == [b for r, b in ports if r == 1]
    assert second[-2:] == [b for r, b in ports if r == 0]
    # A port of another member inside the box cuts that side back to it.
    tight = bundle._port_keepouts(np.array([(0.0, 0.0), (-2.0, 1.0)]), np.array([(50.0, 90.0), (0.0, 90.0)]),
                                  np.array([(1.0, 0.0), (0.0, 1.0)]), np.array([(0.0, -1.0), (0.0, -1.0)]), 3.0, 5.0)
    assert tight[0] == (0, pytest.approx((-8.0, -3.0, 5.0, 1.0)))


def test_member_by_member_without_inflation_and_reverse(router):
    skels, info = bundle.bundle_rail_bridge_v2(
        [(0, 0), (0, 10), (0, 20)], [(100, 0), (100, 10), (100, 20)], [(1, 0)] * 3, [(-1, 0)] * 3, 5.0, [],
        routing_order="reverse", inflate_delta=False, route_width=7.0, route_clearance=9.0,
    )
    assert [c["args"][4] for c in router.calls] == [5.0] * 3
    assert info["order"] == [2, 1, 0]
    assert pts(skels[0]) == [[0, 0], [100, 0]]


def test_member_by_member_lengthens_short_segments_before_it_keeps_them_out(monkeypatch):
    # The router's route jogs 4 um up at x = 50: too short for two bends of runway 10.
    def jog(s, e):
        return [s, (50, s[1]), (50, s[1] + 4), (60, s[1] + 4), (60, e[1]), e]

    fake = FakeRouter(jog)
    monkeypatch.setattr(bundle.members, "rail_bridge_v2", fake)
    skels, _ = bundle.bundle_rail_bridge_v2(
        [(0, 0), (0, 300)], [(200, 100), (200, 400)], [(1, 0)] * 2, [(-1, 0)] * 2, 10.0, [], routing_order="given"
    )
    for i, sk in enumerate(skels):
        lengths = np.abs(np.diff(sk, axis=0)).sum(axis=1)
        assert is_manhattan(sk) and pts(sk)[0] == [0, 300 * i] and pts(sk)[-1] == [200, 100 + 300 * i]
        assert lengths[0] >= 10 and lengths[-1] >= 10 and (lengths[1:-1] >= 20).all(), pts(sk)
    # Later members keep out of a member as it was stored, not as it was routed.
    first = bundle._skeleton_to_obstacles(skels[0], 3.0, port_pitch=300.0)
    assert fake.calls[1]["kw"]["route_skeletons"][: len(first)] == first


def test_member_by_member_single_and_unknown_order(router):
    with pytest.raises(ValueError, match="Unknown routing_order: sideways"):
        bundle.bundle_rail_bridge_v2([(0, 0), (0, 10)], [(9, 0), (9, 10)], [(1, 0)] * 2, [(-1, 0)] * 2, 5.0, [],
                                     routing_order="sideways")
    assert router.calls == []
    skels, info = bundle.bundle_rail_bridge_v2([(0, 0)], [(10, 0)], [(1, 0)], [(-1, 0)], 5.0, [],
                                               routing_order="sideways")
    assert info["order"] == [0] and router.calls[0]["args"][4] == 5.0
    # A lone member has no other member's ports or routes to keep clear of.
    assert router.calls[0]["kw"]["route_skeletons"] == []
    # Its port pitch is the route spacing, so its own port boxes are 0.8 * 3 wide.
    assert bundle._skeleton_to_obstacles(skels[0], 3.0, port_pitch=3.0) == [pytest.approx((0.0, -2.4, 10.0, 2.4))]


def test_member_by_member_port_pitch_uses_the_tighter_port_row(router):
    # Start ports 10 apart, end ports 2 apart: the end box of the first member must not
    # cover the second member's end port and its approach.
    skels, _ = bundle.bundle_rail_bridge_v2(
        [(0, 0), (0, 10)], [(100, 20), (100, 22)], [(1, 0)] * 2, [(-1, 0)] * 2, 5.0, [],
    )
    end_box = router.calls[1]["kw"]["route_skeletons"][2]
    assert end_box == pytest.approx((50 - 1.6, 22 - 1.6, 100.0, 22 + 1.6))
    (x0, y0), (x1, y1) = skels[0][-2:]
    assert not _engine.segment_meets_box(x0, y0, x1, y1, end_box, 0.0)
    # Equal start projections: a pitch of 0 leaves the full spacing.
    bundle.bundle_rail_bridge_v2([(0, 0), (5, 0)], [(100, 0), (100, 9)], [(1, 0)] * 2, [(-1, 0)] * 2, 5.0, [])
    assert router.calls[3]["kw"]["route_skeletons"][0][1] == -3.0


def many_obstacles(n, far=(1000.0, 1000.0)):
    return [(far[0] + 10 * i, far[1], far[0] + 10 * i + 5, far[1] + 5) for i in range(n)]


def test_member_by_member_local_routing_threshold(router):
    ports = ([(0, 0)], [(100, 0)], [(1, 0)], [(-1, 0)], 5.0)
    bundle.bundle_rail_bridge_v2(*ports, many_obstacles(40))
    assert len(router.calls[0]["args"][5]) == 40
    bundle.bundle_rail_bridge_v2(*ports, many_obstacles(41))
    assert router.calls[1]["args"][5] == [] and router.calls[1]["kw"]["real_obstacles"] == []
    assert len(router.calls) == 2


def test_local_window_filter():
    obs = [(0, 0, 1, 1), Obstacle(10, 0, 12, 1), (13, 13, 14, 14), (-5, -5, -0.5, -0.5), Obstacle(2, 2, 3, 3)]
    got = bundle._filter_to_bbox(obs, 1.0, 0.0, 10.0, 12.0)
    assert got == [obs[0], obs[1], obs[4]] and got[1] is obs[1]
    assert bundle._filter_to_bbox([], 0, 0, 1, 1) == []


def test_local_routing_falls_back_on_a_real_obstacle(router, monkeypatch):
    # The router, shown nothing, detours through a box that lies outside the window.
    obs = many_obstacles(40) + [(52.0, -120.0, 58.0, -90.0)]
    obs_far = many_obstacles(41)
    straight = FakeRouter(route=lambda s, e: [s, (50.0, 0.0), (50.0, -100.0), (60.0, -100.0), (60.0, 0.0), e])
    monkeypatch.setattr(bundle.members, "rail_bridge_v2", straight)
    monkeypatch.setattr(bundle.members, "_BBOX_MARGIN_MULT", 0.0)
    bundle.bundle_rail_bridge_v2([(0, 0)], [(100, 0)], [(1, 0)], [(-1, 0)], 5.0, obs)
    assert [len(c["args"][5]) for c in straight.calls] == [0, 41]
    for c in straight.calls:
        assert [np.asarray(v).tolist() for v in c["args"][:4]] == [[0, 0], [100, 0], [1, 0], [-1, 0]]
        assert all(v.dtype == np.float64 for v in c["args"][:4])
    bundle.bundle_rail_bridge_v2([(0, 0)], [(100, 0)], [(1, 0)], [(-1, 0)], 5.0, obs_far)
    assert [len(c["args"][5]) for c in straight.calls[2:]] == [0]


def test_local_routing_falls_back_on_a_hidden_keep_out_box(monkeypatch):
    # The second member's window does not reach the first member's route, so the local
    # router does not see its keep-out box and runs through it; that route is refused.
    def route(s, e):
        if s[1] > 0:  # second member: a detour across the first member's route
            return [s, (50.0, s[1]), (50.0, -60.0), (80.0, -60.0), (80.0, e[1]), e]
        return [s, (50.0, s[1]), (50.0, -50.0), (150.0, -50.0), (150.0, e[1]), e]

    fake = FakeRouter(route=route)
    monkeypatch.setattr(bundle.members, "rail_bridge_v2", fake)
    monkeypatch.setattr(bundle.members, "_BBOX_MARGIN_MULT", 0.0)
    bundle.bundle_rail_bridge_v2(
        [(0, 0), (0, 10)], [(200, 0), (100, 10)], [(1, 0)] * 2, [(-1, 0)] * 2, 1.0, many_obstacles(41),
        routing_order="given",
    )
    shown = [c["n_keep"] for c in fake.calls]
    # Refused, it is routed again with every box: the first member's five and the zones
    # behind its two ports.
    assert shown == [0, 0, 5 + 2]


# ---------------------------------------------------------------- the real router on the bundle scenes

RUNWAY = 5.0 * 1.4162503480911255  # a 90-degree Euler bend of radius 5
OBSTACLES16 = [
    (536.683, -142.628, 570.903, -106.258), (192.716, -33.028, 307.525, 8.822),
    (775.039, 307.882, 862.941, 383.183), (166.021, 315.538, 209.439, 391.533),
    (707.313, -138.545, 772.606, -83.91), (488.291, 224.47, 556.978, 314.742),
    (643.192, 390.153, 686.423, 482.563), (419.416, 360.316, 449.45, 479.869),
    (842.204, 478.382, 878.578, 528.342), (805.9, 41.889, 892.618, 125.782),
    (677.19, 49.908, 732.533, 143.902), (288.317, 103.778, 391.428, 195.066),
]
SCENES = {
    "straight8": ([(0, 10 * i) for i in range(8)], [(500, 10 * i) for i in range(8)], (1, 0), (-1, 0), []),
    "sbend8": ([(0, 10 * i) for i in range(8)], [(400, 200 + 10 * i) for i in range(8)], (1, 0), (-1, 0), []),
    "lbundle8": ([(0, 10 * i) for i in range(8)], [(300 + 10 * i, -300) for i in range(8)], (1, 0), (0, 1), []),
    "uturn6": ([(0, 10 * i) for i in range(6)], [(0, 350 - 10 * i) for i in range(6)], (1, 0), (1, 0), []),
    "obstacles16": ([(0, 8 * i) for i in range(16)], [(1200, 400 + 8 * i) for i in range(16)], (1, 0), (-1, 0),
                    OBSTACLES16),
}


def members_touch(a, b):
    """Do two routes cross, overlap or touch anywhere (closed segment extents)?"""
    a, b = np.asarray(a, dtype=float), np.asarray(b, dtype=float)
    alo, ahi = np.minimum(a[:-1], a[1:]), np.maximum(a[:-1], a[1:])
    blo, bhi = np.minimum(b[:-1], b[1:]), np.maximum(b[:-1], b[1:])
    meet = (alo[:, None] <= bhi[None]) & (blo[None] <= ahi[:, None])
    return bool(np.any(meet.all(axis=2)))


def route_scene(strategy, name):
    starts, ends, s_tan, e_tan, obstacles = SCENES[name]
    sp, ep = np.asarray(starts, dtype=float), np.asarray(ends, dtype=float)
    st, et = np.tile(np.asarray(s_tan, dtype=float), (len(sp), 1)), np.tile(np.asarray(e_tan, dtype=float), (len(sp), 1))
    route = bundle.bundle_backbone_v2 if strategy == "backbone" else bundle.bundle_rail_bridge_v2
    skels, _ = route(sp, ep, st, et, RUNWAY, list(obstacles), route_spacing=3.0)
    return skels, (sp, ep, st, et), obstacles


@pytest.mark.parametrize("name", list(SCENES))
@pytest.mark.parametrize("strategy", ["backbone", "member-by-member"])
def test_bundle_scenes(strategy, name):
    from conftest import check_route

    skels, (sp, ep, st, et), obstacles = route_scene(strategy, name)
    assert len(skels) == len(sp)
    # The backbone is routed against the obstacles as they are, so members offset
    # from it can run through one; such bundles are left to the other strategies.
    boxes = [] if strategy == "backbone" else obstacles
    for i, sk in enumerate(skels):
        check_route(sk, sp[i], ep[i], st[i], et[i], delta=RUNWAY, boxes=boxes)
    for i in range(len(skels)):
        for j in range(i + 1, len(skels)):
            assert not members_touch(skels[i], skels[j]), (i, j)


def test_member_by_member_keeps_clear_of_earlier_routes():
    # Every member keeps out of the keep-out boxes of the members routed before it.
    skels, (sp, ep, st, et), _ = route_scene("member-by-member", "sbend8")
    order = bundle._compute_bundle_order(sp, st, "center-out")
    for k, idx in enumerate(order):
        for earlier in order[:k]:
            for box in bundle._skeleton_to_obstacles(skels[earlier], 3.0, port_pitch=10.0):
                assert not np.any(_engine.BoxIndex(np.array([box])).blocked_segments(skels[idx], 1e-9)), (idx, earlier)


def test_member_by_member_end_ports_closer_than_start_ports():
    # Start ports 20 apart, end ports 2 apart, spacing 3: boxes narrowed by the start
    # pitch alone would cover the neighbours' end approaches, and the router would
    # have to give up keep-out boxes and run the members along each other.
    from conftest import check_route

    sp = np.array([(0.0, 20.0 * i) for i in range(3)])
    ep = np.array([(300.0, 150.0 + 2.0 * i) for i in range(3)])
    st, et = np.tile([1.0, 0.0], (3, 1)), np.tile([-1.0, 0.0], (3, 1))
    skels, info = bundle.bundle_rail_bridge_v2(sp, ep, st, et, 2.0, [], route_spacing=3.0)
    for i, sk in enumerate(skels):
        check_route(sk, sp[i], ep[i], st[i], et[i], delta=2.0)
        assert not info["infos"][i].get("relaxed"), i
    for i in range(3):
        for j in range(i + 1, 3):
            assert not members_touch(skels[i], skels[j]), (i, j)


# Bundles whose ports pair without crossings, on which member by member crossed or
# squeezed its members: (first start port, step along the start row, first end port,
# step along the end row, members, start tangent, end tangent, runway, spacing, boxes
# [, rules for the check where the boxes leave less room]).
CROSSING_FREE = {
    # The end row lies behind the start row: the members turn twice each way, and the
    # first ones need end legs long enough for the others to turn inside them.
    "ends behind the starts": ((0, 0), (0, 6), (-600, -500), (0, 6), 5, (1, 0), (-1, 0), 7.08, 3.0, []),
    "beside a box at the end row": ((-80.5, -28.5), (12, 0), (1411, 1083), (12, 0), 12, (0, -1), (0, 1), 7.485,
                                    2.753, [(771.5, -187, 804, -11), (-90, -28.5, 90, 28.5), (1387, 1028.5, 1562, 1083)]),
    "through a field of boxes": ((-33, 34.5), (0, -4.5), (1318, -994), (0, -4.5), 10, (-1, 0), (1, 0), 11.923, 3.245,
                                 [(1101.5, -691, 1298.5, -664), (1528.5, -535, 1571, -365.5), (92, 136.5, 267.5, 327.5),
                                  (1419, -1224.5, 1458, -1154), (113, -843.5, 142, -740.5), (1249.5, -133, 1286.5, 63.5),
                                  (-287, -1202.5, -146, -1039), (77.5, -1201, 142.5, -1163), (722, -667.5, 921.5, -490)]),
    # Wide port pitch: each member must keep to its neighbour round both turns, or
    # the members inside it run out of room by their ports.
    "nested round two turns": ((-27, 147), (0, -18.5), (1044, 1322), (0, -18.5), 19, (-1, 0), (1, 0), 11.991, 4.826,
                               [(26, 1150.5, 187.5, 1193), (-93, 294, 17.5, 407), (308, 424, 386.5, 486)]),
    # A box one end leg below the start row: a member beside it cannot jog over by two
    # runways without crossing its finished neighbour, and must not loop back across its
    # own first leg instead. The jog has room for one runway.
    "box one leg below the start row": (
        (-125.5, -59.5), (17, 0), (465.5, -1209), (0, -17), 14, (0, -1), (1, 0), 12.596, 3.785,
        [(-174, -256, -13.5, -95.5), (-315, -1521.5, -292, -1432.5), (166, -1336.5, 331.5, -1306.5),
         (341.5, -642, 519, -490.5), (759.5, 158, 894.5, 301), (-145, -813, -26, -688), (-191, -467.5, -151, -395.5),
         (694.5, -1159.5, 843, -968.5), (362, -1172.5, 443, -1086.5), (-110, -773, -93, -694.5),
         (-4, 164.5, 112, 221), (757, -515, 869.5, -342), (-143, -1018, -130, -840.5), (422, -422.5, 453.5, -355.5),
         (687, -920.5, 758.5, -867.5), (-148.5, -847.5, -11, -752)],
        {"interior_min": 12.596}),
    # The bundle turns back to an end row far below and behind its starts, past a gap
    # between two boxes too narrow for all of it: a first member that takes the gap,
    # beside the boxes, leaves the members still to come on either side no room there.
    "turning back past a gap too narrow for the bundle": (
        (49.5, -5.5), (0, 3.5), (-429.5, -586.5), (0, 3.5), 17, (1, 0), (-1, 0), 7.083, 2.65,
        [(-406, -387.5, -360.5, -240.5), (-466, -216.5, -441.5, -30.5), (-427, -201, -334, -18.5)]),
}


@pytest.mark.parametrize("offset", [0.0, 0.37, 20000.3])
@pytest.mark.parametrize("name", list(CROSSING_FREE))
def test_member_by_member_is_clean_on_crossing_free_bundles(name, offset):
    import warnings

    from conftest import check_routes
    from quillmoth import initialization as init

    s0, s_step, e0, e_step, n, s_tan, e_tan, runway, spacing, boxes, *rules = CROSSING_FREE[name]
    k = np.arange(n)[:, None]
    sp = np.asarray(s0, dtype=float) + k * np.asarray(s_step, dtype=float) + offset
    ep = np.asarray(e0, dtype=float) + k * np.asarray(e_step, dtype=float) + offset
    pc = np.stack([sp, ep], axis=1)
    pt = np.stack([np.tile(s_tan, (n, 1)), np.tile(e_tan, (n, 1))], axis=1).astype(float)
    boxes = [tuple(v + offset for v in b) for b in boxes]
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a faulty result warns
        skels = init.build_skeletons(pc, pt, runway, obstacles=boxes, route_spacing=spacing,
                                     iterative_bundle_routing=True)
    check_routes(skels, pc, pt, delta=runway, boxes=boxes, spacing=spacing, tol=1e-6, **(rules[0] if rules else {}))


def _rows(starts, ends, s_tan, e_tan):
    pc = np.array([[s, e] for s, e in zip(starts, ends)], dtype=float)
    pt = np.array([[s_tan, e_tan]] * len(starts), dtype=float)
    return pc, pt


def _scene_rows(name):
    d = json.loads((SCENE_FILES / f"{name}.json").read_text())
    return np.array(d["port_centers"], dtype=float), np.array(d["port_tangents"], dtype=float)


EULER_5, EULER_10 = 5 * 1.41625, 10 * 1.41625
U_STARTS = [(0, y) for y in (-100, -90, -80, -55, -35, 200, 210, 240)]
U_ENDS = [(-200, 50 + 10 * i) for i in range(8)]
# Bundles whose members need little more room than their own routes: (ports, runway,
# spacing, keywords, length over their routes alone). Routed whole, they must be no
# longer than that and turn no more often.
SHORT_AS_ALONE = {
    "two members turned back behind their starts": (
        _rows([(0, -100), (0, -90)], [(-200, 50), (-200, 60)], (1, 0), (-1, 0)), EULER_5, 3.5, {}, 1.05),
    # Five members rise and three fall to their ends: two bundles side by side. Each
    # member turning round takes four lanes (or two) of 3.5 um on top of its own
    # route, 182 um in all; between the start ports the patch behind them is cut.
    "eight members turned back, five rising, three falling": (
        _rows(U_STARTS, U_ENDS, (1, 0), (-1, 0)), EULER_5, 3.5, {"port_patch_width": 50.0}, 1.064),
    # With the patch behind the whole start row, the members turn round its two ends
    # instead: five below it, three above.
    "eight members turned back round their start row": (
        _rows(U_STARTS, U_ENDS, (1, 0), (-1, 0)), EULER_5, 3.5, {}, 1.35),
    "wide start pitch into a dense end row": (
        _rows([(-200, 127 * (i - 3)) for i in range(6)], [(0, y) for y in (0, 10, 20, 40, 50, 80)], (1, 0), (-1, 0)),
        EULER_10, 3.5, {}, 1.05),
    "dense top row down to a wide bottom row": (
        _rows([(x, 0) for x in (0, 10, 20, 40, 50, 80)], [(127 * (i - 3), -300) for i in range(6)], (0, -1), (0, 1)),
        EULER_10, 5.5, {}, 1.05),
    "fourteen members fanning out": (
        _rows([(x, 0) for x in (-100, -90, -80, 0, 10, 20, 40, 50, 80, 90, 100, 105, 110, 115)],
              [(127 * (i - 7), -400) for i in range(14)], (0, -1), (0, 1)), EULER_10, 3.5, {}, 1.05),
    "fanin16": (_scene_rows("fanin16"), EULER_10, 3.0, {}, 1.05),
}


@pytest.mark.parametrize("offset", [0.0, 0.37, 20000.3])
@pytest.mark.parametrize("name", list(SHORT_AS_ALONE))
def test_bundle_is_as_short_as_its_routes_alone(name, offset):
    import warnings

    from conftest import check_routes
    from quillmoth import initialization as init

    (pc, pt), runway, spacing, kw, slack = SHORT_AS_ALONE[name]
    pc = pc + offset
    alone = [bundle.rail_bridge_v2(pc[i, 0], pc[i, 1], pt[i, 0], pt[i, 1], runway, [])[0] for i in range(len(pc))]
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a faulty result warns
        skels = init.build_skeletons(pc, pt, runway, route_spacing=spacing, **kw)
    check_routes(skels, pc, pt, delta=runway, spacing=spacing, tol=1e-6)

    def length(routes):
        return sum(float(np.abs(np.diff(np.asarray(r), axis=0)).sum()) for r in routes)

    assert length(skels) <= slack * length(alone)
    assert sum(len(r) - 2 for r in skels) <= sum(len(r) - 2 for r in alone)


def test_backbone_splits_a_bundle_that_crosses_itself_the_other_way():
    from conftest import check_routes

    (pc, pt), runway = _rows(U_STARTS, U_ENDS, (1, 0), (-1, 0)), EULER_5
    skels, info = bundle.bundle_backbone_v2(pc[:, 0], pc[:, 1], pt[:, 0], pt[:, 1], runway, [], route_spacing=3.5)
    check_routes(skels, pc, pt, delta=runway, spacing=3.5, tol=1e-6)
    # The rising five carry the backbone; each member's offsets are from its own part's.
    assert list(info) == ["backbone", "offsets", "median_idx", "scale_connect", "route_skeleton_envelope",
                          "backbone_info"]
    assert info["median_idx"] == 2
    assert info["offsets"][2] == (0.0, 0.0) and info["offsets"][6] == (0.0, 0.0)
    turns = [np.asarray(k)[2, 1] for k in skels]  # where each member turns round
    assert max(turns[:5]) < 50 and min(turns[5:]) > 120


@pytest.mark.parametrize(
    "backbone, n_left, n_right, expected",
    [
        # Down, east, up round past the row, west, up: the backbone is the innermost
        # member of its first bend, so its leg keeps one runway; the run before the
        # last bend does not turn back (moving it would trade one run for another).
        ([(240, 0), (240, -45), (270, -45), (270, 90), (70, 90), (70, 200)], 0, 9,
         [(240, 0), (240, -10), (270, -10), (270, 90), (70, 90), (70, 200)]),
        # The same backbone outermost at its first bend: its leg keeps the nine lanes.
        ([(240, 0), (240, -45), (270, -45), (270, 90), (70, 90), (70, 200)], 9, 0,
         [(240, 0), (240, -37), (270, -37), (270, 90), (70, 90), (70, 200)]),
        # One run between two legs of a U: it moves by the lesser slack of the two.
        ([(0, 0), (0, -40), (50, -40), (50, -5)], 2, 0, [(0, 0), (0, -21), (50, -21), (50, -5)]),
        # Legs at their least already, and a Z, whose run cannot shorten: unchanged.
        ([(0, 0), (0, -10), (50, -10), (50, 10)], 2, 0, None),
        ([(0, 0), (0, -40), (50, -40), (50, -80)], 2, 0, None),
        # The run the move shortens keeps two runways.
        ([(0, 0), (0, -40), (20, -40), (20, -15), (60, -15), (60, 30)], 0, 0,
         [(0, 0), (0, -35), (20, -35), (20, -15), (60, -15), (60, 30)]),
    ],
)
def test_backbone_pulled_in_to_its_ports(backbone, n_left, n_right, expected):
    pulled = bundle.backbone._pulled_in(np.array(backbone, float), n_left, n_right, 10.0, 3.0)
    if expected is None:
        assert pulled is None
    else:
        assert np.allclose(pulled, expected)


@pytest.mark.parametrize("shift", [0.0, 0.37, 20000.3])
def test_u_turn_bundle_round_its_row_keeps_the_innermost_leg_short(shift):
    # Ten south-facing ports in a row to ten south-facing ports above, paired so that
    # the bundle goes round the row's east end: the innermost member of the turn needs
    # one runway below its port, and each lane outside it one more pitch.
    from conftest import check_routes
    from quillmoth import initialization as init

    xs = [-100.0, -90.0, -80.0, -55.0, -35.0, 0.0, 24.0, 200.0, 210.0, 240.0]
    pc = np.array([[(x, 0.0), (160.0 - 10.0 * i, 200.0)] for i, x in enumerate(xs)]) + shift
    pt = np.tile([[0.0, -1.0], [0.0, -1.0]], (10, 1, 1))
    runway = 10.0 * 1.41625
    out = init.build_skeletons(pc, pt, runway, route_spacing=3.5)
    check_routes(out, pc, pt, delta=runway, spacing=3.5, tol=1e-6)
    depth = [float(pc[i, 0, 1] - np.asarray(r)[1, 1]) for i, r in enumerate(out)]
    assert depth[9] == pytest.approx(runway, abs=1e-3)
    assert np.allclose(np.diff(depth), -3.5, atol=0.05)


def test_backbone_through_a_shared_waypoint():
    from conftest import check_route

    sp = np.array([(0.0, 6.0 * i) for i in range(6)])
    ep = np.array([(600.0, 6.0 * i) for i in range(6)])
    st, et = np.tile([1.0, 0.0], (6, 1)), np.tile([-1.0, 0.0], (6, 1))
    skels, info = bundle.bundle_backbone_v2(sp, ep, st, et, RUNWAY, [], waypoints=[((300.0, 150.0), None)])
    assert [300.0, 150.0] in info["backbone"].tolist()
    for i, sk in enumerate(skels):
        check_route(sk, sp[i], ep[i], st[i], et[i], delta=RUNWAY)
    for i in range(6):
        for j in range(i + 1, 6):
            assert not members_touch(skels[i], skels[j]), (i, j)


def test_backbone_straight_with_narrower_end_pitch():
    # The backbone runs straight; the outer members change lanes on the way.
    from conftest import check_route

    sp = np.array([(0.0, 40.0 * (i - 1)) for i in range(3)])
    ep = np.array([(500.0, 8.0 * (i - 1)) for i in range(3)])
    st, et = np.tile([1.0, 0.0], (3, 1)), np.tile([-1.0, 0.0], (3, 1))
    skels, info = bundle.bundle_backbone_v2(sp, ep, st, et, RUNWAY, [])
    assert pts(info["backbone"]) == [[0, 0], [500, 0]]
    for i, sk in enumerate(skels):
        check_route(sk, sp[i], ep[i], st[i], et[i], delta=RUNWAY)
    for i in range(3):
        for j in range(i + 1, 3):
            assert not members_touch(skels[i], skels[j]), (i, j)


def test_backbone_members_land_on_staggered_ports():
    from conftest import check_route

    # End ports on a diagonal: each lies further along the end tangent than its neighbour.
    sp = np.array([[0.0, 10.0 * i] for i in range(4)])
    ep = np.array([[300.0 + 60 * i, -200.0 - 10 * i] for i in range(4)])
    st = np.tile([1.0, 0.0], (4, 1))
    et = np.tile([0.0, 1.0], (4, 1))
    delta = 5.0 * 1.4162503480911255
    skels, _ = bundle.bundle_backbone_v2(sp, ep, st, et, delta, [])
    for i, sk in enumerate(skels):
        sk = np.asarray(sk, dtype=float)
        np.testing.assert_array_equal(sk[0], sp[i])
        np.testing.assert_array_equal(sk[-1], ep[i])
        check_route(sk, sp[i], ep[i], st[i], et[i], delta=delta)


@pytest.mark.parametrize("off", [0.0, math.ulp(20000.3), 5e-7])
def test_straight_member_lands_on_ports_a_rounding_step_off_one_line(off):
    route = np.array([(0.37, 20000.3), (300.37, 20000.3)])
    landed = bundle._land_on_ports(route, np.array([0.37, 20000.3]), np.array([300.37, 20000.3 + off]))
    assert landed is not None
    assert landed[0].tolist() == [0.37, 20000.3] and landed[-1].tolist() == [300.37, 20000.3 + off]


def test_straight_member_off_the_line_lands_nowhere():
    route = np.array([(0.0, 0.0), (300.0, 0.0)])
    assert bundle._land_on_ports(route, np.array([0.0, 0.0]), np.array([300.0, 0.01])) is None


def _direct(call):
    with warnings.catch_warnings(record=True) as rec:
        warnings.simplefilter("always")
        out = call()
    return out, [w for w in rec if issubclass(w.category, UserWarning)]


@pytest.mark.parametrize(
    "call, says",
    [
        (lambda: rail_bridge_v2(np.zeros(2), np.zeros(2), np.array([1.0, 0]), np.array([1.0, 0]), 10.0, []),
         "rail_bridge_v2 returned route(s) that still have: route(s) [0] crossing or running back over themselves"),
        (lambda: route_waypoints_v2(np.array([0.0, 0]), np.array([600.0, 0]), np.array([1.0, 0]), np.array([-1.0, 0]),
                                    [(300.0, 150.0)], 7.08, [(250, 100, 350, 200)]),
         "route_waypoints_v2 returned route(s) that still have: waypoint(s) [0] given up"),
        (lambda: bundle.bundle_rail_bridge_v2([(0, 0), (0, 10)], [(100, 10), (100, 0)], [(1, 0)] * 2, [(-1, 0)] * 2,
                                              5.0, [], route_spacing=3.0),
         "bundle_rail_bridge_v2 returned route(s) that still have: crossing route pair(s) [[0, 1]]"),
        # The end port is walled in: no route, and the None is named.
        (lambda: negotiate_routes([[(0, 0), (100, 0)]], [[(1, 0), (-1, 0)]], 5.0,
                                  [(80, -30, 120, -20), (80, 20, 120, 30), (80, -30, 90, 30), (110, -30, 120, 30)]),
         "negotiate_routes returned route(s) that still have: route(s) [0] missing"),
        (lambda: rail_bridge_v2((0, 0), (100, 50), (1, 0), (-1, 0), 5.0, []), None),
        (lambda: negotiate_routes([[(0.37, 20000.3), (100.37, 20000.3)], [(0.37, 20010.3), (100.37, 20040.3)]],
                                  [[(1, 0), (-1, 0)]] * 2, 5.0, dbu=0.001), None),
        (lambda: bundle.bundle_backbone_v2([(0, 0), (0, 10)], [(300, 60), (300, 70)], [(1, 0)] * 2, [(-1, 0)] * 2,
                                           5.0, []), None),
    ],
)
def test_public_routers_called_directly_warn_about_faulty_routes(call, says):
    _, rec = _direct(call)
    if says is None:
        assert rec == []
        return
    (w,) = rec
    assert str(w.message).startswith(says), str(w.message)
    assert w.filename == __file__
