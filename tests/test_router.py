import math

import numpy as np
import pytest

from conftest import check_route, route_faults
from quillmoth.manhattan_router.graph import (
    Obstacle,
    _extend_short_segments,
    _ObstacleIndex,
    _overlap_passthrough_pairs,
    _segment_blocked,
    rail_bridge_v2,
)

E, N, W, S = (1.0, 0.0), (0.0, 1.0), (-1.0, 0.0), (0.0, -1.0)
D = 10.0

# name: (s_pos, e_pos, s_tan, e_tan, obstacles, keep-out boxes, expected corner count or None)
SCENES = {
    "straight": ((0, 0), (200, 0), E, W, [], [], 2),
    "straight short": ((0, 0), (5, 0), E, W, [], [], 2),
    "S": ((0, 0), (200, 60), E, W, [], [], 4),
    "S too small for two bends": ((0, 0), (200, 6), E, W, [], [], None),
    "L": ((0, 0), (150, 120), E, S, [], [], 3),
    "U": ((0, 0), (0, 80), E, E, [], [], 4),
    "facing away": ((0, 0), (100, 0), W, E, [], [], None),
    "facing away offset": ((0, 0), (100, 50), W, E, [], [], None),
    "around one box": ((0, 0), (300, 0), E, W, [(100, -40, 200, 40)], [], 6),
    "through a channel": (
        (0, 0), (400, 0), E, W, [(100, 20, 300, 400), (100, -400, 300, -20)], [], 2),
    "channel off axis": (
        (0, 30), (400, -30), E, W, [(150, 10, 250, 400), (150, -400, 250, -10)], [], None),
    "between keep-out boxes": (
        (0, 0), (300, 100), E, W, [], [(60, -100, 80, 60), (200, 40, 220, 300)], None),
    "port facing a wall": ((0, 0), (400, 0), E, W, [(30, -200, 50, 200)], [], None),
    "vertical ports": ((0, 0), (80, 300), N, S, [(-50, 100, 150, 160)], [], None),
    # Both stubs on y = 10.1, computed as 20.1 - 10 and 0.1 + 10: one rounding unit apart.
    "U stubs on one line": ((0, 20.1), (30, 0.1), S, N, [], [], 4),
    "U stubs on one line far out": ((1e6 + 0.3, 20.1), (1e6 + 30.7, 0.1), S, N, [], [], 4),
}


@pytest.mark.parametrize("name", list(SCENES))
def test_scenes_keep_every_rule(name):
    s, e, st, et, obs, keep, corners = SCENES[name]
    sk, info = rail_bridge_v2(np.array(s, float), np.array(e, float), np.array(st), np.array(et), D, obs,
                              route_skeletons=keep)
    check_route(sk, s, e, st, et, delta=D, boxes=obs + keep)
    assert not info["relaxed"]
    if corners is not None:
        assert len(sk) == corners


def test_s_bend_middle_segment_follows_sliding_bias():
    mids = []
    for bias in (0.0, 0.5, 1.0):
        sk, _ = rail_bridge_v2(np.array([0.0, 0]), np.array([200.0, 60]), np.array(E), np.array(W), D, [],
                               sliding_bias=bias)
        assert len(sk) == 4
        mids.append(sk[1, 0])
    # Limits: a runway after the start, a runway before the end.
    assert mids == [D, 100.0, 200.0 - D]


def test_float32_port_on_a_box_edge_is_not_inside_it():
    # 0.7 in float32 lies 1.2e-8 inside a box whose edge is 0.7 in float64.
    jnp = pytest.importorskip("jax.numpy")
    s = jnp.asarray([0.7, 0.3], dtype=jnp.float32)
    e = jnp.asarray([200.7, 40.3], dtype=jnp.float32)
    patch = (-10.0, -20.0, 0.7, 20.0)
    sk, info = rail_bridge_v2(s, e, jnp.asarray(E, dtype=jnp.float32), jnp.asarray(W, dtype=jnp.float32), D, [patch])
    assert not info["relaxed"]
    check_route(sk, np.asarray(s, np.float64), np.asarray(e, np.float64), E, W, delta=D, boxes=[patch], tol=0.0005)


