"""Routing with coordinates that are not small integers: every router keeps its rules
when a scene is moved by a non-integer offset or scaled, and ends on the ports."""

import json
import warnings

import numpy as np
import pytest

from conftest import SCENES, check_route, check_routes
from quillmoth import initialization as init
from quillmoth.manhattan_router import negotiated as neg
from quillmoth.manhattan_router.bundle import bundle_backbone_v2, bundle_rail_bridge_v2
from quillmoth.manhattan_router.graph import rail_bridge_v2

RUNWAY_PER_RADIUS = 1.4162503480911255
# Half a database unit: the negotiated router snaps its lattice, ports included, to 1 nm.
HALF_DBU = 0.0005
# (scale, offset): p -> scale * p + (offset, -offset); lengths scale too.
MOVES = [(1.0, 0.1), (1.0, 0.37), (1.0, 20000.3), (2.5, 0.37), (0.4, 20000.3), (1.0, 60000.3)]


def moved_scene(name, scale, offset):
    d = json.loads((SCENES / f"{name}.json").read_text())
    shift = np.array([offset, -offset])
    pc = scale * np.asarray(d["port_centers"], dtype=float) + shift
    pt = np.asarray(d["port_tangents"], dtype=float)
    boxes = [tuple(scale * np.asarray(b, dtype=float) + np.tile(shift, 2)) for b in d["obstacles"] or []]
    return pc, pt, boxes, scale * d["min_radius"] * RUNWAY_PER_RADIUS, scale * d["route_spacing"]


def check_all(skels, pc, pt, **rules):
    assert len(skels) == len(pc)
    for i, sk in enumerate(skels):
        check_route(sk, pc[i, 0], pc[i, 1], pt[i, 0], pt[i, 1], **rules)


@pytest.mark.parametrize("scale, offset", MOVES)
@pytest.mark.parametrize("name", ["channel4", "obstacles16", "swap4", "uturn6", "lbundle8", "fanin16"])
def test_single_routes(name, scale, offset):
    pc, pt, boxes, delta, _ = moved_scene(name, scale, offset)
    for i in range(len(pc)):
        sk, info = rail_bridge_v2(pc[i, 0], pc[i, 1], pt[i, 0], pt[i, 1], delta, boxes)
        assert not info["relaxed"]
        check_route(sk, pc[i, 0], pc[i, 1], pt[i, 0], pt[i, 1], delta=delta, boxes=boxes)


BUNDLES = ["lm4", "straight8", "sbend8", "lbundle8", "uturn6", "obstacles16"]


@pytest.mark.parametrize("scale, offset", MOVES)
@pytest.mark.parametrize("name", BUNDLES)
def test_backbone(name, scale, offset):
    pc, pt, boxes, delta, spacing = moved_scene(name, scale, offset)
    skels, _ = bundle_backbone_v2(pc[:, 0], pc[:, 1], pt[:, 0], pt[:, 1], delta, boxes, route_spacing=spacing)
    # The backbone is routed against the obstacles as they are: members offset from it
    # may run through one (the bundle chain then tries the other strategies).
    check_all(skels, pc, pt, delta=delta)


@pytest.mark.parametrize("scale, offset", MOVES)
@pytest.mark.parametrize("name", BUNDLES)
def test_member_by_member(name, scale, offset):
    pc, pt, boxes, delta, spacing = moved_scene(name, scale, offset)
    skels, info = bundle_rail_bridge_v2(pc[:, 0], pc[:, 1], pt[:, 0], pt[:, 1], delta, boxes, route_spacing=spacing)
    assert not any(i["relaxed"] for i in info["infos"])
    check_all(skels, pc, pt, delta=delta, boxes=boxes)


@pytest.mark.parametrize("scale, offset", MOVES)
@pytest.mark.parametrize("name", ["swap4", "channel4", "lm4"])
def test_negotiated(name, scale, offset):
    pc, pt, boxes, delta, _ = moved_scene(name, scale, offset)
    skels = neg.negotiate_routes(pc, pt, delta, boxes)
    # The negotiated lattice carries no least segment lengths.
    check_all(skels, pc, pt, boxes=boxes, min_lengths=False, end_tol=HALF_DBU)


