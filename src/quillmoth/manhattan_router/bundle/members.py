"""The bundle member by member: `bundle_rail_bridge_v2` routes the members one at a
time in a routing order, and every finished member becomes keep-out boxes for the ones
after it; a member is told how many are still to come on either side of it."""

import bisect

import numpy as np

from quillmoth.manhattan_router.graph import _cardinal, _extend_short_segments, _judged, _ObstacleIndex, rail_bridge_v2

from quillmoth import _engine

from .geometry import (
    _across,
    _check_members,
    _filter_to_bbox,
    _hits_real_obstacle,
    _lane_order,
    _rows64,
    _skeleton_to_obstacles,
)

# Above this many obstacles a member is first routed against its neighbourhood only.
_BBOX_MIN_OBSTACLES = 40
# The neighbourhood: the ports' bounding box grown by this many bend runways.
_BBOX_MARGIN_MULT = 6.0


def _as_skeleton(skel):
    return None if skel is None else np.asarray(skel)


def _route_one_local(
    s_pos,
    e_pos,
    s_tan,
    e_tan,
    delta_eff,
    base_obstacles,
    keep_out,
    full_idx,
    keep_idx,
    *,
    turn_bias,
    sliding_bias,
    route_spacing,
    route_pivots=(),
    bend_delta=None,
    dbu=None,
    later_left=None,
    later_right=None,
):
    """Route one member against the obstacles and keep-out boxes near its ports."""

    s32, e32, st32, et32 = _rows64([s_pos, e_pos, s_tan, e_tan])

    def _route(net_obs, net_keep):
        skel, info = rail_bridge_v2(
            s32,
            e32,
            st32,
            et32,
            delta_eff,
            net_obs,
            turn_bias=turn_bias,
            sliding_bias=sliding_bias,
            real_obstacles=net_obs,
            route_skeletons=net_keep,
            route_spacing=route_spacing,
            route_pivots=route_pivots,
            bend_delta=bend_delta,
            dbu=dbu,
            later_left=later_left,
            later_right=later_right,
            # A member looping back over itself squeezes every member after it; a short
            # segment (the next rung) costs only its own bends' room.
            relax_for_self_contact=True,
        )
        return _as_skeleton(skel), info

    sx, sy = float(s_pos[0]), float(s_pos[1])
    ex, ey = float(e_pos[0]), float(e_pos[1])
    margin = _BBOX_MARGIN_MULT * delta_eff
    x0, y0 = min(sx, ex) - margin, min(sy, ey) - margin
    x1, y1 = max(sx, ex) + margin, max(sy, ey) + margin
    skel_np, info = _route(_filter_to_bbox(base_obstacles, x0, y0, x1, y1), _filter_to_bbox(keep_out, x0, y0, x1, y1))
    # The window hides what lies outside it, so the local route is judged against
    # everything: a real obstacle or an earlier member's keep-out box it runs through
    # sends the member back to the router with the full lists.
    if _hits_real_obstacle(skel_np, full_idx) or _hits_real_obstacle(skel_np, keep_idx):
        skel_np, info = _route(base_obstacles, keep_out)
    return skel_np, info


def _compute_bundle_order(start_positions, start_tangents, routing_order):
    """Member indices in routing order: "given", "reverse", "outside-in" or "center-out"
    across the bundle's start ports."""
    B = len(start_positions)
    if B == 1:
        return [0]
    if routing_order == "given":
        return list(range(B))
    if routing_order == "reverse":
        return list(range(B - 1, -1, -1))

    if B:
        perp = _across(start_tangents)
        projections = np.asarray(start_positions, dtype=float) @ perp
        # Ties go to the lower index.
        s = list(np.argsort(projections, kind="stable"))
    else:
        s = []

    if routing_order == "outside-in":
        order = []
        lo, hi = 0, B - 1
        while lo <= hi:
            order.append(s[lo])
            if lo != hi:
                order.append(s[hi])
            lo += 1
            hi -= 1
        return order
    if routing_order == "center-out":
        if not B:
            return []
        mid = B // 2
        order = [s[mid]]
        for offset in range(1, B):
            if mid + offset < B:
                order.append(s[mid + offset])
            if mid - offset >= 0:
                order.append(s[mid - offset])
        return order
    raise ValueError(f"Unknown routing_order: {routing_order}")


