"""Every strategy of build_skeletons says when its routes are faulty: a result returned
without a warning passes the independent route check of conftest, a faulty one warns and
names its routes."""

import json
import sys
import warnings

import jax.numpy as jnp
import numpy as np
import pytest

from conftest import SCENES, routes_faults
from quillmoth import initialization as init

E, W, N, S = (1.0, 0.0), (-1.0, 0.0), (0.0, 1.0), (0.0, -1.0)
RUNWAY = 1.4162503480911255


def _build(pc, pt, offset=7.08, obstacles=(), spacing=3.0, **kw):
    with warnings.catch_warnings(record=True) as rec:
        warnings.simplefilter("always")
        sk = init.build_skeletons(jnp.asarray(pc, jnp.float32), jnp.asarray(pt, jnp.float32), offset,
                                  obstacles=list(obstacles), route_spacing=spacing, **kw)
    ours = [w for w in rec if issubclass(w.category, UserWarning) and "returned routes that still have" in str(w.message)]
    # The strategies' own warnings point at the caller of build_skeletons.
    assert all(w.filename == __file__ for w in ours), [(w.filename, w.lineno) for w in ours]
    return sk, [str(w.message) for w in rec if issubclass(w.category, UserWarning)]


def _faults(sk, pc, pt, obstacles=()):
    return routes_faults([np.asarray(k, dtype=float) for k in sk], pc, pt, boxes=obstacles, min_lengths=False)


RING = [(250, -250, 260, -150), (340, -250, 350, -150), (250, -160, 350, -150), (250, -250, 350, -240)]
# A closed room that route 1 spans from wall to wall: route 0 has to cross it.
ROOM = [(-300, -300, -99, 500), (99, -300, 300, 500), (-300, 490, 300, 600), (-300, -400, 300, -290)]


@pytest.mark.parametrize(
    "pc, pt, obstacles, rules, says",
    [
        # Route 0 leaves its port southwards towards route 1's ports: the first leg gets no runway.
        ([[(-258, 7), (126, 147)], [(89, -175), (-293, 186)]], [[S, E], [N, S]], [], {"delta": 7.08},
         "1 port-side bend(s) without runway on route(s) [0]"),
        ([[(0, 0), (0, 200)], [(-99, 100), (99, 100)]], [[N, S], [E, W]], ROOM, {"min_lengths": False},
         "1 crossing(s) between routes [[0, 1]]"),
        # Route 0 has to cross the ring round its end port; the router relaxed the obstacles.
        ([[(0, 0), (300, -200)], [(0, 100), (400, 300)]], [[E, N], [N, W]], RING, {"min_lengths": False},
         "route 0 was routed with the"),
    ],
)
def test_mixed_strategy_warns_about_faulty_routes(pc, pt, obstacles, rules, says):
    pc, pt = np.asarray(pc, float), np.asarray(pt, float)
    sk, said = _build(pc, pt, obstacles=obstacles)
    assert routes_faults([np.asarray(k, dtype=float) for k in sk], pc, pt, boxes=obstacles, **rules)
    (message,) = [m for m in said if "ports do not all face one way" in m]
    assert says in message


def _scene(name):
    d = json.loads((SCENES / f"{name}.json").read_text())
    pc, pt = np.asarray(d["port_centers"], float), np.asarray(d["port_tangents"], float)
    return pc, pt, [tuple(o) for o in d["obstacles"]], d["min_radius"] * RUNWAY, d["route_spacing"]


@pytest.mark.parametrize("scene", ["obstacles16", "sbend8", "swap4", "uturn6", "channel4"])
@pytest.mark.parametrize("flag", ["backbone_bundle_routing", "iterative_bundle_routing"])
def test_forced_strategies_warn_exactly_when_faulty(scene, flag):
    pc, pt, obstacles, offset, spacing = _scene(scene)
    sk, said = _build(pc, pt, offset, obstacles, spacing, **{flag: True})
    faults = _faults(sk, pc, pt, obstacles)
    faulty = [m for m in said if f"({flag}=True) returned routes that still have" in m]
    assert bool(faulty) == bool(faults), (faults, said)


