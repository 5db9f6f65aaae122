"""Bundle routing: a whole bundle along one backbone, or member by member.

Two strategies share this module. `bundle_backbone_v2` routes one route, the
backbone, for a chosen member and offsets it sideways into every member's lane.
`bundle_rail_bridge_v2` routes the members one at a time in a routing order; every
finished member becomes keep-out boxes (`_skeleton_to_obstacles`) for the ones after
it. The geometry loops (lateral offsets, lane checks, box construction and growing,
window filtering) run in the engine; this module orchestrates the router calls.
"""

import bisect

import numpy as np

from quillmoth.manhattan_router.graph import (
    Obstacle,
    _cardinal,
    _extend_short_segments,
    _judged,
    _length,
    _ObstacleIndex,
    rail_bridge_v2,
)

from quillmoth import _engine

# Above this many obstacles a member is first routed against its neighbourhood only.
_BBOX_MIN_OBSTACLES = 40
# The neighbourhood: the ports' bounding box grown by this many bend runways.
_BBOX_MARGIN_MULT = 6.0
# How far off its end leg's line a port may lie and still be landed on exactly.
_PORT_LANDING_TOL_UM = _engine.PORT_LANDING_TOL_UM


def _points(a):
    """Contiguous float64 (N, 2) points for the engine."""
    arr = np.asarray(a, dtype=np.float64)
    if arr.size == 0:
        arr = arr.reshape(0, 2)
    return np.ascontiguousarray(arr)


def _unit(v):
    """`v` scaled to length 1; a zero mean direction stays zero.

    Exact division (rather than by norm + epsilon) keeps the lateral offsets exact,
    so members start and end on their own port centres.
    """
    n = float(np.linalg.norm(v))
    return v / n if n > 1e-12 else np.zeros_like(v, dtype=float)


def _across(tangents):
    """Normal of the mean direction, turned a quarter turn counter-clockwise."""
    avg = _unit(np.mean(np.asarray(tangents, dtype=float), axis=0))
    return np.array([-avg[1], avg[0]])


def _rows64(rows):
    """float64 vectors (2,), one per row of the (N, 2) input: the router works on the
    caller's coordinates, so a route ends exactly on its port centres."""
    return list(np.asarray(rows, dtype=np.float64).reshape(-1, 2))


def _lane_order(start_positions, start_tangents):
    """Member indices across the bundle's start ports; tied members keep their input order.

    The backbone's "median" (and "first", "last") member is read off this order.
    """
    return np.argsort(np.asarray(start_positions, dtype=np.float64) @ _across(start_tangents), kind="stable")


def _unpack4(o):
    if isinstance(o, Obstacle):
        return (o.x_min, o.y_min, o.x_max, o.y_max)
    x_min, y_min, x_max, y_max = o
    return (x_min, y_min, x_max, y_max)


def _box_rows(boxes, read):
    """(N, 4) float64 bounds of boxes given as `Obstacle` values or 4-sequences.

    Uniform numeric input converts in one step; anything else goes through `read`,
    whose errors (a box of three numbers, say) reach the caller.
    """
    if len(boxes) == 0:
        return np.zeros((0, 4))
    try:
        arr = np.asarray(boxes, dtype=np.float64)
    except (TypeError, ValueError):
        arr = None
    if arr is not None and arr.ndim == 2 and arr.shape[1] == 4:
        return np.ascontiguousarray(arr)
    return np.array([[float(v) for v in read(o)] for o in boxes], dtype=np.float64).reshape(-1, 4)


def _obs_bounds(o):
    if isinstance(o, Obstacle):
        return (o.x_min, o.y_min, o.x_max, o.y_max)
    return (o[0], o[1], o[2], o[3])


def _filter_to_bbox(obs, x0, y0, x1, y1):
    """The items of `obs` (the same objects, in order) whose box meets the closed rectangle."""
    items = obs if isinstance(obs, list) else list(obs)
    if not items:
        return []
    keep = _engine.bundle_boxes_meeting_rect(_box_rows(items, _obs_bounds), (x0, y0, x1, y1))
    return [items[i] for i in keep]


def _hits_real_obstacle(skel, full_idx):
    """Does some segment of the skeleton run through a box of the index?"""
    if skel is None or len(skel) < 2:
        return False
    for i in range(len(skel) - 1):
        if full_idx.blocked(skel[i, 0], skel[i, 1], skel[i + 1, 0], skel[i + 1, 1]):
            return True
    return False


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


