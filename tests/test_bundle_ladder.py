"""Big regular bundles: member by member nests them with the fewest bends their ports
allow, the chain routes them without negotiation, and a backbone too narrow for its
bundle says so instead of offsetting members through one another."""

import warnings

import numpy as np
import pytest

from conftest import check_routes, ladder_bundle, routes_faults
from quillmoth import initialization as init
from quillmoth.manhattan_router import bundle, graph

DELTA, SPACING = 7.08, 3.0
# Bends of every route where its ports allow no fewer.
FEWEST_BENDS = {"S": 2, "L": 1, "U": 2, "fan": 2}


def bends(skeletons):
    return sorted({len(np.asarray(sk)) - 2 for sk in skeletons})


def member_by_member(pc, pt, obstacles):
    skels, _info = bundle.bundle_rail_bridge_v2(pc[:, 0], pc[:, 1], pt[:, 0], pt[:, 1], DELTA, obstacles,
                                                route_spacing=SPACING)
    return skels


@pytest.fixture
def negotiations(monkeypatch):
    """The calls that reached negotiated routing (the chain swallows its errors)."""
    calls = []
    original = init._route_negotiated

    def recorded(*args, **kw):
        calls.append(args)
        return original(*args, **kw)

    monkeypatch.setattr(init.negotiated, "_route_negotiated", recorded)
    return calls


LADDER = [
    # kind, routes, boxes, shift
    ("S", 64, False, 0.0),
    ("S", 200, False, 0.37),
    ("S", 128, True, 20000.3),
    ("L", 64, True, 0.37),
    ("U", 64, False, 20000.3),
    ("U", 96, True, 0.0),
    ("fan", 64, False, 0.0),
    ("fan", 64, True, 0.37),
]


@pytest.mark.parametrize("kind, n, boxes, shift", LADDER)
def test_ladder_bundles_route_clean_without_negotiation(kind, n, boxes, shift, negotiations):
    pc, pt, obstacles = ladder_bundle(kind, n, boxes, shift)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        skels = init.build_skeletons(pc, pt, DELTA, obstacles=obstacles, route_spacing=SPACING)
    check_routes(skels, pc, pt, delta=DELTA, boxes=obstacles, spacing=SPACING)
    assert bends(skels) == [FEWEST_BENDS[kind]]
    assert negotiations == []


@pytest.mark.parametrize("kind, n, boxes, shift", [
    ("S", 256, False, 0.0),
    ("S", 180, True, 20000.3),
    ("L", 96, False, 0.37),
    ("U", 128, True, 0.37),
    ("fan", 96, False, 20000.3),
])
def test_member_by_member_nests_the_ladder_bundles(kind, n, boxes, shift):
    # Each member leaves the ones still to come the room they need beside it, so the
    # bundle nests with no member taking a detour for it.
    pc, pt, obstacles = ladder_bundle(kind, n, boxes, shift)
    skels = member_by_member(pc, pt, obstacles)
    check_routes(skels, pc, pt, delta=DELTA, boxes=obstacles, spacing=SPACING)
    assert bends(skels) == [FEWEST_BENDS[kind]]


def test_members_far_apart_keep_the_fewest_bends():
    # At a pitch well above the spacing no member can run beside the one before it;
    # that is no reason to buy bends to get closer to it.
    pc, pt, _ = ladder_bundle("S", 12, False)
    pc[:, :, 1] *= 3.0
    pc[:, 1, 1] -= 600.0
    skels = member_by_member(pc, pt, [])
    check_routes(skels, pc, pt, delta=DELTA)
    assert bends(skels) == [2]


# ---------------------------------------------------------------- room for the members to come


@pytest.mark.parametrize("tangent, inflate, order, beside", [
    # East-bound starts stacked upwards: a higher member lies on the left.
    ((1.0, 0.0), True, [2, 3, 1, 4, 0], [(2, 2), (1, 0), (0, 1), (0, 0), (0, 0)]),
    # West-bound, the same ports: left and right swap.
    ((-1.0, 0.0), True, [2, 1, 3, 0, 4], [(2, 2), (1, 0), (0, 1), (0, 0), (0, 0)]),
    # Members routed without inflation are no lanes of a bundle: the router hears nothing.
    ((1.0, 0.0), False, [2, 3, 1, 4, 0], [(None, None)] * 5),
])
def test_router_hears_which_members_are_still_to_come_on_each_side(tangent, inflate, order, beside, monkeypatch):
    calls = []

    def router(s, e, st, et, delta, obstacles, **kw):
        calls.append((kw["later_left"], kw["later_right"]))
        return np.array([s, e]), None

    monkeypatch.setattr(bundle.members, "rail_bridge_v2", router)
    sp = [(0.0, 10.0 * i) for i in range(5)]
    ep = [(100.0 * tangent[0], 10.0 * i) for i in range(5)]
    _skels, info = bundle.bundle_rail_bridge_v2(sp, ep, [tangent] * 5, [(-tangent[0], 0.0)] * 5, DELTA, [],
                                                inflate_delta=inflate)
    assert info["order"] == order
    assert calls == beside