@pytest.mark.parametrize(
    "flag, strategy, what",
    [
        ("backbone_bundle_routing", "bundle._route_bundle", "route_bundle: backbone routing (backbone_bundle_routing=True)"),
        ("iterative_bundle_routing", "bundle._route_bundle",
         "route_bundle: member-by-member routing (iterative_bundle_routing=True)"),
        ("negotiated_bundle_routing", "negotiated._route_negotiated", "negotiated routing (negotiated_bundle_routing=True)"),
    ],
)
def test_forced_strategies_name_routes_closer_than_the_spacing(monkeypatch, flag, strategy, what):
    # Clean routes whose middle runs are 1.5 apart, from ports 10 apart, at a spacing of 3.
    pc = np.array([[(0, 0), (100, 50)], [(0, 10), (100, 60)]], float)
    pt = np.array([[E, W]] * 2, float)
    close = [np.array([(0, 0), (50, 0), (50, 50), (100, 50)]), np.array([(0, 10), (48.5, 10), (48.5, 60), (100, 60)])]
    monkeypatch.setattr(f"quillmoth.initialization.{strategy}", lambda *a, **k: close)
    sk, said = _build(pc, pt, spacing=3.0, **{flag: True})
    assert sk is close and _faults(sk, pc, pt) == []
    assert said == [f"{what} returned routes that still have: routes closer than route_spacing 3 \u00b5m "
                    "(pair, smallest gap in \u00b5m): [0, 1] 1.50. They are returned so they can be inspected or "
                    "finetuned."]
    _, said = _build(pc, pt, spacing=1.5, **{flag: True})
    assert said == []

def test_swap4_routes_through_ports_are_not_clean():
    pc, pt, obstacles, offset, spacing = _scene("swap4")
    sk, said = _build(pc, pt, offset, obstacles, spacing)
    chain_gave_up = ("no strategy could route this bundle perfectly", "falling back to obstacle-free iterative routing")
    assert _faults(sk, pc, pt, obstacles) and any(g in m for m in said for g in chain_gave_up)


def test_routes_closer_than_the_spacing_are_named():
    # Two clean routes whose middle runs are 1.5 apart at a spacing of 3.
    pc = np.array([[(0, 0), (100, 50)], [(0, 10), (100, 60)]], float)
    close = [np.array([(0, 0), (50, 0), (50, 50), (100, 50)]), np.array([(0, 10), (51.5, 10), (51.5, 60), (100, 60)])]
    assert init._close_pairs(close, pc, 3.0) == [((0, 1), 1.5)]
    # Port legs as close as their ports are not the routes' doing.
    tight = np.array([[(0, 0), (100, 50)], [(0, 2), (100, 52)]], float)
    legs = [np.array([(0, 0), (50, 0), (50, 50), (100, 50)]), np.array([(0, 2), (45, 2), (45, 52), (100, 52)])]
    assert init._close_pairs(legs, tight, 3.0) == []
    assert init._close_pairs(close, pc, 1.5) == []


@pytest.mark.parametrize(
    "routes, ports, spacing, named",
    [
        # Route 0's first leg (y 0) runs 1.5 µm below route 1's interior run (y 1.5): the leg is
        # near its port, the run is not, so the ports' distance excuses nothing.
        ([[(0, 0), (50, 0), (50, 60), (100, 60)], [(10, 50), (10, 1.5), (40, 1.5), (40, 50)]],
         [[(0, 0), (100, 60)], [(10, 50), (40, 50)]], 3.0, [((0, 1), 1.5)]),
        # The same with the routes' order swapped: the interior run is route 0's.
        ([[(10, 50), (10, 1.5), (40, 1.5), (40, 50)], [(0, 0), (50, 0), (50, 60), (100, 60)]],
         [[(10, 50), (40, 50)], [(0, 0), (100, 60)]], 3.0, [((0, 1), 1.5)]),
        # Two port legs no closer than their ports: nothing to name.
        ([[(0, 0), (50, 0), (50, 50), (100, 50)], [(0, 2), (45, 2), (45, 52), (100, 52)]],
         [[(0, 0), (100, 50)], [(0, 2), (100, 52)]], 3.0, []),
    ],
)
def test_close_pairs_excuse_only_legs_beside_legs(routes, ports, spacing, named):
    skeletons = [np.array(r, float) for r in routes]
    assert init._close_pairs(skeletons, np.array(ports, float), spacing) == named


