"""Route initialization: pivots, strategies, patches, crossing measures, the bundle
score and the fallback chain, with the routers replaced where a test fixes what
they return."""

import dataclasses
import sys
import warnings
from contextlib import contextmanager

import jax
import jax.numpy as jnp
import numpy as np
import pytest


import quillmoth.manhattan_router as mr
from quillmoth import initialization as init


def _ports(*routes):
    """(centers, tangents) from ((sx, sy), (ex, ey), (stx, sty), (etx, ety)) rows."""
    c = np.array([[r[0], r[1]] for r in routes], dtype=float)
    t = np.array([[r[2], r[3]] for r in routes], dtype=float)
    return c, t


def _params(**kw):
    base = dict(
        initial_offset=5.0,
        obstacles=[],
        turn_bias="center",
        sliding_bias=0.5,
        route_skeletons=None,
        route_spacing=3.0,
        route_width=2.0,
        fallback_to_iterative=False,
        iterative_bundle_routing=False,
        fallback_to_individual=False,
    )
    base.update(kw)
    return init._RoutingParams(**base)


@contextmanager
def _recorded():
    """UserWarnings issued inside the block."""
    with warnings.catch_warnings(record=True) as rec:
        warnings.simplefilter("always")
        out = []
        yield out
    out.extend(w for w in rec if issubclass(w.category, UserWarning))


def _here():
    return sys._getframe(1).f_lineno


def _caught(fn, *args, **kw):
    with warnings.catch_warnings(record=True) as rec:
        warnings.simplefilter("always")
        out = fn(*args, **kw)
    return out, [w for w in rec if issubclass(w.category, UserWarning)]


EAST, WEST, NORTH, SOUTH = (1.0, 0.0), (-1.0, 0.0), (0.0, 1.0), (0.0, -1.0)


# ---------------------------------------------------------------------------
# Pivot initializers

TWO_PARALLEL = _ports(((0, 0), (100, 0), EAST, WEST), ((0, 20), (100, 20), EAST, WEST))


@pytest.mark.parametrize(
    "n_internal, n_ext, xs",
    [
        (7, 1, [10, 20, 35, 50, 65, 80, 90]),
        (None, 0, [10, 30, 50, 70, 90]),
        (4, 1, [10, 20, 80, 90]),
        (3, 2, [10, 20, 30, 70, 80, 90]),
        # A fraction below one extends nothing, as 0 does.
        (5, 0.5, [10, 30, 50, 70, 90]),
        (7, 1.7, [10, 20, 35, 50, 65, 80, 90]),
    ],
)
def test_initialize_z_pivots(n_internal, n_ext, xs):
    c, t = TWO_PARALLEL
    piv = init.initialize_z(c, t, n_internal, 10.0, port_extension_pivots=n_ext)
    assert isinstance(piv, jax.Array)
    assert piv.shape == (2, len(xs), 2)
    np.testing.assert_allclose(piv[:, :, 0], [xs, xs], atol=1e-4)
    np.testing.assert_allclose(piv[:, :, 1], [[0] * len(xs), [20] * len(xs)], atol=1e-5)


def test_initialize_z_without_pivots():
    c, t = TWO_PARALLEL
    assert init.initialize_z(c, t, 0, 10.0).shape == (2, 0, 2)


@pytest.mark.parametrize(
    "skeleton, n, expected",
    [
        # Z of segment lengths 10, 20, 10: quotas 0.5, 1.0, 0.5; the tie goes to the last segment.
        ([(0, 0), (10, 0), (10, 20), (20, 20)], 4, [(10, 0), (10, 10), (10, 20), (15, 20)]),
        ([(0, 0), (8, 0)], 3, [(2, 0), (4, 0), (6, 0)]),
        ([(0, 0), (10, 0), (10, 10), (20, 10), (20, 20), (30, 20)], 2, [(10, 0), (10, 10), (20, 10), (20, 20)]),
        ([(3, 4), (3, 4), (3, 4)], 2, [(3, 4), (3, 4)]),
        ([(3, 4)], 2, [(3, 4), (3, 4)]),
        # A repeated point keeps its corner and gets no extra pivot.
        ([(0, 0), (10, 0), (10, 0), (10, 10)], 2, [(10, 0), (10, 0)]),
    ],
)
def test_distribute_internal_pivots(skeleton, n, expected):
    piv = init._distribute_internal_pivots(np.array(skeleton, dtype=float), n)
    assert isinstance(piv, jax.Array)
    np.testing.assert_allclose(piv, np.array(expected, dtype=float), atol=1e-5)


def test_distribute_internal_pivots_empty_and_integer_input():
    assert init._distribute_internal_pivots(np.array([(0.0, 0.0), (8.0, 0.0)]), 0).shape == (0, 2)
    piv = init._distribute_internal_pivots([[0, 0], [8, 0]], 1)
    np.testing.assert_allclose(piv, [[4.0, 0.0]])


# ---------------------------------------------------------------------------
# Single-route skeletons and their warnings


def test_get_manhattan_skeleton_axis_test_and_router_call(monkeypatch):
    calls = []
    marker = np.array([[0.0, 0.0], [10.0, 0.0]])

    def router(*args, **kw):
        calls.append((args, kw))
        return marker, {}

    monkeypatch.setattr(init.single, "rail_bridge_v2", router)
    s, e = jnp.array([0.0, 0.0]), jnp.array([10.0, 0.0])
    assert init._get_manhattan_skeleton(s, e, jnp.array([0.9, 0.44]), jnp.array(WEST), 5.0) is None
    assert calls == []
    obstacles = [(1, 1, 2, 2)]
    out = init._get_manhattan_skeleton(s, e, jnp.array([-0.95, 0.31]), jnp.array(WEST), 5.0, obstacles=obstacles)
    assert out is marker
    (args, kw) = calls[0]
    assert len(args) == 4
    assert list(kw) == [
        "delta", "obstacles", "turn_bias", "sliding_bias", "route_skeletons", "route_spacing", "dbu",
        "relax_for_self_contact",
    ]
    assert kw["obstacles"] is obstacles and kw["relax_for_self_contact"] is True
    for empty in (None, []):
        init._get_manhattan_skeleton(s, e, jnp.array(EAST), jnp.array(WEST), 5.0, obstacles=empty)
        assert calls[-1][1]["obstacles"] == [] and calls[-1][1]["obstacles"] is not empty


