"""The whole bundle along one backbone: `bundle_backbone_v2` routes one route for a
chosen member and offsets it sideways into every member's lane, landing each on its
own ports; a bundle whose members cross it both ways may go as two side by side."""

import numpy as np

from quillmoth.manhattan_router.graph import Obstacle, _extend_short_segments, _judged, _ObstacleIndex, rail_bridge_v2

from quillmoth import _engine

from .geometry import (
    _across,
    _check_members,
    _hits_real_obstacle,
    _inflate_obstacle_bboxes,
    _lane_order,
    _points,
    _rows64,
    _skeleton_to_obstacles,
    _unit,
)

# How far off its end leg's line a port may lie and still be landed on exactly.
_PORT_LANDING_TOL_UM = _engine.PORT_LANDING_TOL_UM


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

    def placed(bb_skel, bb_info):
        return _unless_through_one_another(*_offset_backbone(
            np.asarray(bb_skel), bb_info, sp, ep, st, et, B, median_idx, start_proj, median_s_offset, connect_pitch,
            scale_connect, delta, obstacles, dbu, float(bundle_envelope),
        ))

    earlier_routes = _ObstacleIndex(inflated_route_skeletons, dbu)

    def offset(bb_skel, bb_info):
        whole_width = placed(bb_skel, bb_info)
        if bb_skel is None:
            return whole_width
        # The legs were given the whole bundle's width; where the backbone is inside
        # a turn round, the lanes outside it need none of that.
        pulled = _pulled_in(bb_skel, B - 1 - bb_lane, bb_lane, delta, max(connect_pitch, route_spacing))
        if pulled is None or _hits_real_obstacle(pulled, earlier_routes):
            return whole_width
        tight = placed(pulled, bb_info)
        if _members_stand(tight[0], delta, obstacles, dbu) and (
                not _members_stand(whole_width[0], delta, obstacles, dbu)
                or _total_length(tight[0]) < _total_length(whole_width[0])):
            return tight
        return whole_width

    if waypoints:
        from quillmoth.manhattan_router.waypoints import route_waypoints_v2

        points, pins = [], []
        for point, pin in waypoints:
            points.append(point)
            pins.append(pin)
        # Through waypoints the backbone's runs stay where they are.
        return placed(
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


def _pulled_in(backbone, n_left, n_right, delta, pitch, tol=1e-6):
    """The backbone with the run after its first bend, and the one before its last,
    moved towards their ports where the run beyond turns back (a turn round, which the
    move shortens): each leg keeps one bend's runway plus a pitch for every member
    inside its bend (`n_left` members lie left of the backbone, `n_right` right), and
    every run it shortens two runways. None when neither moves."""
    pts = np.array(backbone, dtype=np.float64)
    n = len(pts) - 1
    if n < 3:
        return None

    def runs():
        d = np.diff(pts, axis=0)
        lengths = np.abs(d).sum(axis=1)
        return lengths, d / np.maximum(lengths, tol)[:, None]

    def inside(a, b):
        return n_left if a[0] * b[1] - a[1] * b[0] > 0 else n_right

    moved = False
    lengths, u = runs()
    if u[2] @ u[0] < -0.5:
        slack = lengths[0] - delta - inside(u[0], u[1]) * pitch
        # A single run between the legs serves both: it moves by the lesser slack.
        slack = min(slack, lengths[2] - ((delta + inside(u[1], u[2]) * pitch) if n == 3 else 2.0 * delta))
        if slack > tol:
            pts[1:3] -= slack * u[0]
            moved = True
    lengths, u = runs()
    if n > 3 and u[n - 3] @ u[n - 1] < -0.5:
        slack = min(lengths[n - 1] - delta - inside(u[n - 2], u[n - 1]) * pitch, lengths[n - 3] - 2.0 * delta)
        if slack > tol:
            pts[n - 2 : n] += slack * u[n - 1]
            moved = True
    return pts if moved else None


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