def test_a_leg_behind_its_port_is_not_clean():
    pc = np.array([[(0, 0), (100, 50)]], float)
    pt = np.array([[E, W]], float)
    back = np.array([(0, 0), (-10, 0), (-10, 50), (100, 50)])  # leaves its +x port heading -x
    wrong_end = np.array([(0, 0), (110, 0), (110, 50), (100, 50)])  # arrives heading -x at a port facing -x
    good = np.array([(0, 0), (50, 0), (50, 50), (100, 50)])
    for route, bad in ((back, True), (wrong_end, True), (good, False)):
        s = init._score_bundle([route], pc, port_tangents=pt)
        assert (s.wrong_way, s.is_clean) == (int(bad), not bad)
        if bad:
            assert s.key[0] == 1 and "1 port leg(s) running against the port's direction on route(s) [0]" in s.describe()
    assert init._score_bundle([back], pc).is_clean  # without tangents nothing is compared


def _tilted(degrees):
    return (float(np.cos(np.radians(degrees))), float(np.sin(np.radians(degrees))))


@pytest.mark.parametrize(
    "start_tangent, bad",
    [
        (_tilted(30), False),  # the first leg (+x) runs within 45 degrees of the port's direction
        (_tilted(-40), False),
        (_tilted(60), True),  # it leaves sideways
        (_tilted(-80), True),
        (N, True),
    ],
)
def test_a_first_leg_leaving_a_tilted_port_sideways_is_not_clean(start_tangent, bad):
    pc = np.array([[(0, 0), (100, 50)]], float)
    pt = np.array([[start_tangent, W]], float)
    s = init._score_bundle([np.array([(0, 0), (50, 0), (50, 50), (100, 50)])], pc, port_tangents=pt)
    assert (s.wrong_way, s.is_clean) == (int(bad), not bad)

def test_keepout_boxes_a_route_cannot_avoid_are_not_counted():
    # An earlier route's keep-out box covers the start port: the leg out of it is no fault,
    # a later run through the same box is.
    box = [(0.0, 7.0, 150.0, 13.0)]
    pc = np.array([[(0, 12), (100, 200)]], float)
    out = np.array([(0, 12), (40, 12), (40, 200), (100, 200)])
    back_in = np.array([(0, 12), (40, 12), (40, 100), (120, 100), (120, 0), (130, 0), (130, 200), (100, 200)])
    assert init._score_bundle([out], pc, route_skeletons=box).keepout_boxes == 0
    s = init._score_bundle([back_in], pc, route_skeletons=box)
    assert (s.keepout_boxes, s.keepout_routes) == (1, (0,))


def test_port_groups_with_ports_closer_than_the_spacing_route_without_warning():
    pc = np.array([[(0, 0), (300, 100)], [(0, 10), (300, 110)], [(0, 12), (100, 200)], [(0, 22), (90, 200)]], float)
    pt = np.array([[E, W], [E, W], [E, S], [E, S]], float)
    sk, said = _build(pc, pt, port_groups=[[0, 1], [2, 3]])
    assert said == [] and _faults(sk, pc, pt) == []


def test_a_route_routed_again_is_not_kept_from_itself():
    pc = np.array([[(0, y), (300, 100 + y)] for y in (0, 10, 20)], float)
    pt = np.array([[E, W]] * 3, float)
    sk, said = _build(pc, pt, port_groups=[[0, 1, 2], [1]])
    assert said == [] and _faults(sk, pc, pt) == []


def test_chain_passes_over_a_backbone_that_reaches_a_port_from_behind(monkeypatch):
    # The backbone candidate ends route 1 with a leg running -x into a port that faces -x,
    # clean otherwise: only the wrong-way rule sends the chain on to member by member.
    pc = np.array([[(67, -60), (-6, 14)], [(39, 46), (-35, -28)]], float)
    pt = np.array([[W, W]] * 2, float)
    behind = [np.array([(67, -60), (-16.08, -60), (-16.08, 14), (-6, 14)]),
              np.array([(39, 46), (-20, 46), (-20, -28), (-35, -28)])]
    assert _faults(behind, pc, pt) != []
    score = init._score_bundle(behind, pc, terminal_min=7.08, port_tangents=pt)
    assert score.wrong_way_routes == (1,) and score.key[:8] == (1,) + (0,) * 7
    real = init._route_bundle

    def backbone_from_behind(pc_, pt_, params):
        return behind if not params.iterative_bundle_routing else real(pc_, pt_, params)

    monkeypatch.setattr(init.bundle, "_route_bundle", backbone_from_behind)
    sk, said = _build(pc, pt)
    assert said == [] and _faults(sk, pc, pt) == []