@pytest.mark.parametrize("relaxed, warns", [(None, False), ("", False), ("port runways", True)])
def test_relaxed_route_warning(monkeypatch, relaxed, warns):
    info = {} if relaxed is None else {"relaxed": relaxed}
    monkeypatch.setattr(init.single, "rail_bridge_v2", lambda *a, **k: (np.array([[0.0, 0.0], [10.0, 0.0]]), info))
    monkeypatch.setattr(init.single, "_count_self_contacts", lambda sk: 0)
    c, t = _ports(((0, 0), (10, 0), EAST, WEST))
    with _recorded() as rec:
        init._route_single(c, t, _params()); line = _here()  # noqa: E702
    if not warns:
        assert rec == []
        return
    (w,) = rec
    assert w.category is UserWarning
    assert str(w.message) == (
        "manhattan init: every route meeting all constraints crossed or overlapped itself, so the port runways "
        "were relaxed; the route may have short segments or run through obstacles, which the finetune can often "
        "repair."
    )
    assert w.filename == __file__ and w.lineno == line


def test_self_crossing_warning():
    crossing = np.array([[0.0, 0.0], [10.0, 0.0], [10.0, 5.0], [5.0, 5.0], [5.0, -5.0]])
    clean = np.array([[0.0, 0.0], [10.0, 0.0]])

    def strategy(skeletons):
        init._warn_on_self_crossing(skeletons)

    with _recorded() as rec:
        strategy([None, clean, crossing]); line = _here()  # noqa: E702
    (w,) = rec
    assert str(w.message) == (
        "manhattan init: route(s) [2] cross or overlap themselves \u2014 no route free of that was found, even "
        "after relaxing constraints. The route is returned so it can be inspected; consider more room around the "
        "ports, a smaller radius, or waypoints."
    )
    assert w.category is UserWarning and w.filename == __file__ and w.lineno == line
    assert _caught(strategy, [])[1] == [] and _caught(strategy, [None, clean])[1] == []


@pytest.mark.parametrize(
    "route, expected",
    [
        ([(0, 0), (10, 0), (10, 5), (5, 5), (5, -5)], 1),  # crosses its first leg
        ([(0, 0), (10, 0), (10, 5)], 0),
        ([(0, 0), (10, 0), (10, 5), (10, 2)], 1),  # runs back over its last run
        # Comes down onto its first leg within half a database unit and runs along it:
        # a touch and an overlap.
        ([(0, 0), (10, 0), (10, 5), (5, 5), (5, 0.0004), (2, 0.0004)], 2),
        ([(0, 0), (10, 0), (10, 5), (5, 5), (5, 0.002), (2, 0.002)], 0),
    ],
)
def test_count_self_contacts_adds_overlaps(route, expected):
    assert init._count_self_contacts(np.array(route, dtype=float)) == expected


@pytest.mark.parametrize(
    "delta, expected",
    [(2.0, [(0, 0), (2, 0), (8, 5), (10, 5)]), (0.0, [(0, 0), (0, 0), (10, 5), (10, 5)])],
)
def test_z_skeleton(delta, expected):
    z = init._z_skeleton(np.array([0.0, 0.0]), np.array([10.0, 5.0]), np.array(EAST), np.array(WEST), delta)
    assert z.shape == (4, 2)
    np.testing.assert_allclose(z, expected)


def test_pair():
    c, t = TWO_PARALLEL
    s, e, st, et = init._pair(c, t, 1)
    np.testing.assert_allclose([s, e, st, et], [(0, 20), (100, 20), EAST, WEST])
    with pytest.raises(IndexError):
        init._pair(c, t, 2)


# ---------------------------------------------------------------------------
# Bundle test and skeleton validation


@pytest.mark.parametrize(
    "tangents, expected",
    [
        ([[(1, 0), (0, -1)]], True),
        ([[(0.8, 0.6), (0, -1)]], False),
        ([[(1, 0), (-1, 0)], [(0.95, 0.31), (-1, 0)]], True),
        ([[(1, 0), (-1, 0)], [(0.8, 0.6), (-1, 0)]], False),
        ([[(1, 0), (-1, 0)], [(-1, 0), (-1, 0)]], False),
        ([[(1, 0), (-1, 0)], [(1, 0), (0, 1)]], False),
        ([[(0.9, 0.4359), (-1, 0)]], False),  # the axis test is strict
    ],
)
def test_is_bundle(tangents, expected):
    assert init._is_bundle(np.array(tangents, dtype=float)) is expected


H = np.array([[0.0, 0.0], [10.0, 0.0]])