def test_jax_float32_input():
    jnp = pytest.importorskip("jax.numpy")
    s, e = jnp.asarray([0.5, 0.25], dtype=jnp.float32), jnp.asarray([200.75, 60.5], dtype=jnp.float32)
    sk, info = rail_bridge_v2(s, e, jnp.asarray(E, dtype=jnp.float32), jnp.asarray(W, dtype=jnp.float32), D,
                              [Obstacle(80, -40, 120, 20)])
    assert isinstance(sk, np.ndarray) and sk.dtype == np.float64
    check_route(sk, np.asarray(s, np.float64), np.asarray(e, np.float64), E, W, delta=D, boxes=[(80, -40, 120, 20)])
    assert not info["relaxed"]


def test_port_inside_an_obstacle_relaxes_obstacles():
    box = (-20, -20, 20, 20)
    sk, info = rail_bridge_v2(np.array([0.0, 0]), np.array([200.0, 50]), np.array(E), np.array(W), D, [box])
    assert "obstacles" in info["relaxed"]
    check_route(sk, (0, 0), (200, 50), E, W, delta=D)


def test_unroutable_keepouts_are_relaxed_before_obstacles():
    # The end port is walled in by keep-out boxes; the obstacle stays respected.
    keep = [(180, -15, 230, -12), (180, 12, 230, 15), (225, -15, 230, 15), (180, -15, 185, 15)]
    obs = [(80, -100, 100, -5)]
    sk, info = rail_bridge_v2(np.array([0.0, 0]), np.array([210.0, 0]), np.array(E), np.array(E), D, obs,
                              route_skeletons=keep)
    assert info["relaxed"] == "keep-out boxes"
    check_route(sk, (0, 0), (210, 0), E, E, delta=D, boxes=obs)


def test_self_contact_makes_the_router_relax_minimum_lengths():
    # The end port sits a third of a runway beside the start: with full runways every
    # route crosses its own first segment, so only shorter runways give a clean route.
    args = (np.array([0.0, 0]), np.array([3.0, 3.0]), np.array(E), np.array(S), D, [])
    crossing, info = rail_bridge_v2(*args)
    assert not info["relaxed"]
    assert any("touch or cross" in f for f in route_faults(crossing, (0, 0), (3, 3), E, S, delta=D))
    sk, info = rail_bridge_v2(*args, relax_for_self_contact=True)
    assert info["relaxed"] == "minimum segment lengths"
    check_route(sk, (0, 0), (3, 3), E, S, min_lengths=False)


@pytest.mark.parametrize("bend_delta, corners", [(None, 6), (5.0, 4)])
def test_bend_delta_sets_the_interior_minimum(bend_delta, corners):
    # A 12 micrometre jog holds two bends of runway 5 but not of runway 10.
    sk, info = rail_bridge_v2(np.array([0.0, 0]), np.array([200.0, 12.0]), np.array(E), np.array(W), D, [],
                              bend_delta=bend_delta)
    check_route(sk, (0, 0), (200, 12), E, W, delta=D, interior_min=2 * (bend_delta or D))
    assert len(sk) == corners and not info["relaxed"]


@pytest.mark.parametrize("turn_bias", ["center", "start", "end", "none", None])
def test_every_turn_bias_routes_cleanly(turn_bias):
    s, e, st, et, obs, keep, _ = SCENES["between keep-out boxes"]
    sk, info = rail_bridge_v2(np.array(s, float), np.array(e, float), np.array(st), np.array(et), D, obs,
                              route_skeletons=keep, turn_bias=turn_bias)
    check_route(sk, s, e, st, et, delta=D, boxes=keep)


def test_never_raises_for_impossible_geometry():
    # Both ports inside one box that also covers the whole routing area.
    sk, info = rail_bridge_v2(np.array([0.0, 0]), np.array([50.0, 20]), np.array(E), np.array(W), D,
                              [(-1e4, -1e4, 1e4, 1e4)])
    assert info["relaxed"]
    assert sk.shape[1] == 2 and (sk[0] == (0, 0)).all() and (sk[-1] == (50, 20)).all()
    assert (np.diff(sk, axis=0) == 0).any(axis=1).all()