def test_end_legs_want_only_the_room_still_needed():
    # One S whose delta asks for legs longer than its ports allow (room for 200 members
    # on either side): without a word about the members to come it takes a detour to
    # keep its legs long; told that none is to come on its left and 20 on its right, it
    # takes the S.
    s, e, st, et = np.array([0.0, 0.0]), np.array([800.0, 300.0]), np.array([1.0, 0.0]), np.array([-1.0, 0.0])
    delta = DELTA + 200 * SPACING
    blind, _ = graph.rail_bridge_v2(s, e, st, et, delta, [], route_spacing=SPACING, bend_delta=DELTA)
    told, info = graph.rail_bridge_v2(s, e, st, et, delta, [], route_spacing=SPACING, bend_delta=DELTA,
                                      later_left=0, later_right=20)
    assert len(blind) > 4
    assert len(told) == 4 and info["relaxed"] is None
    legs = np.abs(np.diff(told, axis=0)).sum(axis=1)
    assert min(legs[0], legs[-1]) >= DELTA + 20 * SPACING


@pytest.mark.parametrize("shift", [0.0, 0.37, 20000.3])
@pytest.mark.parametrize("by_side, start_room, start_leg, end_room, end_leg", [
    (False, (1, 0), 1, None, 1), (False, (1, 0), 1, (0, 0), 0), (False, (1, 0), 1, (0, 2), 2),
    (False, (0, 1), 1, (0, 0), 0),
    # By side, only the members inside a bend (on its left here) ask for room.
    (True, (1, 0), 1, (2, 0), 2), (True, (1, 0), 1, (0, 2), 0), (True, (0, 1), 0, None, 0),
    (True, (0, 3), 0, (1, 4), 1),
])
def test_the_end_port_may_leave_a_room_of_its_own(by_side, start_room, start_leg, end_room, end_leg, shift):
    # A member leaving a device's east side, turning left onto its way north, for a row
    # of ends on the top of a device above, where it turns left again: each leg leaves
    # room for the members still to come beside it (by side: on its left, inside its
    # bend, only). Unless told otherwise, the end counts as the start.
    delta, spacing = 5 * 1.41625, 3.5
    s, e = np.array([10.0, 1.25]) + shift, np.array([1.25, 108.0]) + shift
    boxes = [tuple(v + shift for v in b) for b in [(0.0, 100.0, 8.0, 108.0), (0.0, 0.0, 10.0, 10.0)]]
    end = {} if end_room is None else dict(end_later_left=end_room[0], end_later_right=end_room[1])
    skel, info = graph.rail_bridge_v2(s, e, (1.0, 0.0), (0.0, 1.0), delta + 7 * spacing, boxes, route_spacing=spacing,
                                      bend_delta=delta, later_left=start_room[0], later_right=start_room[1],
                                      legs_by_side=by_side, **end)
    legs = np.abs(np.diff(np.asarray(skel), axis=0)).sum(axis=1)
    assert len(skel) == 5 and info["relaxed"] is None
    assert legs[0] == pytest.approx(delta + start_leg * spacing, abs=0.02)
    assert legs[-1] == pytest.approx(delta + end_leg * spacing, abs=0.02)


@pytest.mark.parametrize("kw", [dict(later_left=-1), dict(later_right=2.5), dict(later_left="3"),
                                dict(end_later_right=-2)])
def test_room_counts_must_be_counts(kw):
    with pytest.raises((ValueError, TypeError)):
        graph.rail_bridge_v2((0, 0), (100, 30), (1, 0), (-1, 0), 10.0, [], bend_delta=5.0, **kw)


# ---------------------------------------------------------------- backbone too narrow


def backbone(pc, pt):
    return bundle.bundle_backbone_v2(pc[:, 0], pc[:, 1], pt[:, 0], pt[:, 1], DELTA, [], route_spacing=SPACING)


def test_backbone_too_narrow_for_its_bundle_says_so(monkeypatch):
    # 140 members 10 um apart, one jog of 300 um: with the bundle's width as the
    # runway of every run, the backbone cannot jog once, and its detour offsets the
    # members through one another. That backbone is the fallback when no shorter one
    # keeps the members apart; here one does, so the router is made to give the
    # detour alone.
    pc, pt, _ = ladder_bundle("S", 140, False)
    skels, info = backbone(pc, pt)
    assert "unfit" not in info
    check_routes(skels, pc, pt, delta=DELTA)
    assert bends(skels) == [FEWEST_BENDS["S"]]

    real = bundle.backbone.rail_bridge_v2
    monkeypatch.setattr(bundle.backbone, "rail_bridge_v2", lambda *a, **kw: real(*a, **(kw | {"bend_delta": None})))
    skels, info = backbone(pc, pt)
    assert skels == [None] * 140
    assert "cross" in info["unfit"] and "140 members" in info["unfit"]
    assert list(info)[:6] == ["backbone", "offsets", "median_idx", "scale_connect", "route_skeleton_envelope",
                              "backbone_info"]
    # The two members named do cross when offset along that backbone.
    i, j = (int(w) for w in info["unfit"].split()[1:4:2])
    bb = info["backbone"]
    members = [bundle._offset_skeleton(bb, *info["offsets"][k], connect_offset=(k - info["median_idx"]) * SPACING)
               for k in (i, j)]
    assert bundle._engine.bundle_count_crossings(members[0], members[1]) > 0


def test_backbone_that_fits_or_whose_ports_force_crossings_keeps_its_members():
    pc, pt, _ = ladder_bundle("S", 32, False)
    skels, info = backbone(pc, pt)
    assert "unfit" not in info
    check_routes(skels, pc, pt, delta=DELTA)
    # Swapped end ports: every pair must cross somewhere, whoever routes it.
    pc[:, 1] = pc[::-1, 1]
    skels, info = backbone(pc, pt)
    assert "unfit" not in info and all(sk is not None for sk in skels)
    assert routes_faults(skels, pc, pt)