def _port_keepouts(sp, ep, st, et, spacing, runway, behind_only=False):
    """(member, box) for both ports of every member: `runway` + `spacing` behind the port,
    `runway` along its leg and `spacing` across, cut back where another member's port is
    closer; with `behind_only`, the part behind the port alone, where its device stands."""
    B = len(sp)
    if B < 2 or not spacing > 0:
        return []
    ports = np.ascontiguousarray(np.concatenate([sp, ep]).astype(np.float64).reshape(-1, 2))
    tangents = np.ascontiguousarray(np.concatenate([st, et]).astype(np.float64).reshape(-1, 2))
    owners = np.tile(np.arange(B, dtype=np.int32), 2)
    boxes = _engine.port_keepout_boxes(ports, tangents, owners, spacing=float(spacing), runway=float(runway),
                                       behind_only=behind_only)
    return [(int(r), tuple(b)) for r, b in zip(owners.tolist(), boxes.tolist())]


def _min_gap(values):
    return float(np.min(np.diff(np.sort(values))))


def _facing_classes(*tangents):
    """Members grouped by the ways they face in each of the given (B, 2) tangent
    arrays (start tangents, say, or start and end tangents): one list of member
    indices per class, the largest class first."""
    ways = [tuple(_cardinal(t, "tangents") for t in row) for row in zip(*tangents)]
    classes = {}
    for i, way in enumerate(ways):
        classes.setdefault(way, []).append(i)
    return sorted(classes.values(), key=lambda members: (-len(members), ways[members[0]]))


def _row_pitch(ports, tangents):
    """The least gap across their tangent between ports that face the same way (a row,
    or each side of a device); None where no two do."""
    ports, tangents = np.asarray(ports, dtype=float), np.asarray(tangents, dtype=float)
    gaps = np.concatenate([np.diff(np.sort(ports[m] @ _across(tangents[m]))) for m in _facing_classes(tangents)])
    return float(gaps.min()) if gaps.size else None


class _LaterMembers:
    """Counts, for the member routed next, of the members still to route on its left
    and on its right across the bundle, up to the nearest finished member on each side:
    those are the members whose room it must leave; the ones beyond a finished member
    take their room from that one."""

    def __init__(self, start_positions, start_tangents):
        B = len(start_positions)
        self._rank = np.empty(B, dtype=np.int64)
        # Ranks run from the bundle's right to its left, across the start ports.
        self._rank[_lane_order(start_positions, start_tangents)] = np.arange(B)
        self._count = B
        self._done = []

    def beside(self, idx):
        """(left, right) for member `idx`, which then counts as finished."""
        r = int(self._rank[idx])
        k = bisect.bisect_left(self._done, r)
        above = self._done[k] if k < len(self._done) else self._count
        below = self._done[k - 1] if k > 0 else -1
        self._done.insert(k, r)
        return above - r - 1, r - below - 1

    def keywords(self, idx):
        """The router's keywords for member `idx`, which then counts as finished."""
        left, right = self.beside(idx)
        return dict(later_left=left, later_right=right)


class _LaterInClasses:
    """`_LaterMembers` within each of the given classes of members (`_facing_classes`):
    a member counts only the members of its own class still to come, across their start
    ports, and each of its bends leaves room for those inside it only (a class keeps its
    order round the bend). `order` takes the classes one after another, each
    center-out across its start ports; `said` are keywords every member's router hears."""

    def __init__(self, classes, start_positions, start_tangents, **said):
        self.order = []
        self._class = {}
        self._said = dict(said, legs_by_side=True)
        for members in classes:
            sp, st = np.asarray(start_positions)[members], np.asarray(start_tangents)[members]
            later = _LaterMembers(sp, st)
            self.order += [members[k] for k in _compute_bundle_order(sp, st, "center-out")]
            for k, i in enumerate(members):
                self._class[i] = (later, k)

    def keywords(self, idx):
        later, k = self._class[idx]
        left, right = later.beside(k)
        return dict(later_left=left, later_right=right, **self._said)


@_judged("bundle")
def bundle_rail_bridge_v2(
    start_positions,
    end_positions,
    start_tangents,
    end_tangents,
    delta,
    obstacles,
    route_spacing=3.0,
    routing_order="center-out",
    turn_bias="center",
    sliding_bias=0.5,
    route_width=0.5,
    route_clearance=2.0,
    route_skeletons=None,
    inflate_delta=True,
    dbu=None,
):
    """Route the bundle member by member; finished members keep the later ones clear.

    Returns (skeletons, {"order": order, "infos": infos}), both lists indexed by member.
    """
    sp = np.asarray(start_positions)
    ep = np.asarray(end_positions)
    st = np.asarray(start_tangents)
    et = np.asarray(end_tangents)
    _check_members(sp, ep, st, et, route_spacing)
    B = len(sp)

    order = _compute_bundle_order(sp, st, routing_order)
    # Without inflation the members are not a bundle's lanes (a mixed group, say):
    # the router hears nothing of the members still to come.
    later = _LaterMembers(sp, st) if inflate_delta else None
    return _route_in_order(sp, ep, st, et, delta, obstacles, order, later, route_spacing=route_spacing,
                           turn_bias=turn_bias, sliding_bias=sliding_bias, route_skeletons=route_skeletons,
                           inflate_delta=inflate_delta, dbu=dbu)