def test_route_pivots_steer_around_an_earlier_route():
    # An earlier route blocks the short way up; crossing it costs more than going round.
    free, _ = rail_bridge_v2(np.array([0.0, 0]), np.array([100.0, 200]), np.array(E), np.array(S), D, [])
    earlier = np.array([[50.0, -300.0], [50.0, 100.0]])
    sk, info = rail_bridge_v2(np.array([0.0, 0]), np.array([100.0, 200]), np.array(E), np.array(S), D, [],
                              route_pivots=[earlier])
    check_route(sk, (0, 0), (100, 200), E, S, delta=D)
    crossings_free = _crossings(free, earlier)
    assert crossings_free == 1 and _crossings(sk, earlier) == 0


@pytest.mark.parametrize("shift", [0.0, 0.37, 20000.3])
def test_member_follows_an_earlier_one_round_behind_its_own_port(shift):
    # The earlier member leaves a device's east side and wraps round the device above,
    # under it and up its west side, onto the row on its top: it passes behind its own
    # end port. The next member from the same side and to the same row follows it round
    # outside, behind that port too but on the earlier one's own side, with no rule given up.
    from quillmoth.manhattan_router.bundle import _skeleton_to_obstacles

    delta, spacing = 5 * 1.41625, 3.5
    first = np.array([[10.0, 1.25], [20.59, 1.25], [20.59, 54.65], [-12.91, 54.65], [-12.91, 115.08], [1.25, 115.08],
                      [1.25, 108.0]]) + shift
    boxes = [tuple(v + shift for v in b) for b in [(0.0, 100.0, 8.0, 108.0), (0.0, 0.0, 10.0, 10.0)]]
    keep = _skeleton_to_obstacles(first, spacing, port_pitch=0.786, nested_rows=True)
    s, e = np.array([10.0, 8.75]) + shift, np.array([2.036, 108.0]) + shift
    sk, info = rail_bridge_v2(s, e, np.array(E), np.array(N), delta, boxes, route_spacing=spacing,
                              route_skeletons=keep, route_pivots=[first])
    assert info["relaxed"] is None
    check_route(sk, s, e, E, N, delta=delta, boxes=boxes)
    assert _crossings(np.asarray(sk), first) == 0
    # Round the west side of the device above, as the earlier member goes.
    assert np.asarray(sk)[:, 0].min() < first[:, 0].min()


def _crossings(sk, other):
    n = 0
    for a, b in zip(sk[:-1], sk[1:]):
        for c, d in zip(other[:-1], other[1:]):
            if a[1] == b[1] and c[0] == d[0]:
                n += min(a[0], b[0]) < c[0] < max(a[0], b[0]) and min(c[1], d[1]) < a[1] < max(c[1], d[1])
            elif a[0] == b[0] and c[1] == d[1]:
                n += min(c[0], d[0]) < a[0] < max(c[0], d[0]) and min(a[1], b[1]) < c[1] < max(a[1], b[1])
    return n


@pytest.mark.parametrize("name", ["around one box", "between keep-out boxes", "vertical ports", "U"])
def test_deterministic_and_translation_invariant(name):
    s, e, st, et, obs, keep, _ = SCENES[name]
    args = (np.array(s, float), np.array(e, float), np.array(st), np.array(et), D, obs)
    a, _ = rail_bridge_v2(*args, route_skeletons=keep)
    b, _ = rail_bridge_v2(*args, route_skeletons=keep)
    assert np.array_equal(a, b)
    off = np.array([1000.0, -500.0])
    moved = [tuple(np.add(o, np.tile(off, 2))) for o in obs]
    moved_keep = [tuple(np.add(o, np.tile(off, 2))) for o in keep]
    c, _ = rail_bridge_v2(args[0] + off, args[1] + off, args[2], args[3], D, moved, route_skeletons=moved_keep)
    np.testing.assert_allclose(c - off, a, atol=1e-9)