# ---------------------------------------------------------------------------
# Distance from other routes' ports, butt joints, waypoints: sound or said

from conftest import behind_ports, port_gaps, self_overlaps  # noqa: E402


def _sound_or_said(sk, pc, pt, spacing, said, runway=7.08):
    """Nothing the independent check finds (a route within the spacing of another
    route's port or behind it, a route running back over itself) comes back without a
    warning."""
    routes = [np.asarray(k, float) for k in sk]
    found = [g for g in port_gaps(routes, pc, pt, spacing)] + behind_ports(routes, pc, pt, spacing, runway)
    found += [(i, "self") for i, k in enumerate(sk) if self_overlaps(np.asarray(k, float))]
    assert not found or said, found
    return found


CROSSING = (np.array([[(0.0, 0.0), (0.0, 200.0)], [(-100.0, 100.0), (100.0, 100.0)]]), np.array([[N, S], [E, W]]))


@pytest.mark.parametrize(
    "pc, pt, spacing, kw, shift",
    [
        # Route 0 cannot get by route 1 without crossing it but round one of its ports.
        (*CROSSING, 3.0, {}, 0.0),
        (*CROSSING, 6.0, {}, 0.0),
        (*CROSSING, 3.0, {}, 20000.3),
        (*CROSSING, 3.0, {"iterative_bundle_routing": True}, 0.37),
        # A butt joint on route 1's way: route 1 keeps clear of it as of any port.
        (np.array([[(0.0, 0.0), (0.0, 0.0)], [(-100.0, 0.0), (100.0, 0.0)]]), np.array([[E, W], [E, W]]), 3.0, {}, 0.0),
        (np.array([[(0.0, 0.0), (0.0, 0.0)], [(-100.0, 0.0), (100.0, 0.0)]]), np.array([[E, W], [E, W]]), 3.0, {}, 0.37),
        # Coupler outputs 1.5 apart: their legs may run 1.5 apart, no closer.
        (np.array([[(0.0, 0.0), (300.0, -100.0)], [(0.0, 1.5), (300.0, 101.5)]]), np.array([[E, W], [E, W]]), 3.0, {}, 0.0),
    ],
)
def test_routes_keep_the_spacing_from_other_ports(pc, pt, spacing, kw, shift):
    pc = pc + shift
    sk, said = _build(pc, pt, spacing=spacing, **kw)
    assert not _sound_or_said(sk, pc, pt, spacing, said), said


@pytest.mark.parametrize(
    "pc, pt, obstacles, waypoints, says",
    [
        # The waypoint lies inside a box: it is given up, and the warning says so.
        ([[(0.0, 0.0), (600.0, 0.0)]], [[E, W]], [(250, 100, 350, 200)], [[((300.0, 150.0), None)]],
         "route 0 gave up waypoint(s) [0]"),
        # Behind the start port: the route goes back over its own first leg.
        ([[(0.0, 0.0), (600.0, 0.0)]], [[E, W]], [], [[((-50.0, 0.0), None)]], "route 0 crosses or runs back over itself"),
        # One waypoint twice: the route runs over itself between them.
        ([[(0.0, 0.0), (600.0, 0.0)]], [[E, W]], [], [[((100.0, 30.0), None)] * 2],
         "route 0 crosses or runs back over itself"),
        ([[(0.0, 0.0), (600.0, 0.0)], [(0.0, 100.0), (600.0, 100.0)]], [[E, W], [E, W]], [],
         [[((100.0, 30.0), None)] * 2, None], "route 0 crosses or runs back over itself"),
    ],
)
@pytest.mark.parametrize("shift", [0.0, 0.37])
def test_waypoint_routes_say_what_they_miss(pc, pt, obstacles, waypoints, says, shift):
    pc = np.asarray(pc, float) + shift
    obstacles = [tuple(v + shift for v in o) for o in obstacles]
    waypoints = [None if w is None else [((x + shift, y + shift), pin) for (x, y), pin in w] for w in waypoints]
    with warnings.catch_warnings(record=True) as rec:
        warnings.simplefilter("always")
        sk = init.build_skeletons(pc, np.asarray(pt, float), 7.08, obstacles=obstacles, waypoints=waypoints)
        line = sys._getframe().f_lineno - 1
    (w,) = [w for w in rec if "routing through the supplied waypoints:" in str(w.message)]
    assert says in str(w.message) and w.filename == __file__ and w.lineno == line
    assert len(sk) == len(pc)