@pytest.mark.parametrize(
    "skeletons, st, et, kw, expected",
    [
        ([], [], [], {}, True),
        ([], [], [], {"obstacles": [(0, 0, 1, 1)]}, True),
        ([[(0, 0)]], [EAST], [WEST], {}, False),
        ([None], [EAST], [WEST], {}, False),
        ([[(0, 0), (float("nan"), 0), (10, 0)]], [EAST], [WEST], {}, False),
        ([[(0, 0), (0, 5)]], [EAST], [WEST], {}, True),  # a right angle is not against the tangent
        ([[(0, 0), (-5, 0)]], [EAST], [WEST], {}, False),
        ([[(10, 0), (20, 0)]], [EAST], [WEST], {}, True),
        ([[(20, 0), (10, 0)]], [EAST], [WEST], {}, False),
        ([H], [EAST], [WEST], {"obstacles": [(4, -1, 6, 1)]}, False),
        ([H], [EAST], [WEST], {"obstacles": [(4, 1, 6, 2)]}, True),
        # crossing, overlapping, touching and parallel pairs
        ([H, [(5, -5), (5, 5)]], [EAST, NORTH], [WEST, SOUTH], {}, False),
        ([H, [(5, -5), (5, 5)]], [EAST, NORTH], [WEST, SOUTH], {"skip_crossing_check": True}, True),
        ([H, [(5, 0), (5, 5)]], [EAST, NORTH], [WEST, SOUTH], {}, True),
        ([H, [(5, 0), (15, 0)]], [EAST, EAST], [WEST, WEST], {}, False),
        ([H, [(10, 0), (20, 0)]], [EAST, EAST], [WEST, WEST], {}, True),
        ([H, [(0, 1), (10, 1)]], [EAST, EAST], [WEST, WEST], {}, True),
        ([[(0, 0), (0, 10)], [(0, 5), (0, 15)]], [NORTH, NORTH], [SOUTH, SOUTH], {}, False),
        # a route crossing only itself
        ([[(0, 0), (10, 0), (10, 5), (5, 5), (5, -5)]], [EAST], [NORTH], {}, True),
    ],
)
def test_validate_skeletons(skeletons, st, et, kw, expected):
    sks = [None if s is None else np.array(s, dtype=float) for s in skeletons]
    assert init._validate_skeletons(sks, np.array(st).reshape(-1, 2), np.array(et).reshape(-1, 2), **kw) is expected


def test_validate_skeletons_asks_obstacles_only_when_given(monkeypatch):
    def boom(*a):
        raise AssertionError("no obstacle test without obstacles")

    monkeypatch.setattr(init.bundle, "_segment_blocked", boom)
    assert init._validate_skeletons([H], np.array([EAST]), np.array([WEST]))


# ---------------------------------------------------------------------------
# Bundle strategy


def _fake_bundle(monkeypatch, backbone=None, iterative=None):
    calls = {"backbone": [], "iterative": []}

    def straight(*args):
        sp, ep = np.asarray(args[0]), np.asarray(args[1])
        return [np.array([s, (e[0], s[1]), e]) for s, e in zip(sp, ep)]

    def bb(*args, **kw):
        calls["backbone"].append(kw)
        return (backbone(*args) if backbone else straight(*args)), {}

    def it(*args, **kw):
        calls["iterative"].append(kw)
        return (iterative(*args) if iterative else straight(*args)), {"order": [], "infos": []}

    monkeypatch.setattr(init.bundle, "bundle_backbone_v2", bb)
    # The member-by-member router serves the bundle and the mixed strategy.
    monkeypatch.setattr(init.bundle, "bundle_rail_bridge_v2", it)
    monkeypatch.setattr(init.mixed, "bundle_rail_bridge_v2", it)
    return calls


STRAIGHT_PAIR = _ports(((0, 0), (100, 0), EAST, WEST), ((0, 10), (100, 10), EAST, WEST))


@pytest.mark.parametrize("iterative", [False, True])
def test_route_bundle_all_trivial(monkeypatch, iterative):
    calls = _fake_bundle(monkeypatch)
    c, t = STRAIGHT_PAIR
    out = init._route_bundle(c, t, _params(iterative_bundle_routing=iterative))
    assert calls == {"backbone": [], "iterative": []}
    np.testing.assert_allclose(out[0], [(0, 0), (100, 0)])
    np.testing.assert_allclose(out[1], [(0, 10), (100, 10)])


@pytest.mark.parametrize(
    "obstacles, route_skeletons, expected",
    [
        ([], None, [True, True]),
        ([(40, -2, 60, 2)], None, [False, True]),
        ([], [(40, 8, 60, 12)], [True, False]),
    ],
)
def test_trivial_pairs_boxes(obstacles, route_skeletons, expected):
    c, t = STRAIGHT_PAIR
    assert init._trivial_pairs(c, t, obstacles, route_skeletons, 3.0) == expected
    assert init._trivial_pairs(c, t, obstacles, route_skeletons, 99.0) == expected


@pytest.mark.parametrize(
    "route, expected",
    [
        (((0, 0), (0, 10), EAST, WEST), False),  # tangent across the pair gives 0, not above eps
        (((0, 0), (100, 0), WEST, EAST), False),
        (((0, 0), (100, 0), (0.866, 0.5), (-0.866, 0.5)), True),
        (((0, 0), (100, 0), (0.866, 0.5000001), WEST), False),
        (((0, 0), (0, 0), EAST, WEST), False),
        (((0, 0), (100, 1), EAST, WEST), False),
    ],
)
def test_trivial_pairs_geometry(route, expected):
    c, t = _ports(route)
    assert init._trivial_pairs(c, t, [], None, 3.0) == [expected]


def _five_routes(ys, trivial):
    rows = []
    for y, triv in zip(ys, trivial):
        rows.append(((0, y), (100, y if triv else y + 50), EAST, WEST))
    return _ports(*rows)


@pytest.mark.parametrize(
    "ys, trivial, selection",
    [
        ([0, 10, 20, 30, 40], [False, False, True, False, False], 3),
        ([0, 10, 20, 30, 40], [False, False, True, True, False], 1),
        ([0, 10, 20, 30, 40], [True, True, False, True, True], "median"),
        # Input order differs from the order across the bundle: "median" means route 1
        # here (y 20 is the middle of 0, 10, 20, 30, 40), which is trivial, so its
        # neighbour across the bundle, route 4 at y 30, is taken (not route 2, the
        # neighbour in the input order, which is the edge lane at y 40).
        ([0, 20, 40, 10, 30], [False, True, False, False, False], 4),
        ([0, 20, 40, 10, 30], [False, True, False, False, True], 3),
        ([0, 20, 40, 10, 30], [True, True, True, True, False], 4),
        # The input middle (route 2) is trivial, but "median" picks route 1, which is not.
        ([0, 20, 40, 10, 30], [False, False, True, False, False], "median"),
    ],
)
def test_route_bundle_backbone_selection(monkeypatch, ys, trivial, selection):
    calls = _fake_bundle(monkeypatch)
    c, t = _five_routes(ys, trivial)
    assert init._trivial_pairs(c, t, [], None, 3.0) == trivial
    out = init._route_bundle(c, t, _params())
    assert calls["backbone"][0]["backbone_selection"] == selection
    assert calls["iterative"] == [] and len(out) == 5
    for sk, (s, e) in zip(out, c):
        assert sk.dtype == np.float64 and (sk[0] == s).all() and (sk[-1] == e).all()