@pytest.mark.parametrize(
    "kwargs, needle",
    [
        ({"s_pos": np.array([math.nan, 0.0])}, "s_pos"),
        ({"e_pos": np.array([0.0, math.inf])}, "e_pos"),
        ({"s_tan": np.array([0.0, 0.0])}, "s_tan"),
        ({"obstacles": [(10, 0, 5, 1)]}, "x_min"),
        ({"obstacles": [(0, 0, math.nan, 1)]}, "nan"),
        ({"route_skeletons": [(0, 5, 1, 2)]}, "keep-out"),
        ({"delta": math.nan}, "delta"),
        ({"turn_bias": "sideways"}, "sideways"),
        ({"sliding_bias": 1.5}, "1.5"),
    ],
)
def test_bad_input_is_a_value_error_naming_it(kwargs, needle):
    args = {"s_pos": np.array([0.0, 0.0]), "e_pos": np.array([100.0, 30.0]), "s_tan": np.array(E),
            "e_tan": np.array(W), "delta": D, "obstacles": []}
    args.update(kwargs)
    with pytest.raises(ValueError, match=needle):
        rail_bridge_v2(**args)


def test_obstacle_value_type():
    o = Obstacle(1, 2, 3, 4)
    assert (o.x_min, o.y_min, o.x_max, o.y_max) == (1.0, 2.0, 3.0, 4.0)
    x0, y0, x1, y1 = o
    assert (x0, y1) == (1.0, 4.0) and isinstance(x0, float)
    assert o == Obstacle(1.0, 2.0, 3.0, 4.0) and o != Obstacle(1, 2, 3, 5)
    assert repr(o) == "Obstacle(x_min=1.0, y_min=2.0, x_max=3.0, y_max=4.0)"
    assert isinstance(o, Obstacle) and not isinstance((1, 2, 3, 4), Obstacle)


@pytest.mark.parametrize("box", [Obstacle(0, 0, 10, 10), (0, 0, 10, 10), [0, 0, 10, 10]])
def test_segment_tests_accept_both_box_forms(box):
    idx = _ObstacleIndex([box], None)
    for seg, hit in [((-5, 5, 15, 5), True), ((-5, 10, 15, 10), False), ((10, -5, 10, 15), False)]:
        assert bool(idx.blocked(*seg)) is hit
        assert bool(_segment_blocked(*seg, [box], None)) is hit
        assert bool(_segment_blocked(*seg, [box, (100, 100, 101, 101)], None)) is hit


def test_dbu_sets_the_tolerance():
    # Entering a box by less than half a database unit is touching; without a dbu the
    # tolerance is half a nanometre.
    box = [Obstacle(0, 0, 10, 10)]
    assert _segment_blocked(-5, 0.004, 15, 0.004, box, None)
    assert not _segment_blocked(-5, 0.004, 15, 0.004, box, 0.01)
    assert not _segment_blocked(-5, 0.0004, 15, 0.0004, box, None)
    assert _ObstacleIndex(box, None).blocked(-5, 0.004, 15, 0.004)
    assert not _ObstacleIndex(box, 0.01).blocked(-5, 0.004, 15, 0.004)


@pytest.mark.parametrize(
    "route",
    [
        [(0, 0), (0, 0)],
        [(3, 4)],
        [(0, 0), (5, 0), (5, 0), (10, 0)],
        [(0, 0), (2, 0), (2, 30), (40, 30)],
    ],
)
def test_extend_short_segments_keeps_ends_and_shape(route):
    r = np.asarray(route, dtype=float)
    out = np.asarray(_extend_short_segments(r, D, _ObstacleIndex([], None)))
    assert (out[0] == r[0]).all() and (out[-1] == r[-1]).all()
    d = np.diff(out, axis=0)
    assert ((d[:, 0] == 0) | (d[:, 1] == 0)).all()