@pytest.mark.parametrize("scale, offset", MOVES)
@pytest.mark.parametrize(
    "name, kw, end_tol",
    [
        ("lm4", {"backbone_bundle_routing": True}, 0.0),
        ("sbend8", {"backbone_bundle_routing": True}, 0.0),
        ("lbundle8", {"iterative_bundle_routing": True}, 0.0),
        ("obstacles16", {}, HALF_DBU),
        ("uturn6", {}, HALF_DBU),
        ("swap4", {"negotiated_bundle_routing": True}, HALF_DBU),
    ],
)
def test_build_skeletons(name, kw, end_tol, scale, offset):
    pc, pt, boxes, delta, spacing = moved_scene(name, scale, offset)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        skels = init.build_skeletons(pc, pt, delta, boxes, route_spacing=spacing, **kw)
    messages = [str(w.message) for w in caught]
    if name == "swap4":
        # Its pairing swaps the routes, so some must meet; the forced strategy says so.
        assert len(messages) == 1 and "crossing(s) between routes" in messages[0]
    else:
        # A clean scene needs no relaxation and no fallback note.
        assert messages == []
    min_lengths = not kw.get("negotiated_bundle_routing")
    check_all(skels, pc, pt, delta=delta, boxes=boxes, min_lengths=min_lengths, end_tol=end_tol)
    if end_tol == 0.0:
        assert all(np.asarray(sk).dtype == np.float64 for sk in skels)


def s_route_on_one_line(seed):
    """An S-route whose two port stubs lie on one line, up to the rounding of port ± delta."""
    rng = np.random.default_rng(seed)
    delta = float(rng.choice([5e-4, 0.1, 1.1, 7.08])) * float(rng.uniform(0.5, 2.0))
    a, b = rng.uniform(-1.0, 1.0, 2) * float(rng.choice([1.0, 1e3, 1e5, 1e6]))
    c = a + float(rng.uniform(4.0, 50.0)) * delta * float(rng.choice([-1.0, 1.0]))
    if rng.integers(2):
        return (a, b), (c, b - 2.0 * delta), (0.0, -1.0), (0.0, 1.0), delta
    return (b, a), (b - 2.0 * delta, c), (-1.0, 0.0), (1.0, 0.0), delta


@pytest.mark.parametrize("seed", range(40))
def test_s_routes_with_stubs_on_one_line(seed):
    s, e, st, et, delta = s_route_on_one_line(seed)
    sk, info = rail_bridge_v2(s, e, st, et, delta)
    assert not info["relaxed"]
    check_route(sk, s, e, st, et, delta=delta)
    (sk,) = neg.negotiate_routes([[s, e]], [[st, et]], delta)
    check_route(sk, s, e, st, et, min_lengths=False, end_tol=HALF_DBU)


@pytest.mark.parametrize(
    "ports, tangents, delta",
    [
        ([[0.0, 0.3], [20.0, 0.1]], [[0.0, -1.0], [0.0, 1.0]], 0.1),
        # A delta below a relative 1e-9 of the coordinates.
        ([[1e6, 0.0], [1e6 + 50.0, 10.0]], [[1.0, 0.0], [-1.0, 0.0]], 5e-4),
    ],
)
def test_negotiated_stub_lines_within_rounding(ports, tangents, delta):
    (sk,) = neg.negotiate_routes([ports], [tangents], delta)
    check_route(sk, *ports, *tangents, delta=delta, end_tol=HALF_DBU)


@pytest.mark.parametrize(
    "s, e, st, et",
    [
        # 0.1 + 0.2 is one float64 step above 0.3: two port lines, not one with a sliver between.
        ((0.0, 0.3), (50.0, 0.1 + 0.2), (1.0, 0.0), (-1.0, 0.0)),
        ((0.3, 0.0), (0.1 + 0.2, 50.0), (0.0, 1.0), (0.0, -1.0)),
        ((0.0, 0.3), (50.0, 0.1 + 0.2), (1.0, 0.0), (1.0, 0.0)),
    ],
)
def test_ports_one_rounding_step_apart_keep_the_route_manhattan(s, e, st, et):
    s, e, st, et = (np.array(v) for v in (s, e, st, et))
    sk, _ = rail_bridge_v2(s, e, st, et, 5.0, [])
    check_route(sk, s, e, st, et, delta=5.0)

def test_initialize_manhattan_with_stubs_one_rounding_unit_apart():
    pc = np.array([[[0.0, 2.25], [20.95, 0.05]]])
    pt = np.array([[[0.0, -1.0], [0.0, 1.0]]])
    (sk,) = init.build_skeletons(pc, pt, 1.1)
    check_route(sk, *pc[0], *pt[0], delta=1.1)
    piv = init.initialize_manhattan(pc, pt, 4, 1.1)
    assert piv.shape == (1, 4, 2) and np.isfinite(np.asarray(piv)).all()


@pytest.mark.parametrize("end_y", [[50.1, 53.1, 56.1], [20000.3, 20003.3, 20006.3]])
def test_backbone_members_land_on_ports_off_the_float32_grid(end_y):
    sp = np.array([(0.0, 0.0), (0.0, 3.0), (0.0, 6.0)])
    ep = np.array([(200.0, end_y[0]), (210.0, end_y[1]), (220.0, end_y[2])])
    st, et = np.tile([1.0, 0.0], (3, 1)), np.tile([-1.0, 0.0], (3, 1))
    skels, _ = bundle_backbone_v2(sp, ep, st, et, 7.08, [])
    for i, sk in enumerate(skels):
        check_route(sk, sp[i], ep[i], st[i], et[i], delta=7.08)