def test_median_selection_follows_bundle_routings_order_on_tied_starts(monkeypatch):
    # 36 members on three start rows: many tied projections across the bundle, where an
    # unstable sort and bundle routing's order disagree about the middle member.
    rows = [1, 1, 0, 0, 0, 0, 0, 0, 2, 1, 2, 1, 1, 2, 2, 1, 1, 1, 2, 0, 2, 2, 0, 1, 2, 1, 0, 2, 2, 2, 0, 0, 2, 0, 1, 0]
    lanes = sorted(range(len(rows)), key=lambda i: (rows[i], i))
    mid = len(rows) // 2
    trivial = [i == lanes[mid] for i in range(len(rows))]
    c, t = _ports(*[((-i, 10 * r), (500, 10 * r if triv else 10 * r + 5 + i), EAST, WEST)
                    for i, (r, triv) in enumerate(zip(rows, trivial))])
    assert init._trivial_pairs(c, t, [], None, 3.0) == trivial
    calls = _fake_bundle(monkeypatch)
    init._route_bundle(c, t, _params())
    assert calls["backbone"][0]["backbone_selection"] == lanes[mid + 1]


def test_route_bundle_same_direction_passes_last(monkeypatch):
    calls = _fake_bundle(monkeypatch)
    c, t = _ports(((0, 0), (100, 40), EAST, EAST), ((0, 10), (100, 10), EAST, EAST))
    init._route_bundle(c, t, _params())
    assert calls["backbone"][0]["backbone_selection"] == "last"


@pytest.mark.parametrize(
    "end_tangents, selection",
    [
        # The mean tangents' dot product must exceed 0.5: exactly 0.5 is not the same way.
        ((EAST, NORTH), "median"),
        ((EAST, EAST, NORTH), "last"),
        ((WEST, WEST), "median"),
    ],
)
def test_route_bundle_same_direction_threshold(monkeypatch, end_tangents, selection):
    calls = _fake_bundle(monkeypatch)
    c, t = _ports(*(((0, 10 * i), (100, 40 + 10 * i), EAST, et) for i, et in enumerate(end_tangents)))
    init._route_bundle(c, t, _params())
    assert calls["backbone"][0]["backbone_selection"] == selection


@pytest.mark.parametrize("fallback, expect_iterative", [(True, True), (False, False)])
def test_route_bundle_validation_fallback(monkeypatch, fallback, expect_iterative):
    def crossing_backbone(sp, ep, *rest):
        # Both members cross: an X between the two lanes.
        return [np.array([(0, 0), (50, 0), (50, 60), (100, 60)]), np.array([(0, 10), (30, 10), (30, -20), (100, 50)])]

    calls = _fake_bundle(monkeypatch, backbone=crossing_backbone)
    c, t = _ports(((0, 0), (100, 60), EAST, WEST), ((0, 10), (100, 50), EAST, WEST))
    out = init._route_bundle(c, t, _params(fallback_to_iterative=fallback))
    assert bool(calls["iterative"]) is expect_iterative
    assert len(out[0]) == (3 if expect_iterative else 4)


# ---------------------------------------------------------------------------
# Single-route and mixed strategies


def test_route_single_passes_none_for_empty_obstacles(monkeypatch):
    seen = []
    monkeypatch.setattr(init.single, "_get_manhattan_skeleton", lambda *a, **k: seen.append(k) or None)
    c, t = _ports(((0, 0), (10, 0), EAST, WEST))
    assert init._route_single(c, t, _params(obstacles=[])) == [None]
    assert seen[0]["obstacles"] is None


@pytest.mark.parametrize("individual", [False, True])
def test_route_mixed_degenerate_members(monkeypatch, individual):
    def member_router(sp, *rest):
        return [np.array([(0, 0), (100, 0)]), np.array([(0, 10), (50, 10), (50, 40), (100, 40)])]

    calls = _fake_bundle(monkeypatch, iterative=member_router)
    singles = []
    monkeypatch.setattr(init.single, "_get_manhattan_skeleton", lambda *a, **k: singles.append(k) or None)
    monkeypatch.setattr(init.single, "_count_self_contacts", lambda sk: 0)
    c, t = _ports(((0, 0), (100, 0), EAST, (0, 1)), ((0, 10), (100, 40), EAST, WEST))
    out = init._route_mixed(c, t, _params(fallback_to_individual=individual))
    assert calls["iterative"][0]["inflate_delta"] is False and calls["iterative"][0]["obstacles"] == []
    np.testing.assert_allclose(out[1], [(0, 10), (50, 10), (50, 40), (100, 40)])
    if individual:
        assert out[0] is None and singles[0]["obstacles"] is None
    else:
        np.testing.assert_allclose(out[0], [(0, 0), (5, 0), (100, 5), (100, 0)])