def test_extend_short_segments_lengthens_where_the_index_allows():
    # Segment 2 is too short for its two bends: the next segment moves out, or, when a
    # box is in the way, the previous one moves back; with boxes on both sides nothing moves.
    route = np.array([[0.0, 0], [30, 0], [30, 50], [35, 50], [35, 100], [80, 100]])
    free = np.asarray(_extend_short_segments(route, D, _ObstacleIndex([], None)))
    np.testing.assert_array_equal(free, [[0, 0], [30, 0], [30, 50], [50, 50], [50, 100], [80, 100]])
    right = [(36, 40, 100, 90)]
    back = np.asarray(_extend_short_segments(route, D, _ObstacleIndex(right, None)))
    np.testing.assert_array_equal(back, [[0, 0], [15, 0], [15, 50], [35, 50], [35, 100], [80, 100]])
    both = right + [(0, 20, 29, 45)]
    np.testing.assert_array_equal(_extend_short_segments(route, D, _ObstacleIndex(both, None)), route)


@pytest.mark.parametrize(
    "sk, count",
    [
        ([(0, 0), (10, 0), (10, 10), (20, 10)], 0),
        ([(0, 0), (10, 0), (5, 0)], 1),  # folds back on itself
        ([(0, 0), (10, 0), (10, 10), (5, 10), (5, 0)], 1),  # comes back to touch segment 0
        ([(0, 0), (10, 0), (10, 10), (5, 10), (5, -5)], 0),  # a proper crossing is no overlap
        ([(0, 0), (10, 0), (10, 0), (20, 0)], 0),  # a repeated point
    ],
)
def test_overlap_passthrough_pairs(sk, count):
    assert len(_overlap_passthrough_pairs(np.asarray(sk, float), eps=0.0005)) == count


def test_routes_checker_sees_faults_between_routes():
    from conftest import routes_faults

    pc = np.array([[[0.0, 0.0], [100.0, 0.0]], [[0.0, 10.0], [100.0, 10.0]], [[50.0, -20.0], [50.0, 30.0]]])
    pt = np.array([[E, W], [E, W], [N, S]])
    two = [np.array(pc[0]), np.array(pc[1])]
    assert routes_faults(two, pc[:2], pt[:2], delta=D) == []
    assert any("apart" in f for f in routes_faults(two, pc[:2], pt[:2], delta=D, spacing=12.0))
    three = two + [np.array(pc[2])]
    assert sum("meet" in f for f in routes_faults(three, pc, pt, delta=D)) == 2


def test_obstacle_order_does_not_matter():
    rng = np.random.default_rng(3)
    xy = rng.uniform(40, 360, (25, 2))
    boxes = [(x, y, x + w, y + h) for (x, y), (w, h) in zip(xy, rng.uniform(5, 30, (25, 2)))]
    args = (np.array([0.0, 200.0]), np.array([400.0, 150.0]), np.array(E), np.array(W), D)
    a, _ = rail_bridge_v2(*args, boxes)
    b, _ = rail_bridge_v2(*args, boxes[::-1])
    c, _ = rail_bridge_v2(*args, [boxes[i] for i in rng.permutation(len(boxes))])
    check_route(a, args[0], args[1], E, W, delta=D, boxes=boxes)
    assert np.array_equal(a, b) and np.array_equal(a, c)


def _gap(p, q, box):
    dx = max(0.0, box[0] - max(p[0], q[0]), min(p[0], q[0]) - box[2])
    dy = max(0.0, box[1] - max(p[1], q[1]), min(p[1], q[1]) - box[3])
    return math.hypot(dx, dy)


@pytest.mark.parametrize("name", ["around one box", "port facing a wall", "vertical ports", "channel off axis"])
def test_routes_keep_clear_of_obstacles_where_there_is_room(name):
    # Box lines lie half a runway out, and free segments slide only within that clearance.
    s, e, st, et, obs, keep, _ = SCENES[name]
    sk, _ = rail_bridge_v2(np.array(s, float), np.array(e, float), np.array(st), np.array(et), D, obs)
    gaps = [_gap(p, q, b) for p, q in zip(sk[:-1], sk[1:]) for b in obs]
    assert min(gaps) >= 0.5 * D - 1e-9