@pytest.mark.parametrize(
    "pc, pt, waypoint, found, says",
    [
        # Route 0's straight run through its waypoint passes 5 um behind route 1's start port.
        ([[(-5.0, -60.0), (-5.0, 80.0)], [(0.0, 10.0), (300.0, 10.0)]], [[N, S], [E, W]], (-5.0, 0.0),
         lambda r, pc, pt: behind_ports(r, pc, pt, 3.0, 7.08) == [(0, 1, 0)],
         "1 port(s) passed behind, where the device stands: route 0 passes behind route 1's port"),
        # Route 0 turns 2.9 um from route 1's start port and runs 2.5 um beside its leg.
        ([[(1.5, 100.0), (200.0, 100.0)], [(0.0, 10.0), (300.0, 10.0)]], [[S, S], [E, W]], (1.5, 12.5),
         lambda r, pc, pt: [(i, j, end) for i, j, end, _ in port_gaps(r, pc, pt, 3.0)] == [(0, 1, 0)],
         "routes closer than route_spacing 3 µm (pair, smallest gap in µm): [0, 1] 2.50"),
    ],
)
@pytest.mark.parametrize("shift", [0.0, 0.37, 20000.3])
def test_waypoint_routes_say_where_they_pass_another_routes_port(pc, pt, waypoint, found, says, shift):
    pc, pt = np.asarray(pc, float) + shift, np.asarray(pt, float)
    waypoints = [[((waypoint[0] + shift, waypoint[1] + shift), None)], None]
    with warnings.catch_warnings(record=True) as rec:
        warnings.simplefilter("always")
        sk = init.build_skeletons(pc, pt, 7.08, route_spacing=3.0, waypoints=waypoints)
        line = sys._getframe().f_lineno - 1
    assert found([np.asarray(k, float) for k in sk], pc, pt)
    (w,) = [w for w in rec if "routing through the supplied waypoints left the bundle with" in str(w.message)]
    assert says in str(w.message) and w.filename == __file__ and w.lineno == line


@pytest.mark.parametrize("shift", [0.0, 0.37, 20000.3])
def test_a_route_behind_a_butt_joints_port_is_named_as_meeting_it(shift):
    # Route 1 reaches its end port, 2.8 um behind the joint's start port and level with
    # it, through where the joint's device stands; no part of it is closer than the spacing.
    pc = np.array([[(0.0, 0.0), (0.0, 0.0)], [(-1.6, 8.9), (-2.8, 0.1)]]) + shift
    pt = np.array([[E, W], [W, S]])
    sk, said = _build(pc, pt)
    routes = [np.asarray(k, float) for k in sk]
    assert behind_ports(routes, pc, pt, 3.0, 7.08) == [(1, 0, 0)] and port_gaps(routes, pc, pt, 3.0) == []
    (joint,) = [m for m in said if "butt joints" in m]
    assert "0 where they meet or pass behind the joint's ports): [0, 1] 0.00." in joint


def _round_the_back(d):
    """Two routes of a bundle; route 0 gets round route 1's start port `d` behind it,
    where that port's device stands (10.08 deep at spacing 3 and runway 7.08)."""
    pc = np.array([[(5, 0), (300, 100)], [(0, 10), (300, -100)]], float)
    routes = [np.array([(5, 0), (15, 0), (15, -5), (-d, -5), (-d, 20), (280, 20), (280, 100), (300, 100)], float),
              np.array([(0, 10), (100, 10), (100, -100), (300, -100)], float)]
    return pc, np.array([[E, W]] * 2, float), routes