@pytest.mark.parametrize("second_pass", ["cleaner", "no better"])
def test_route_mixed_routes_a_faulty_group_again_with_room(monkeypatch, second_pass):
    # The tight pass crosses its two routes; a second pass with room is kept only
    # where it leaves fewer faults.
    apart = [np.array([(0, 0), (100, 0), (100, -10)]), np.array([(0, 10), (50, 10), (50, 40), (100, 40)])]
    crossing = [np.array([(0, 0), (30, 0), (30, 20), (100, 20), (100, -10)]), apart[1]]

    passes = []

    def member_router(*ports, **kw):
        passes.append(kw["inflate_delta"])
        return (apart if kw["inflate_delta"] and second_pass == "cleaner" else crossing), {"order": [], "infos": []}

    monkeypatch.setattr(init.mixed, "bundle_rail_bridge_v2", member_router)
    c, t = _ports(((0, 0), (100, -10), EAST, NORTH), ((0, 10), (100, 40), EAST, WEST))
    with _recorded() as said:
        out = init._route_mixed(c, t, _params())
    assert passes == [False, True]
    expected = apart if second_pass == "cleaner" else crossing
    for got, want in zip(out, expected):
        np.testing.assert_allclose(got, want)
    assert any("ports do not all face one way" in str(w.message) for w in said) is (second_pass == "no better")


@pytest.mark.parametrize("second_pass", ["cleaner", "no better"])
def test_route_mixed_speaks_for_the_pass_it_keeps(monkeypatch, second_pass):
    # Member 0 of the tight pass is routed alone, and its router warns; that warning
    # belongs to the result only when the tight pass is the one returned.
    apart = [np.array([(0, 0), (100, 0), (100, -10)]), np.array([(0, 10), (50, 10), (50, 40), (100, 40)])]
    crossing = np.array([(0, 0), (30, 0), (30, 20), (100, 20), (100, -10)])

    def member_router(*ports, **kw):
        if kw["inflate_delta"] and second_pass == "cleaner":
            return apart, {"order": [], "infos": []}
        return [np.array([(0, 0), (100, -10)]), apart[1]], {"order": [], "infos": []}

    def alone(*a, **k):
        warnings.warn("routed alone", UserWarning, stacklevel=3)
        return crossing

    monkeypatch.setattr(init.mixed, "bundle_rail_bridge_v2", member_router)
    monkeypatch.setattr(init.single, "_get_manhattan_skeleton", alone)
    c, t = _ports(((0, 0), (100, -10), EAST, NORTH), ((0, 10), (100, 40), EAST, WEST))
    with _recorded() as said:
        out = init._route_mixed(c, t, _params(fallback_to_individual=True)); line = _here()  # noqa: E702
    alone_said = [w for w in said if str(w.message) == "routed alone"]
    if second_pass == "cleaner":
        np.testing.assert_allclose(out[0], apart[0])
        assert alone_said == []
    else:
        np.testing.assert_allclose(out[0], crossing)
        (w,) = alone_said
        assert w.filename == __file__ and w.lineno == line


def test_route_mixed_keeps_a_clean_first_pass(monkeypatch):
    calls = _fake_bundle(monkeypatch, iterative=lambda sp, *rest: [
        np.array([(0, 0), (100, 0), (100, -10)]), np.array([(0, 10), (50, 10), (50, 40), (100, 40)])])
    c, t = _ports(((0, 0), (100, -10), EAST, NORTH), ((0, 10), (100, 40), EAST, WEST))
    with _recorded() as said:
        init._route_mixed(c, t, _params())
    assert not said
    assert [kw["inflate_delta"] for kw in calls["iterative"]] == [False]


def _corner_bundles(corners, n=4, pitch=5.0, reach=50.0, first=10.0):
    """`n` routes into each corner (sx, sy): from the side x = sx * reach, leaving along
    x, to the side y = sy * reach, arriving along y; the inner route of a corner is
    its last."""
    rows = [((sx * reach, sy * (first + k * pitch)), (sx * (first + k * pitch), sy * reach), (sx, 0.0), (0.0, sy))
            for sx, sy in corners for k in range(n)]
    return _ports(*rows)


@pytest.mark.parametrize("shift", [0.0, 0.37, 20000.3])
@pytest.mark.parametrize("corners", [[(1, 1), (-1, 1)], [(1, 1), (1, -1)], [(1, 1), (-1, 1), (1, -1), (-1, -1)]])
def test_group_of_nested_corner_bundles_routes_clean(corners, shift):
    # The members of one corner nest; routed tight against each other, the outer
    # ones close off the way round for the inner ones.
    from conftest import routes_faults

    c, t = _corner_bundles(corners)
    c = c + shift
    with _recorded() as said:
        out = init.build_skeletons(c, t, 5 * init._EULER_FACTOR, route_spacing=3.5)
    assert not said, [str(w.message) for w in said]
    assert not routes_faults(out, c, t, delta=5 * init._EULER_FACTOR, spacing=3.5)


@pytest.mark.parametrize("shift", [0.0, 0.37, 20000.3])
def test_group_of_corner_bundles_is_as_short_as_its_bundles_alone(shift):
    # Routed in one order, the members of one corner wrap round those of the others;
    # a bundle at a time, each corner keeps to its own turn.
    from conftest import routes_faults

    corners = [(1, 1), (-1, 1), (1, -1), (-1, -1)]
    c, t = _corner_bundles(corners, n=6)
    c = c + shift
    runway = 5 * init._EULER_FACTOR

    def length(routes):
        return sum(float(np.abs(np.diff(np.asarray(r), axis=0)).sum()) for r in routes)

    with _recorded():
        out = init.build_skeletons(c, t, runway, route_spacing=3.5)
        alone = [init.build_skeletons(c[k : k + 6], t[k : k + 6], runway, route_spacing=3.5) for k in range(0, 24, 6)]
    assert not routes_faults(out, c, t, delta=runway, spacing=3.5)
    assert length(out) <= 1.01 * sum(length(a) for a in alone)
    assert sum(len(r) - 2 for r in out) == 3 * 24