def _offset_skeleton(
    backbone,
    start_offset,
    end_offset=None,
    pitch_transition="even",
    scale_connect=1.0,
    connect_offset=None,
    flipped_segs=None,
):
    """The backbone shifted sideways into one member: first segment by `start_offset`,
    last by `end_offset`, the others by the connection offset (left of travel, or right
    for the segments in `flipped_segs`); only right-angle corners are kept."""
    pts = np.asarray(backbone, dtype=float)
    if end_offset is None:
        end_offset = start_offset
    if len(pts) < 2:
        return pts.copy()
    if abs(start_offset) < 1e-9 and abs(end_offset) < 1e-9:
        return pts.copy()
    if flipped_segs is None:
        flipped_segs = set()
    d_cb = connect_offset if connect_offset is not None else start_offset * scale_connect
    flipped = [s in flipped_segs for s in range(len(pts) - 1)] if flipped_segs else []
    # The engine collapses repeated and straight-on backbone points first: offsetting
    # such a point would join two parallel legs with a diagonal.
    return _engine.bundle_offset_skeleton(_points(pts), float(start_offset), float(end_offset), float(d_cb), flipped)


def _check_members(sp, ep, st, et, route_spacing):
    """One (B, 2) row per member in each port array, and a usable spacing: a short
    array would pair members with the wrong ports."""
    names = ("start_positions", "end_positions", "start_tangents", "end_tangents")
    for name, a in zip(names, (sp, ep, st, et)):
        if a.ndim != 2 or a.shape[1] != 2 or len(a) != len(sp):
            raise ValueError(f"{name} must have shape ({len(sp)}, 2) like start_positions, got {a.shape}")
    _length(route_spacing, "route_spacing")