L_MEMBER = [[0.0, 0.0], [10.0, 0.0], [10.0, 10.0]]


@pytest.mark.parametrize(
    "s_port, e_port, landed",
    [
        (None, [10.0, 12.0], [[0, 0], [10, 0], [10, 12]]),  # the end slides along its leg
        ([-2.0, 0.0], None, [[-2, 0], [10, 0], [10, 10]]),
        ([0.0, 1e-7], None, [[0, 1e-7], [10, 1e-7], [10, 10]]),  # the corner follows across the leg
        # Onto or past the leg's far corner: the leg would have no length or run backwards.
        (None, [10.0, 0.0], None),
        (None, [10.0, -1.0], None),
        ([10.0, 0.0], None, None),
        (None, [11.0, 10.0], None),  # off the leg's line
    ],
)
def test_members_land_on_their_ports_only_along_their_end_legs(s_port, e_port, landed):
    from quillmoth.manhattan_router.bundle import _land_on_ports

    out = _land_on_ports(L_MEMBER, None if s_port is None else np.array(s_port), None if e_port is None else np.array(e_port))
    if landed is None:
        assert out is None
    else:
        np.testing.assert_array_equal(out, landed)

@pytest.mark.parametrize("shift", [0.0, 0.37, 20000.3])
def test_backbone_member_whose_port_leg_would_turn_round_is_left_to_another_way(shift):
    # Landing member 0 on its port would slide its start past the first corner.
    sp = np.array([(0.0, 0.0), (-60.0, 3.0)]) + shift
    ep = np.array([(-40.0, 100.0), (-37.0, 100.0)]) + shift
    st, et = np.tile([1.0, 0.0], (2, 1)), np.tile([0.0, -1.0], (2, 1))
    skels, _ = bundle_backbone_v2(sp, ep, st, et, 7.08, [])
    assert skels[0] is None
    check_route(skels[1], sp[1], ep[1], st[1], et[1], delta=7.08)
    pc, pt = np.stack([sp, ep], axis=1), np.stack([st, et], axis=1)
    with warnings.catch_warnings(record=True) as rec:
        warnings.simplefilter("always")
        routed = init.build_skeletons(pc, pt, 7.08, [], backbone_bundle_routing=True)
    # Member 0 turns round above its end port, and member by member keeps it out from
    # behind member 1's end port, where that port's device stands, though the two face
    # the same way.
    check_routes(routed, pc, pt, spacing=3.0, delta=7.08, min_lengths=False)
    assert [str(w.message) for w in rec] == []


@pytest.mark.parametrize("shift", [0.0, 0.37, 20000.3])
def test_mixed_group_members_facing_the_same_way_keep_out_from_behind_each_others_ports(shift):
    # Routes 0 and 1 as above, with a route facing other ways that makes the group mixed:
    # it is routed member by member, and route 1 would loop round above route 0's end
    # port, inside where that port's device stands.
    pc = np.array([[(0.0, 0.0), (-40.0, 100.0)], [(-60.0, 3.0), (-37.0, 100.0)], [(500.0, 0.0), (700.0, 300.0)]])
    pt = np.array([[(1.0, 0.0), (0.0, -1.0)], [(1.0, 0.0), (0.0, -1.0)], [(0.0, 1.0), (-1.0, 0.0)]])
    pc = pc + shift
    with warnings.catch_warnings(record=True) as rec:
        warnings.simplefilter("always")
        routed = init.build_skeletons(pc, pt, 7.08, [])
    check_routes(routed, pc, pt, spacing=3.0, delta=7.08, min_lengths=False)
    assert [str(w.message) for w in rec] == []


def test_route_graph_search_reaches_an_end_stub_met_within_rounding():
    from quillmoth.manhattan_router.graph import (
        _build_rail_bridge_graph,
        _reconstruct_path,
        _run_dijkstra,
        _select_end_state,
    )

    # End stub at 20.1 - 10, start stub at 0.1 + 10: one rounding unit apart, one line.
    g = _build_rail_bridge_graph(np.array([0.0, 0.1]), np.array([30.0, 20.1]), np.array([0.0, 1.0]),
                                 np.array([0.0, -1.0]), 10.0, [])
    assert g.end == (30.0, 10.1)
    dist, prev = _run_dijkstra(g, None, frozenset())
    state = _select_end_state(g, dist, None)
    assert state is not None
    path = _reconstruct_path(prev, state, g.start)
    assert path[0] == g.start and path[-1] == g.end
    assert path[-2][0] == g.end[0] and path[-2][1] < g.end[1]  # arrives heading up, towards the port