def _round_a_device_to_a_row(shift, n=2):
    """`n` ports on each side of a square device (10 x 10 for two), paired in their
    order round it with a row of north ports at 0.786 pitch on a device above: no pair
    of routes has to cross."""
    side = 10.0 if n == 2 else 4.0 * n
    at = [1.25, 8.75] if n == 2 else [side * (k + 0.5) / n for k in range(n)]
    starts = ([((side, y), EAST) for y in at] + [((x, side), NORTH) for x in reversed(at)]
              + [((0.0, y), WEST) for y in reversed(at)] + [((x, 0.0), SOUTH) for x in at])
    top = side + (98.0 if n == 2 else 100.0)
    c, t = _ports(*[(p, (1.25 + 0.786 * k, top), d, NORTH) for k, (p, d) in enumerate(starts)])
    boxes = [(0.0, top - 8.0, 8.0 if n == 2 else 2.25 + 0.786 * 4 * n, top), (0.0, 0.0, side, side)]
    return c + shift, t, [tuple(v + shift for v in b) for b in boxes]


def _routed_round_a_device(shift, n=2):
    from conftest import routes_faults

    c, t, boxes = _round_a_device_to_a_row(shift, n)
    with _recorded() as said:
        out = init.build_skeletons(c, t, 5 * init._EULER_FACTOR, obstacles=boxes, route_spacing=3.5)
    faulty = [str(w.message) for w in said if "ports do not all face one way" in str(w.message)]
    return routes_faults(out, c, t, boxes=boxes, min_lengths=False), faulty


@pytest.mark.parametrize("shift", [0.0, 0.37, 20000.3])
def test_ports_round_a_device_to_a_row_warn_when_faulty(shift):
    faults, faulty = _routed_round_a_device(shift)
    assert bool(faults) == bool(faulty), (faults, faulty)


@pytest.mark.parametrize("n", [2, 4])
@pytest.mark.parametrize("shift", [0.0, 0.37, 20000.3])
def test_ports_round_a_device_to_a_row_route_clean(shift, n):
    faults, _ = _routed_round_a_device(shift, n)
    assert not faults


# ---------------------------------------------------------------------------
# Negotiated strategy


@pytest.mark.parametrize(
    "obstacles, keepouts, expected",
    [(None, None, None), ([], [(1, 1, 2, 2)], [(1, 1, 2, 2)]), ([(0, 0, 1, 1)], [(1, 1, 2, 2)], [(0, 0, 1, 1), (1, 1, 2, 2)])],
)
def test_route_negotiated(monkeypatch, obstacles, keepouts, expected):
    result = [np.array([(0.0, 0.0), (100.0, 0.0)]), None, None]
    seen = {}

    def negotiate(pc, pt, delta, **kw):
        seen.update(kw, pc=pc, delta=delta)
        return result

    monkeypatch.setitem(vars(mr), "negotiate_routes", negotiate)
    singles = []

    def single(*a, **k):
        singles.append(k)
        return None if len(singles) == 1 else np.zeros((2, 2))

    monkeypatch.setattr(init.single, "_get_manhattan_skeleton", single)
    c, t = _ports(*[((0, y), (100, y), EAST, WEST) for y in (0, 10, 20)])
    params = _params(obstacles=obstacles, route_skeletons=keepouts)
    out = init._route_negotiated(c, t, params)
    assert out is result and out[1] is None and out[2].shape == (2, 2)
    assert seen["obstacles"] == expected and seen["pc"].dtype == np.float64 and seen["delta"] == 5.0
    assert set(seen) == {"obstacles", "dbu", "pc", "delta"}
    assert [s["obstacles"] for s in singles] == [expected, expected]
    assert params.obstacles == obstacles  # the options are not touched


# ---------------------------------------------------------------------------
# Crossing points and clearance


@pytest.mark.parametrize(
    "a, b, kw, expected",
    [
        ([(0, 0), (10, 0)], [(5, -5), (5, 5)], {}, [((5, 0), 0, 0)]),
        ([(0, 0), (10, 0)], [(5, 0), (5, 5)], {}, []),
        ([(0, 0), (10, 0)], [(5, 0), (15, 0)], {}, []),
        ([(0, 0), (10, 0)], [(0.5, -1), (0.5, 1)], {"eps": 0.1}, []),
        ([(0, 0), (10, 0)], [(0.5, -1), (0.5, 1)], {}, [((0.5, 0), 0, 0)]),
        ([(0, 0)], [(5, -5), (5, 5)], {}, []),
        (
            [(0, 0), (10, 0), (10, 10), (0, 10)],
            [(5, -5), (5, 15)],
            {},
            [((5, 0), 0, 0), ((5, 10), 2, 0)],
        ),
    ],
)
def test_crossing_points(a, b, kw, expected):
    got = init._crossing_points(a, b, **kw)
    assert [(i, j) for _, i, j in got] == [(i, j) for _, i, j in expected]
    for (p, _, _), (q, _, _) in zip(got, expected):
        assert p.dtype == np.float64 and p.shape == (2,)
        np.testing.assert_allclose(p, q)
    assert init._count_crossings(a, b, **kw) == len(expected)
    assert init._routes_cross(a, b) == bool(init._count_crossings(a, b))


@pytest.mark.parametrize(
    "poly, point, consumption, expected",
    [
        ([(0, 0), (10, 0), (10, 10)], (4, 0), 1, 4.0),
        ([(0, 0), (10, 0), (10, 10)], (8, 0), 1, 1.0),
        ([(0, 0), (10, 0), (10, 10)], (8, 0), 3, -1.0),
        ([(0, 0), (10, 0), (10, 0), (10, 10)], (8, 0), 1, 2.0),
        ([(0, 0), (10, 0), (0, 0)], (8, 0), 1, 2.0),
    ],
)
def test_crossing_clearance(poly, point, consumption, expected):
    assert init._crossing_clearance(poly, 0, np.array(point, dtype=float), consumption) == pytest.approx(expected)