@pytest.mark.parametrize("d, behind", [(0.008, True), (5.0, True), (9.0, True), (10.5, False)])
@pytest.mark.parametrize("shift", [0.0, 0.37, 20000.3])
def test_every_judge_names_a_route_behind_another_routes_port(d, behind, shift):
    from quillmoth.kilnward import _fit_faults
    from quillmoth.manhattan_router.graph import _route_faults

    pc, pt, routes = _round_the_back(d)
    pc, routes = pc + shift, [r + shift for r in routes]
    assert behind_ports(routes, pc, pt, 3.0, 7.08) == ([(0, 1, 0)] if behind else [])
    says = "route 0 passes behind route 1's port"
    score = init._score_bundle(routes, pc, terminal_min=7.08, port_tangents=pt, route_spacing=3.0)
    assert (score.behind, score.behind_pairs, score.is_clean) == ((1, ((0, 1),), False) if behind else (0, (), True))
    assert (says in score.describe()) == behind and score.key[:8] == (0,) * 7 + (int(behind),)
    # The score counts what it always has when it is not given the spacing.
    assert init._score_bundle(routes, pc, terminal_min=7.08, port_tangents=pt).is_clean
    ends = [(pc[i, 0], pc[i, 1], pt[i, 0], pt[i, 1]) for i in range(2)]
    assert (says in _route_faults(routes, ends, [], 3.0, None, 7.08)) == behind
    if d > 1.0:
        assert _route_faults(routes, ends, [], 3.0, None, d - 3.5) == []  # a device that ends before the route
    pivots = np.stack([routes[0], np.concatenate([routes[1], routes[1][-1:].repeat(4, 0)])])
    faults = _fit_faults(pivots, pc, pt, None, 3.1, 7.08, [], np.zeros(2), np.zeros(2))
    assert (says in faults) == behind and "route 0 has 1 segment(s) too short for their bends" in faults


def test_chain_passes_over_a_candidate_behind_a_port(monkeypatch):
    pc, pt, behind = _round_the_back(5.0)
    real = init._route_bundle
    calls = []

    def first_behind(pc_, pt_, params):
        calls.append(params.iterative_bundle_routing)
        return behind if len(calls) == 1 else real(pc_, pt_, params)

    monkeypatch.setattr(init.bundle, "_route_bundle", first_behind)
    sk, said = _build(pc, pt)
    assert len(calls) == 2 and said == []
    assert routes_faults([np.asarray(k, float) for k in sk], pc, pt, spacing=3.0, delta=7.08) == []


def _random_bundle(seed):
    """A few routes between random ports in a 400 um field, each port facing a random
    axis direction, and a couple of boxes clear of the ports."""
    rng = np.random.default_rng(seed)
    n = int(rng.integers(2, 6))
    dirs = np.array([E, W, N, S])
    for _ in range(100):
        pc = rng.integers(0, 80, size=(n, 2, 2)) * 5.0 + 0.37
        if len({tuple(p) for p in pc.reshape(-1, 2)}) == 2 * n:
            break
    pt = dirs[rng.integers(0, 4, size=(n, 2))]
    boxes = []
    for _ in range(int(rng.integers(0, 3))):
        x, y = rng.uniform(0, 360, size=2)
        box = (x, y, x + rng.uniform(10, 40), y + rng.uniform(10, 40))
        if not any(box[0] - 20 < p[0] < box[2] + 20 and box[1] - 20 < p[1] < box[3] + 20 for p in pc.reshape(-1, 2)):
            boxes.append(box)
    return pc, pt, boxes, float(rng.choice([2.0, 3.0, 6.0]))


@pytest.mark.parametrize("seed, shift", [(seed, 0.0) for seed in range(12)] + [(seed, 20000.0) for seed in (1, 3, 4, 8)])
def test_random_scenes_never_pass_a_port_silently(seed, shift):
    pc, pt, boxes, spacing = _random_bundle(seed)
    pc = pc + shift
    boxes = [tuple(v + shift for v in b) for b in boxes]
    sk, said = _build(pc, pt, obstacles=boxes, spacing=spacing)
    _sound_or_said(sk, pc, pt, spacing, said)