def test_relaxed_obstacles_are_still_avoided_where_possible():
    # The start lies inside box A: the route leaves A straight on and keeps out of B.
    a, b = (-20, -20, 20, 20), (60, -50, 80, 50)
    sk, info = rail_bridge_v2(np.array([0.0, 0]), np.array([200.0, 0]), np.array(E), np.array(W), D, [a, b])
    assert info["relaxed"] == "obstacles"
    check_route(sk, (0, 0), (200, 0), E, W, delta=D, boxes=[b])
    assert sk[1, 0] >= 20 and sk[1, 1] == 0  # out of A along the first segment


def test_min_segment_retry_off_skips_shorter_runways():
    args = (np.array([0.0, 0]), np.array([3.0, 3.0]), np.array(E), np.array(S), D, [])
    short, info = rail_bridge_v2(*args, relax_for_self_contact=True)
    assert info["relaxed"] == "minimum segment lengths" and len(short) == 3
    last, info = rail_bridge_v2(*args, relax_for_self_contact=True, min_segment_retry=False)
    # No try with shorter runways: the last resort between the stubs, which touches itself.
    assert info["relaxed"] and route_faults(last, (0, 0), (3, 3), E, S, min_lengths=False)
    assert (last[0] == (0, 0)).all() and (last[-1] == (3, 3)).all()


def _random_scene(rng):
    boxes = []
    for _ in range(rng.integers(0, 12)):
        x, y = rng.uniform(-150, 150, 2)
        w, h = rng.uniform(2, 80, 2)
        boxes.append((x, y, x + w, y + h))
    dirs = [E, N, W, S]
    s, e = rng.uniform(-200, 200, 2).round(1), rng.uniform(-200, 200, 2).round(1)
    return s, e, dirs[rng.integers(4)], dirs[rng.integers(4)], boxes


@pytest.mark.parametrize("seed", range(40))
def test_random_scenes_keep_the_rules_or_say_what_was_relaxed(seed):
    rng = np.random.default_rng(seed)
    s, e, st, et, boxes = _random_scene(rng)
    keep = boxes[::3]
    obs = [b for i, b in enumerate(boxes) if i % 3]
    for rfs in (False, True):
        sk, info = rail_bridge_v2(s, e, np.array(st), np.array(et), D, obs, route_skeletons=keep,
                                  relax_for_self_contact=rfs)
        relaxed = info["relaxed"] or ""
        faults = route_faults(sk, s, e, st, et, delta=D, min_lengths="minimum segment lengths" not in relaxed,
                              boxes=(obs if "obstacles" not in relaxed else [])
                              + (keep if "keep-out boxes" not in relaxed else []), tol=0.0005)
        if not rfs:
            faults = [f for f in faults if "touch or cross" not in f]
        assert not faults, (relaxed, sk.tolist(), faults)


@pytest.mark.parametrize("batches", [[1] * 40, [5, 1, 2, 30, 3, 3, 100], [0, 64, 64, 1, 0, 7]])
def test_grown_box_index_answers_like_one_built_at_once(batches):
    # Boxes added in batches are repacked into fewer trees as they come; every query
    # must see all of them, numbered in insertion order.
    rng = np.random.default_rng(len(batches))
    corners = rng.uniform(0, 1000, (sum(batches), 2))
    boxes = np.hstack([corners, corners + rng.uniform(1, 80, corners.shape)])
    grown = _ObstacleIndex([])
    done = 0
    for n in batches:
        grown.extend(boxes[done : done + n])
        done += n
        built = _ObstacleIndex(boxes[:done])
        assert len(grown) == len(built) == done
        for _ in range(200):
            a = rng.uniform(-50, 1100, 2)
            b = a.copy()
            b[rng.integers(2)] = rng.uniform(-50, 1100)
            assert grown._index.hits(*a, *b, 1e-6) == built._index.hits(*a, *b, 1e-6)
            assert grown.blocked(*a, *b) == built.blocked(*a, *b)