@pytest.mark.parametrize(
    "a, b, expected",
    [
        ([(0, 0), (10, 0)], [(10, 0), (20, 0)], 0),
        ([(0, 0), (10, 0)], [(9, 0), (20, 0)], 1),
        ([(0, 0), (10, 0)], [(0, 5e-7), (10, 5e-7)], 1),
        ([(0, 0), (10, 0)], [(0, 2e-6), (10, 2e-6)], 0),
        ([(10, 0), (0, 0)], [(2, 0), (8, 0)], 1),
        ([(0, 0), (0, 0)], [(0, 0), (10, 0)], 0),
        ([(0, 0), (10, 0)], [(5, -5), (5, 5)], 0),
        ([(0, 0), (10, 0), (20, 0)], [(5, 0), (15, 0)], 2),
        ([(0, 0)], [(0, 0), (10, 0)], 0),
        ([(0, 0), (0, 10)], [(0, 3), (0, 20)], 1),
    ],
)
def test_count_overlaps(a, b, expected):
    assert init._count_overlaps(a, b) == expected
    assert init._count_overlaps(b, a) == expected
    assert init._routes_overlap(a, b) is (expected > 0)


# ---------------------------------------------------------------------------
# Port patches and backside walls

ROWS3 = _ports(((0, 0), (0, 100), NORTH, SOUTH), ((10, 0), (10, 100), NORTH, SOUTH), ((40, 0), (40, 100), NORTH, SOUTH))


@pytest.mark.parametrize(
    "width, expected",
    [
        (15, [(-5, -5, 15, 0), (35, -5, 45, 0), (-5, 100, 15, 105), (35, 100, 45, 105)]),
        (None, [(-5, -5, 45, 0), (-5, 100, 45, 105)]),
        (8, [(-4, -5, 4, 0), (6, -5, 14, 0), (36, -5, 44, 0), (-4, 100, 4, 105), (6, 100, 14, 105), (36, 100, 44, 105)]),
        (10, [(-5, -5, 15, 0), (35, -5, 45, 0), (-5, 100, 15, 105), (35, 100, 45, 105)]),  # gap equal to the width joins
    ],
)
def test_port_patches(width, expected):
    c, t = ROWS3
    assert init._compute_port_patches(c, t, 5, port_patch_width=width) == expected


def test_port_walls_and_patches_pool_sides():
    c, t = ROWS3
    assert init._compute_port_backside_walls(c, t, 5) == [(-5, -5, 45, 0), (-5, 100, 45, 105)]
    c, t = _ports(((0, 0), (20, 0), NORTH, NORTH), ((10, 0), (30, 0), NORTH, NORTH))
    assert init._compute_port_patches(c, t, 5) == [(-5, -5, 35, 0)]
    assert init._compute_port_backside_walls(c, t, 5) == [(-5, -5, 15, 0), (15, -5, 35, 0)]


def test_port_patches_snapping_and_single_ports():
    # Lines at 0.75 and 1.25 share the cell of 1.0 (ties to even); the front edge is the rearmost port.
    c, t = _ports(((0.75, 0), (50, 50), EAST, SOUTH), ((1.25, 10), (60, 50), EAST, SOUTH))
    patches = init._compute_port_patches(c, t, 5)
    assert patches[0] == (0.75 - 5, -5, 0.75, 15)
    c, t = _ports(((0.25, 0), (50, 50), EAST, SOUTH), ((0.75, 10), (60, 50), EAST, SOUTH))
    assert len(init._compute_port_patches(c, t, 5)) == 3
    one = _ports(((0, 0), (100, 30), EAST, WEST))
    assert init._compute_port_patches(*one, 5) == [(-5, -5, 0, 5), (100, 25, 105, 35)]
    assert init._compute_port_backside_walls(*one, 5) == []
    empty = (np.zeros((0, 2, 2)), np.zeros((0, 2, 2)))
    assert init._compute_port_patches(*empty, 5) == [] and init._compute_port_backside_walls(*empty, 5) == []


@pytest.mark.parametrize("tangent, code", [((0.6, 0.8), 1), ((0.8, 0.6), 0), ((0.7, 0.7), 0), ((0, 0), 2), ((0, -1), 3)])
def test_port_facing(tangent, code):
    assert init._dircode(*tangent) == code


# ---------------------------------------------------------------------------
# Waypoint strategy


def _fake_waypoint_routers(monkeypatch):
    log = []

    def waypoint_router(s_pos, e_pos, s_tan, e_tan, hints, delta, obstacles, **kw):
        log.append(("wp", float(s_pos[1]), kw))
        return np.array([np.asarray(s_pos), np.asarray(e_pos)], dtype=float), {}

    def single(s_pos, e_pos, s_tan, e_tan, delta, **kw):
        log.append(("single", float(s_pos[1]), kw))
        return np.array([np.asarray(s_pos), np.asarray(e_pos)], dtype=float)

    monkeypatch.setitem(vars(mr), "route_waypoints_v2", waypoint_router)
    monkeypatch.setattr(init.single, "_get_manhattan_skeleton", single)
    return log


def test_route_waypoints_order_and_keepouts(monkeypatch):
    log = _fake_waypoint_routers(monkeypatch)
    c, t = _ports(((0, 5), (100, 5), EAST, WEST), ((0, -2), (100, -2), EAST, WEST), ((0, 1), (100, 1), EAST, WEST))
    wps = [None, [], [((50, 30), None)]]
    out = init._route_waypoints(c, t, _params(obstacles=[]), wps)
    assert [(kind, y) for kind, y, _ in log] == [("wp", 1.0), ("single", -2.0), ("single", 5.0)]
    wp_kw = log[0][2]
    assert wp_kw["route_skeletons"] is None and wp_kw["real_obstacles"] == [] and wp_kw["pins"] == [None]
    assert log[1][2]["obstacles"] is None and log[1][2]["route_skeletons"]  # boxes of route 2
    assert len(out) == 3 and all(s is not None for s in out)