def _route_in_order(sp, ep, st, et, delta, obstacles, order, later, *, route_spacing, turn_bias, sliding_bias,
                    route_skeletons, inflate_delta, dbu, port_pitch=None, nested_rows=False):
    """The member loop of `bundle_rail_bridge_v2`: the members routed in `order`, each
    told by `later` (None: nothing) of the members still to come. The finished members'
    keep-outs are narrowed at their ports to `port_pitch`, by default the least gap
    across the mean tangent of each end's ports, and with `nested_rows` past the bends
    onto their legs too."""
    B = len(sp)
    base_obstacles = list(obstacles)

    if port_pitch is None and B >= 2:
        # The port boxes are narrowed to the tighter of the two port rows, or an
        # early member's end box would cover the end ports of its neighbours.
        start_pitch = _min_gap(np.asarray(sp, dtype=float) @ _across(st))
        end_pitch = _min_gap(np.asarray(ep, dtype=float) @ _across(et))
        port_pitch = min(start_pitch, end_pitch)
    elif port_pitch is None:
        port_pitch = route_spacing

    skeletons = [None] * B
    infos = [None] * B
    route_obstacles = list(route_skeletons) if route_skeletons else []
    # Every member keeps clear of the other members' ports, behind them and along their
    # legs; members that leave and arrive the same ways keep beside each other instead,
    # which the router does for them, and only out from behind each other's ports.
    port_boxes = _port_keepouts(sp, ep, st, et, route_spacing, delta)
    behind = _port_keepouts(sp, ep, st, et, route_spacing, delta, behind_only=True)
    facing = [(_cardinal(st[i], "start_tangents"), _cardinal(et[i], "end_tangents")) for i in range(B)]
    route_polys = []

    use_bbox = len(base_obstacles) > _BBOX_MIN_OBSTACLES
    full_idx = _ObstacleIndex(base_obstacles, dbu) if use_bbox else None
    # The keep-out boxes grow by one member at a time; their indexes grow with them.
    keep_idx = _ObstacleIndex(route_obstacles, dbu) if use_bbox else None
    # What a member's too short segments may be lengthened into: nothing that binds it.
    room_idx = _ObstacleIndex(list(base_obstacles) + route_obstacles, dbu)
    # Member i's ports and tangents for the router: rows 4 i .. 4 i + 3.
    ports32 = [] if use_bbox or B == 0 else _rows64(np.stack([sp, ep, st, et], axis=1))

    for k, idx in enumerate(order):
        n_remaining = B - 1 - k
        delta_eff = delta + n_remaining * route_spacing if inflate_delta else delta
        told = later.keywords(idx) if later is not None else dict(later_left=None, later_right=None)
        keep_out = route_obstacles + [box if facing[r] != facing[idx] else zone
                                      for (r, box), (_, zone) in zip(port_boxes, behind) if r != idx]
        # What the member's router hears, whether it routes in the ports' window or whole.
        member = dict(turn_bias=turn_bias, sliding_bias=sliding_bias, route_spacing=route_spacing,
                      route_pivots=route_polys, bend_delta=delta, dbu=dbu, **told)
        if use_bbox:
            skel_np, info = _route_one_local(
                sp[idx],
                ep[idx],
                st[idx],
                et[idx],
                delta_eff,
                base_obstacles,
                keep_out,
                full_idx,
                keep_idx,
                **member,
            )
        else:
            skel, info = rail_bridge_v2(
                *ports32[4 * idx : 4 * idx + 4],
                delta_eff,
                base_obstacles,
                real_obstacles=base_obstacles,
                route_skeletons=keep_out,
                relax_for_self_contact=True,  # as in _route_one_local
                **member,
            )
            skel_np = _as_skeleton(skel)
        if skel_np is not None:
            # A member whose router had to give up segment lengths still gets the room
            # its bends need wherever the boxes around it leave some.
            skel_np = _extend_short_segments(skel_np, delta, room_idx)
        skeletons[idx] = skel_np
        infos[idx] = info
        if skel_np is None:
            continue
        boxes = _skeleton_to_obstacles(skel_np, route_spacing, port_pitch=port_pitch, nested_rows=nested_rows)
        route_obstacles.extend(boxes)
        room_idx.extend(boxes)
        if keep_idx is not None:
            keep_idx.extend(boxes)
        route_polys.append(np.asarray(skel_np, dtype=np.float64))

    return skeletons, {"order": order, "infos": infos}