@_judged("bundle")
def bundle_backbone_v2(
    start_positions,
    end_positions,
    start_tangents,
    end_tangents,
    delta,
    obstacles,
    turn_bias="center",
    sliding_bias=0.5,
    pitch_transition="even",
    route_width=0.5,
    backbone_clearance_factor=4.0,
    bundle_separation_factor=1.0,
    backbone_selection="median",
    route_spacing=3.0,
    route_skeletons=None,
    dbu=None,
    waypoints=None,
):
    """Route the bundle along one backbone and offset it into one skeleton per member.

    Returns (skeletons, info): skeletons in input order, each from exactly its start
    port centre to exactly its end port centre, or None for a member that the backbone
    cannot bring onto its ports along its own port legs (route it another way, member
    by member say); info with the keys "backbone", "offsets", "median_idx",
    "scale_connect", "route_skeleton_envelope" and "backbone_info". Every member is None
    when the offsets would carry two members through one another although their ports
    keep them in order (the bundle is wider than the backbone's runs), and "unfit" in
    the info then says which two. A bundle whose members cross it both ways may come as
    two bundles side by side; the info then describes the larger one's backbone, with
    every member's offsets from its own.
    """
    sp = np.asarray(start_positions, dtype=np.float64)
    ep = np.asarray(end_positions, dtype=np.float64)
    st = np.asarray(start_tangents, dtype=np.float64)
    et = np.asarray(end_tangents, dtype=np.float64)
    _check_members(sp, ep, st, et, route_spacing)
    B = len(sp)

    avg_s_tan = _unit(np.mean(st, axis=0))
    start_proj = sp @ _across(st)
    sorted_idx = _lane_order(sp, st)

    if isinstance(backbone_selection, int):
        # int() so that a bool picks member 0 or 1 instead of masking the arrays.
        median_idx = int(backbone_selection)
    elif backbone_selection == "first":
        median_idx = sorted_idx[0]
    elif backbone_selection == "last":
        median_idx = sorted_idx[-1]
    else:
        median_idx = sorted_idx[B // 2]

    median_s_offset = start_proj[median_idx]
    max_s_offset = max(0.0, float(np.max(np.abs(start_proj - median_s_offset))))
    max_e_offset = max(0.0, float(np.max(np.abs(ep - ep[median_idx]))))
    max_offset = max(max_s_offset, max_e_offset)

    avg_e_tan = _unit(np.mean(et, axis=0))
    s2e = ep[median_idx] - sp[median_idx]
    end_in_front = np.dot(s2e, avg_s_tan) > 0
    start_in_front = np.dot(-s2e, avg_e_tan) > 0
    needs_uturn = not (end_in_front and start_in_front)
    same_direction = np.dot(avg_s_tan, avg_e_tan) > 0.5

    connect_pitch = bundle_separation_factor * route_spacing
    sorted_start = np.sort((start_proj - median_s_offset).astype(float))
    min_adj_pitch = float(np.min(np.abs(np.diff(sorted_start)))) if B >= 2 else 1.0
    if min_adj_pitch > 1e-9:
        scale_connect = min(1.0, connect_pitch / min_adj_pitch)
    else:
        scale_connect = 1.0

    bb_lane = list(sorted_idx).index(median_idx)
    n_side = max(bb_lane, B - 1 - bb_lane)

    bundle_envelope = max(float(n_side * connect_pitch), float(max_offset))
    # The outermost member's port legs lose a lane offset at their corners.
    leg_runway = delta + n_side * route_spacing
    if same_direction or not needs_uturn:
        delta_eff = leg_runway
    else:
        # Turning the bundle round with room for the outermost member's bends and
        # every member's ports inside the turn.
        delta_eff = float(max_offset) + backbone_clearance_factor * delta + leg_runway - delta

    # Earlier routes must clear the whole bundle, not just its backbone.
    inflated_route_skeletons = _inflate_obstacle_bboxes(route_skeletons, bundle_envelope)

    s_pos, e_pos, s_tan, e_tan = _rows64([sp[median_idx], ep[median_idx], st[median_idx], et[median_idx]])

    def offset(bb_skel, bb_info):
        return _unless_through_one_another(*_offset_backbone(
            np.asarray(bb_skel), bb_info, sp, ep, st, et, B, median_idx, start_proj, median_s_offset, connect_pitch,
            scale_connect, delta, obstacles, dbu, float(bundle_envelope),
        ))

    if waypoints:
        from quillmoth.manhattan_router.waypoints import route_waypoints_v2

        points, pins = [], []
        for point, pin in waypoints:
            points.append(point)
            pins.append(pin)
        return offset(
            *route_waypoints_v2(
                s_pos,
                e_pos,
                s_tan,
                e_tan,
                points,
                delta_eff,
                obstacles,
                pins=pins,
                turn_bias=turn_bias,
                sliding_bias=sliding_bias,
                route_skeletons=inflated_route_skeletons,
                route_spacing=route_spacing,
                dbu=dbu,
            )
        )

    def backbone(runway, bend_delta=None):
        return rail_bridge_v2(
            s_pos,
            e_pos,
            s_tan,
            e_tan,
            runway,
            obstacles,
            turn_bias=turn_bias,
            sliding_bias=sliding_bias,
            route_skeletons=inflated_route_skeletons,
            route_spacing=route_spacing,
            min_segment_retry=False,
            bend_delta=bend_delta,
        )

    # Only the port legs of the members are shortened by their lanes everywhere; a
    # middle run keeps its length in a jog and loses lanes only in a turn round. So
    # the backbone is first routed with one bend's runway in its middle runs and the
    # bundle's width at its port legs, which keeps a jog a single jog and a turn round
    # between the ports; it stands when every member still lands on its ports with
    # the runs its bends need, clear of the others and of the obstacles. Otherwise
    # every run gets the whole runway, which keeps any turn round outside the ports.
    if delta_eff == delta:
        return offset(*backbone(delta_eff))
    result = offset(*backbone(leg_runway, delta))
    if _members_stand(result[0], delta, obstacles, dbu):
        return result
    # Otherwise the shortest bundle that stands of: the backbone with room in its
    # middle runs for the lanes beside it and the ports furthest from its own on
    # either side of it, or anywhere (what a run next to a port row needs in a turn
    # round), the bundle in two parts (below), and the whole runway everywhere; the
    # last one when none stands.
    whole = offset(*backbone(delta_eff))
    candidates = [whole]
    ahead = start_proj - median_s_offset
    for reach in sorted({max(0.0, float(ahead.max())), max(0.0, float(-ahead.min())), float(max_offset)}):
        middle = delta + 0.5 * (reach + n_side * route_spacing)
        if middle < delta_eff:
            candidates.append(offset(*backbone(leg_runway, middle)))
    candidates.append(_in_two_parts(sp, ep, st, et, delta, obstacles, turn_bias, sliding_bias, pitch_transition,
                                    route_width, backbone_clearance_factor, bundle_separation_factor,
                                    backbone_selection, route_spacing, route_skeletons, dbu))
    standing = [c for c in candidates if c is not None and _members_stand(c[0], delta, obstacles, dbu)]
    return min(standing, key=lambda c: _total_length(c[0])) if standing else whole


def _in_two_parts(sp, ep, st, et, delta, obstacles, turn_bias, sliding_bias, pitch_transition, route_width,
                  backbone_clearance_factor, bundle_separation_factor, backbone_selection, route_spacing,
                  route_skeletons, dbu):
    """The bundle as two bundles side by side, or None: members whose end ports lie on
    one side of their start ports across the bundle, and those whose end ports lie on
    the other. They cross the bundle opposite ways, which one backbone cannot carry
    between the port rows. The larger part is routed first, the other beside it."""
    rising = (ep - sp) @ _across(st) > 0
    if rising.all() or not rising.any():
        return None
    # A member named by index belongs to one part only.
    selection = "median" if isinstance(backbone_selection, int) else backbone_selection

    def part(rows, keep_out):
        return bundle_backbone_v2(
            sp[rows], ep[rows], st[rows], et[rows], delta, obstacles, turn_bias, sliding_bias, pitch_transition,
            route_width, backbone_clearance_factor, bundle_separation_factor, selection, route_spacing,
            keep_out, dbu,
        )

    near, far = np.flatnonzero(rising), np.flatnonzero(~rising)
    if len(far) > len(near):
        near, far = far, near
    first, first_info = part(near, route_skeletons)
    if any(sk is None for sk in first):
        return None
    keep_out = list(route_skeletons or []) + [b for sk in first for b in _skeleton_to_obstacles(sk, route_spacing)]
    second, second_info = part(far, keep_out)
    B = len(sp)
    skeletons, offsets = [None] * B, [None] * B
    for rows, members, part_info in ((near, first, first_info), (far, second, second_info)):
        for k, i in enumerate(rows):
            skeletons[int(i)] = members[k]
            offsets[int(i)] = part_info["offsets"][k]
    # The first part's backbone stands for the bundle's; the offsets are each member's
    # from its own part's backbone.
    info = {
        "backbone": first_info["backbone"],
        "offsets": offsets,
        "median_idx": int(near[first_info["median_idx"]]),
        "scale_connect": first_info["scale_connect"],
        "route_skeleton_envelope": first_info["route_skeleton_envelope"],
        "backbone_info": first_info["backbone_info"],
    }
    return skeletons, info


def _total_length(skeletons):
    return sum(_engine.polyline_manhattan_length(_points(sk)) for sk in skeletons)


def _members_stand(skeletons, delta, obstacles, dbu):
    """Whether offset members make a bundle on their own: each landed on its ports,
    no run shorter than its bends need, no two members meeting, none through a box."""
    if any(sk is None for sk in skeletons):
        return False
    faults = _engine.bundle_member_faults([_points(sk) for sk in skeletons], float(delta))
    if faults.short_runs or faults.contact_a >= 0:
        return False
    if len(obstacles):
        idx = _ObstacleIndex([Obstacle(*box) for box in obstacles], dbu)
        return not any(_hits_real_obstacle(sk, idx) for sk in skeletons)
    return True


def _unless_through_one_another(skeletons, info):
    """The members, or none of them when two cross that their ports keep in order: the
    backbone's runs are too short for the bundle's width, and its offsets pass members
    through one another. The info then says which two, under "unfit"."""
    empty = np.zeros((0, 2))
    starts, ends = zip(*info["offsets"]) if info["offsets"] else ((), ())
    hit = _engine.bundle_first_unforced_crossing(
        [empty if sk is None else _points(sk) for sk in skeletons], list(starts), list(ends)
    )
    if hit.first < 0:
        return skeletons, info
    info["unfit"] = (
        f"members {hit.first} and {hit.second} cross: the backbone's runs leave too little room "
        f"for the bundle's width of {len(skeletons)} members"
    )
    return [None] * len(skeletons), info


def _offset_backbone(
    backbone,
    backbone_info,
    sp,
    ep,
    st,
    et,
    B,
    median_idx,
    start_proj,
    median_s_offset,
    connect_pitch,
    scale_connect,
    delta,
    obstacles,
    dbu,
    bundle_envelope,
):
    """One skeleton per member beside the backbone, in lanes by start offset; None for
    a member that does not land on its ports (`_land_on_ports`)."""
    # Lanes, flips and offsets are decided on the backbone's true corners.
    bb = _engine.bundle_collapse(_points(backbone))
    K = len(bb)
    last_dx = bb[K - 1][0] - bb[K - 2][0]
    last_dy = bb[K - 1][1] - bb[K - 2][1]
    if abs(last_dx) > abs(last_dy):
        bb_end_perp = np.array([0.0, 1.0]) if last_dx > 0 else np.array([0.0, -1.0])
    else:
        bb_end_perp = np.array([-1.0, 0.0]) if last_dy > 0 else np.array([1.0, 0.0])

    end_proj = np.asarray(ep, dtype=float) @ bb_end_perp
    median_e_offset = end_proj[median_idx]
    starts = np.asarray(start_proj, dtype=float)[:B] - float(median_s_offset)
    route_d_starts = [float(v) for v in starts]
    route_d_ends = [float(v) for v in end_proj[:B] - float(median_e_offset)]

    lane_order = [int(i) for i in np.argsort(starts, kind="stable")]
    bb_lane = lane_order.index(median_idx)
    connect_offsets = [0.0] * B
    for lane, idx in enumerate(lane_order):
        connect_offsets[idx] = (lane - bb_lane) * connect_pitch

    def member(i, flipped=None):
        return _offset_skeleton(
            bb,
            route_d_starts[i],
            route_d_ends[i],
            scale_connect=scale_connect,
            connect_offset=connect_offsets[i],
            flipped_segs=flipped,
        )

    def reversed_segs(trial):
        # A trial that lost corners in its clean-up no longer lines up with the backbone.
        if len(trial) != K:
            return set()
        return set(_engine.bundle_reversed_segments(bb, _points(trial)))

    # A reversed interior leg is moved to the backbone's other side. The backbone
    # member decides first, since the others are judged against its skeleton.
    trials = [member(i) for i in range(B)]
    finals = list(trials)
    flips = reversed_segs(trials[median_idx])
    if flips:
        finals[median_idx] = member(median_idx, flips)
    reference = _points(finals[median_idx])
    for i in range(B):
        if i == median_idx:
            continue
        flips = reversed_segs(trials[i])
        if not flips:
            continue
        flipped = member(i, flips)
        # Flipping a leg that wraps round a backbone corner (a U-turn, say) throws it
        # across the backbone; keep the reversed leg when it stays clear.
        if (
            _engine.bundle_count_crossings(_points(flipped), reference) > 0
            and _engine.bundle_count_crossings(_points(trials[i]), reference) == 0
        ):
            continue
        finals[i] = flipped

    obs_idx = _ObstacleIndex([Obstacle(*box) for box in obstacles], dbu)
    sp_arr = None if sp is None else np.asarray(sp, dtype=float)
    ep_arr = np.asarray(ep, dtype=float)
    skeletons = []
    offsets = []
    for i in range(B):
        offsets.append((route_d_starts[i], route_d_ends[i]))
        route = _land_on_ports(finals[i], None if sp_arr is None else sp_arr[i], ep_arr[i])
        skeletons.append(None if route is None else _extend_short_segments(route, delta, obs_idx))

    info = {
        "backbone": backbone,
        "offsets": offsets,
        "median_idx": int(median_idx),
        "scale_connect": scale_connect,
        "route_skeleton_envelope": float(bundle_envelope),
        "backbone_info": backbone_info,
    }
    return skeletons, info


def _land_on_ports(route, s_port, e_port):
    """The member with its end points moved exactly onto its port centres along its end
    legs, or None when it cannot land.

    The lateral offset places a member beside its ports across the bundle only; ports
    staggered along their tangents (end ports on a diagonal, say) would leave the
    member short of, or past, its port. Sliding an end point along its own leg keeps
    the route Manhattan; the leg's far corner takes the port's coordinate across the
    leg too, so that rounding in the offsets leaves no sliver of a diagonal. A port off
    that leg's line, or a slide that would carry the end point to or past the leg's
    far corner (the leg would leave its port backwards), lands nowhere.
    """
    route = np.array(route, dtype=float)
    if len(route) < 2:
        return route
    for end, nxt, port in ((0, 1, s_port), (len(route) - 1, len(route) - 2, e_port)):
        if port is None:
            continue
        leg = route[nxt] - route[end]
        axis = 1 if abs(leg[0]) > abs(leg[1]) else 0  # the coordinate that stays fixed
        if abs(route[end, axis] - port[axis]) > _PORT_LANDING_TOL_UM:
            return None
        if len(route) == 2 and end == len(route) - 1 and abs(route[nxt, axis] - port[axis]) > _PORT_LANDING_TOL_UM:
            return None  # a straight member between ports off one line
        run = leg[1 - axis]
        if (route[nxt, 1 - axis] - port[1 - axis]) * run <= 0:
            return None
        route[end] = port
        if len(route) > 2 or end == 0:
            # A straight member keeps its start on its port: ports a rounding step off
            # one line leave it that step off the axis.
            route[nxt, axis] = port[axis]
    return route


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


def _skeleton_to_obstacles(skeleton, spacing, port_pitch=None):
    """Keep-out boxes of a routed skeleton: one (x_min, y_min, x_max, y_max) per segment."""
    pts = np.asarray(skeleton)
    half_port = spacing
    if port_pitch is not None and port_pitch > 1e-9 and 0.8 * port_pitch < spacing:
        # Narrower at the ports so that a box never covers a neighbour's port.
        half_port = 0.8 * port_pitch
    if len(pts) < 2:
        return []
    boxes = _engine.bundle_keepout_boxes(_points(pts), float(spacing), float(half_port))
    return [tuple(b) for b in boxes.tolist()]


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


def _inflate_obstacle_bboxes(obstacles, margin):
    """The boxes grown by `margin` on every side, as new 4-tuples."""
    if obstacles is None or len(obstacles) == 0:
        return []
    if margin <= 1e-9:
        return list(obstacles)
    grown = _engine.bundle_grow_boxes(_box_rows(obstacles, _unpack4), float(margin))
    return [tuple(b) for b in grown.tolist()]


def _min_gap(values):
    return float(np.min(np.diff(np.sort(values))))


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
    base_obstacles = list(obstacles)

    if B >= 2:
        # The port boxes are narrowed to the tighter of the two port rows, or an
        # early member's end box would cover the end ports of its neighbours.
        start_pitch = _min_gap(np.asarray(sp, dtype=float) @ _across(st))
        end_pitch = _min_gap(np.asarray(ep, dtype=float) @ _across(et))
        port_pitch = min(start_pitch, end_pitch)
    else:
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

    later = _LaterMembers(sp, st)
    for k, idx in enumerate(order):
        n_remaining = B - 1 - k
        delta_eff = delta + n_remaining * route_spacing if inflate_delta else delta
        # Without inflation the members are not a bundle's lanes (a mixed group, say):
        # the router hears nothing of the members still to come.
        later_left, later_right = later.beside(idx) if inflate_delta else (None, None)
        keep_out = route_obstacles + [box if facing[r] != facing[idx] else zone
                                      for (r, box), (_, zone) in zip(port_boxes, behind) if r != idx]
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
                turn_bias=turn_bias,
                sliding_bias=sliding_bias,
                route_spacing=route_spacing,
                route_pivots=route_polys,
                bend_delta=delta,
                dbu=dbu,
                later_left=later_left,
                later_right=later_right,
            )
        else:
            skel, info = rail_bridge_v2(
                *ports32[4 * idx : 4 * idx + 4],
                delta_eff,
                base_obstacles,
                turn_bias=turn_bias,
                sliding_bias=sliding_bias,
                real_obstacles=base_obstacles,
                route_skeletons=keep_out,
                route_spacing=route_spacing,
                route_pivots=route_polys,
                bend_delta=delta,
                dbu=dbu,
                later_left=later_left,
                later_right=later_right,
                relax_for_self_contact=True,  # as in _route_one_local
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
        boxes = _skeleton_to_obstacles(skel_np, route_spacing, port_pitch=port_pitch)
        route_obstacles.extend(boxes)
        room_idx.extend(boxes)
        if keep_idx is not None:
            keep_idx.extend(boxes)
        route_polys.append(np.asarray(skel_np, dtype=np.float64))

    return skeletons, {"order": order, "infos": infos}