def test_route_waypoints_warns_on_crossings(monkeypatch):
    routes = {
        0.0: np.array([(0, 0), (50, 0), (50, 10), (100, 10)], dtype=float),
        10.0: np.array([(0, 10), (30, 10), (30, -5), (70, -5), (70, 0), (100, 0)], dtype=float),
    }
    monkeypatch.setitem(vars(mr), "route_waypoints_v2", lambda s_pos, *a, **k: (routes[float(s_pos[1])], {}))
    monkeypatch.setattr(init.single, "_count_self_contacts", lambda sk: 0)
    c, t = _ports(((0, 0), (100, 10), EAST, WEST), ((0, 10), (100, 0), EAST, WEST))
    wp = [((50, 5), None)]
    with _recorded() as rec:
        init.build_skeletons(c, t, 5.0, waypoints=[wp, wp]); line = _here()  # noqa: E702
    (w,) = rec
    assert str(w.message) == (
        "routing through the supplied waypoints left the bundle with 1 crossing(s) and 0 overlap(s) between routes "
        "[0, 1]. The waypoints are still honored. To separate the routes, raise route_spacing, or give each route "
        "its own waypoints instead of one set shared by the bundle."
    )
    assert w.filename == __file__ and w.lineno == line


# ---------------------------------------------------------------------------
# Options record


def test_routing_params_record():
    p = init._RoutingParams(5.0, [], "center", 0.5, None, 3.0, 2.0, False, False, False)
    assert (p.negotiated_bundle_routing, p.backbone_bundle_routing, p.dbu) == (False, False, None)
    assert p.bend_runway_factor == 1.4162503480911255
    q = dataclasses.replace(p, iterative_bundle_routing=True)
    assert q != p and not p.iterative_bundle_routing
    assert init._RoutingParams(5.0, [], "center", 0.5, None, 3.0, 2.0, False, False, False) == p
    with pytest.raises(dataclasses.FrozenInstanceError):
        p.dbu = 0.001


def test_route_bundle_backbone_without_result(monkeypatch):
    calls = _fake_bundle(monkeypatch, backbone=lambda *a: [np.array([(0, 0), (50, 0), (50, 60), (100, 60)]), None])
    c, t = _ports(((0, 0), (100, 60), EAST, WEST), ((0, 10), (100, 50), EAST, WEST))
    out = init._route_bundle(c, t, _params())
    assert len(calls["iterative"]) == 1 and all(sk is not None for sk in out)


@pytest.mark.parametrize(
    "shared, backbone_raises, expect_backbone",
    [
        ([([0, 1], [((50, 40), None)])], False, True),
        ([([0], [((50, 40), None)])], False, False),  # a group of one is ignored
        ([([0, 1], [((50, 40), None)])], True, False),  # a ValueError sends the members one by one
        ([([0, 2], [((50, 40), None)])], False, False),  # not a bundle: route 2 starts the other way
    ],
)
def test_route_waypoints_shared_groups(monkeypatch, shared, backbone_raises, expect_backbone):
    log = _fake_waypoint_routers(monkeypatch)
    seen = {}

    def backbone(sp, ep, st, et, delta, obstacles, **kw):
        if backbone_raises:
            raise ValueError("the waypoint is unreachable")
        seen.update(kw)
        sp, ep = np.asarray(sp, dtype=float), np.asarray(ep, dtype=float)
        return [np.array([s, (50 - s[1], s[1]), (50 - s[1], e[1]), e]) for s, e in zip(sp, ep)], {}

    monkeypatch.setitem(vars(mr), "bundle_backbone_v2", backbone)
    c, t = _ports(((0, 0), (100, 30), EAST, WEST), ((0, 10), (100, 40), EAST, WEST), ((200, 20), (100, 50), WEST, WEST))
    own = [((60, 20), None)]
    out = init._route_waypoints(c, t, _params(), [own, own, None], shared)
    routed_alone = sorted(y for _, y, _ in log)
    if expect_backbone:
        assert routed_alone == [20.0] and seen["waypoints"] == shared[0][1]
        np.testing.assert_allclose(out[0], [(0, 0), (50, 0), (50, 30), (100, 30)])
        assert log[0][2]["route_skeletons"]  # the members' keep-out boxes bind the rest
    else:
        assert routed_alone == [0.0, 10.0, 20.0]


@pytest.mark.parametrize(
    "backbone, says",
    [
        # Every member lands: the backbone's routes, and the warning says so.
        (None, "route_bundle: backbone routing (backbone_bundle_routing=True) returned routes that still have"),
        # One member cannot land: the routes come member by member, and the warning says that.
        (lambda sp, *rest: [None] + [np.array([s, (50, s[1]), (50, 0), (100, 0)]) for s in np.asarray(sp)[1:]],
         "route_bundle: backbone routing (backbone_bundle_routing=True) could not land every member on its ports, "
         "so the routes come from member-by-member routing, which returned routes that still have"),
    ],
)
def test_forced_backbone_says_which_strategy_made_the_routes(monkeypatch, backbone, says):
    def crossing(sp, ep, *rest):
        return [np.array([(0.0, 0.0), (50.0, 0.0), (50.0, 60.0), (100.0, 60.0)]),
                np.array([(0.0, 30.0), (100.0, 30.0)])]

    _fake_bundle(monkeypatch, backbone=backbone or crossing, iterative=crossing)
    c, t = _ports(((0, 0), (100, 60), EAST, WEST), ((0, 30), (100, 30), EAST, WEST))
    with _recorded() as rec:
        init.build_skeletons(c, t, 5.0, backbone_bundle_routing=True); line = _here()  # noqa: E702
    (w,) = rec
    assert str(w.message).startswith(says) and "crossing(s) between routes [[0, 1]]" in str(w.message)
    assert w.filename == __file__ and w.lineno == line