A150 = (float(np.cos(np.radians(150))), float(np.sin(np.radians(150))))
A10 = (float(np.cos(np.radians(10))), float(np.sin(np.radians(10))))
A5, A185 = (float(np.cos(np.radians(5))), float(np.sin(np.radians(5)))), (-float(np.cos(np.radians(5))), -float(np.sin(np.radians(5))))
THREE_AT_150 = [[(10, 20), (150, 17.32)], [(10, 10), (145, 8.66)], [(10, 0), (140, 0)]]
BUNDLE_AT_5 = [[(0, 10 * i), (300, 100 + 10 * i)] for i in range(3)]

# Ports facing off the axes, on every path of build_skeletons: (port centres, tangents,
# boxes, keywords, routes that come back None, whether the note points at the caller).
OFF_AXIS = {
    "a single route that cannot leave its port": ([[(10, 0), (140, 0)]], [[E, A150]], [], {}, [0], True),
    "a single route along the nearest axis": ([[(0, 0), (100, 50)]], [[A10, W]], [], {}, [], True),
    "mixed directions": (THREE_AT_150, [[E, A150]] * 3, [(0, -0.25, 10, 20.25)], {}, [], True),
    "a bundle, by the chain": (BUNDLE_AT_5, [[A5, A185]] * 3, [], {}, [], True),
    "a bundle, backbone forced": (BUNDLE_AT_5, [[A5, A185]] * 3, [], {"backbone_bundle_routing": True}, [], True),
    "a bundle, negotiated": (BUNDLE_AT_5, [[A5, A185]] * 3, [], {"negotiated_bundle_routing": True}, [], True),
    "through a waypoint": ([[(0, 0), (300, 100)]], [[A10, W]], [], {"waypoints": [[((150, 50), None)]]}, [], True),
    # Each group warns for its own routes.
    "in port groups": (THREE_AT_150, [[E, A150]] * 3, [], {"port_groups": [[0], [1, 2]]}, [0], False),
}


@pytest.mark.parametrize("offset", [0.0, 0.37, 20000.3])
@pytest.mark.parametrize("name", list(OFF_AXIS))
def test_ports_off_the_axes_are_named_on_every_path(name, offset):
    pc, pt, boxes, kw, none, at_caller = OFF_AXIS[name]
    pc = np.asarray(pc, float) + offset
    pt = np.asarray(pt, float)
    boxes = [tuple(v + offset for v in b) for b in boxes]
    if "waypoints" in kw:
        kw = kw | {"waypoints": [[((x + offset, y + offset), pin) for (x, y), pin in w] for w in kw["waypoints"]]}
    with warnings.catch_warnings(record=True) as rec:
        warnings.simplefilter("always")
        sk = init.build_skeletons(pc, pt, 7.08, obstacles=boxes, route_spacing=3.0, **kw)
    notes = [w for w in rec if issubclass(w.category, UserWarning) and "face off the axes" in str(w.message)]
    assert notes, [str(w.message) for w in rec]
    if at_caller:
        assert len(notes) == 1 and notes[0].filename == __file__
    said = " ".join(str(w.message) for w in notes)
    off = [(i, k) for i in range(len(pt)) for k in (0, 1) if min(abs(pt[i, k])) > 1e-3]
    for i, k in off:
        angle = float(np.degrees(np.arctan2(pt[i, k, 1], pt[i, k, 0]))) % 360.0
        assert f"{pc[i, k].tolist()} facing {angle:.6g} degrees" in said
    assert [i for i, s in enumerate(sk) if s is None] == none
    assert ("could not be made" in said) == bool(none)


def test_ports_along_the_axes_up_to_rounding_say_nothing():
    # float32 tangents of 0 and 90 degrees: cos(pi / 2) is not exactly 0.
    quarter = float(np.float32(np.cos(np.float32(np.pi / 2))))
    pc = np.array([[(0, 0), (100, 50)]], float)
    pt = np.array([[(1.0, quarter), (quarter, -1.0)]], float)
    with warnings.catch_warnings(record=True) as rec:
        warnings.simplefilter("always")
        (sk,) = init.build_skeletons(pc, pt, 7.08)
    assert sk is not None
    assert not [w for w in rec if "face off the axes" in str(w.message)]
