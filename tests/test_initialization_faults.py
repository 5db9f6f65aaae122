"""Every strategy of build_skeletons says when its routes are faulty: a result returned
without a warning passes the independent route check of conftest, a faulty one warns and
names its routes."""

import json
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


@pytest.mark.parametrize(
    "pc, pt, obstacles, says",
    [
        # Route 0's first leg crosses route 1.
        ([[(-258, 7), (126, 147)], [(89, -175), (-293, 186)]], [[S, E], [N, S]], [], "crossing(s) between routes [[0, 1]]"),
        # Route 1 runs down x = 78 on route 0's last leg and through its end port.
        ([[(-78, 25), (78, -45)], [(78, -5), (27, -57)]], [[E, N], [S, E]], [],
         "overlapping segment pair(s) between routes [[0, 1]]"),
        # Route 0 has to cross the ring round its end port; the router relaxed the obstacles.
        ([[(0, 0), (300, -200)], [(0, 100), (400, 300)]], [[E, N], [N, W]], RING, "route 0 was routed with the"),
    ],
)
def test_mixed_strategy_warns_about_faulty_routes(pc, pt, obstacles, says):
    pc, pt = np.asarray(pc, float), np.asarray(pt, float)
    sk, said = _build(pc, pt, obstacles=obstacles)
    assert _faults(sk, pc, pt, obstacles)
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


def test_swap4_routes_through_ports_are_not_clean():
    pc, pt, obstacles, offset, spacing = _scene("swap4")
    sk, said = _build(pc, pt, offset, obstacles, spacing)
    assert _faults(sk, pc, pt, obstacles) and any("no strategy could route this bundle perfectly" in m for m in said)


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


def test_chain_passes_over_a_backbone_that_reaches_a_port_from_behind():
    # The backbone candidate ends route 1 with a leg running -x into a port that faces -x.
    pc = np.array([[(67, -60), (-6, 14)], [(39, 46), (-35, -28)]], float)
    pt = np.array([[W, W]] * 2, float)
    sk, said = _build(pc, pt)
    assert said == [] and _faults(sk, pc, pt) == []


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
