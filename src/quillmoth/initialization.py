"""Manhattan route initialization: strategies per port group, bundle scoring and
fallbacks, and the pivot arrays that the finetune starts from."""

from __future__ import annotations

from dataclasses import dataclass, replace

import jax.numpy as jnp
import numpy as np
from jax import Array

from quillmoth.manhattan_router import (
    Obstacle,
    _segment_blocked,
    _skeleton_to_obstacles,
    bundle_backbone_v2,
    bundle_rail_bridge_v2,
    count_self_crossings,  # noqa: F401
    rail_bridge_v2,
)
from quillmoth.manhattan_router.graph import _overlap_passthrough_pairs  # noqa: F401
from quillmoth.manhattan_router.waypoints import _HALF_DBU_UM

_FALLBACK_DROP_ROUNDS = 6
from quillmoth.bends import INIT_EULER_CLEARANCE_90 as _EULER_FACTOR  # noqa: E402

_CROSSING_ARM_RATIO = 0.5
# A port leg runs along its tangent when the angle between them is below 45 degrees:
# the legs are axis-parallel, and a tangent passing the axis test is within 26 degrees
# of one axis. The engine's verdict holds the value.
from quillmoth._engine import ALONG_TANGENT_COS as _ALONG_TANGENT_COS  # noqa: E402

# The router's box test only blocks segments that reach into a box's (shrunk)
# interior, so a segment whose bounds miss a box by more than this is not handed
# to it at all.
_HIT_PRUNE_MARGIN_UM = 0.0


def _engine():
    from quillmoth import _engine as engine

    return engine


def _jax_float(a):
    """`a` as numpy in the float type JAX computes it in (float32 unless x64 is on).

    The axis and bundle tests are small float32 computations; numpy gives the same
    bits as JAX for them without compiling a program for every new batch size.
    """
    import numpy as np
    from jax import dtypes

    a = np.asarray(a)
    if not np.issubdtype(a.dtype, np.floating):
        a = a.astype(float)
    return a.astype(dtypes.canonicalize_dtype(a.dtype))


def _on_axis(t):
    t = _jax_float(t)
    return bool(abs(t[0]) > t.dtype.type(0.9)) or bool(abs(t[1]) > t.dtype.type(0.9))


def _points64(poly):
    import numpy as np

    p = np.ascontiguousarray(np.asarray(poly, dtype=float).reshape(-1, 2))
    return p


def _pack_routes(routes):
    """One contiguous (N, 2) array of every route and the R + 1 row offsets."""
    import numpy as np

    arrays = [_points64(r) for r in routes]
    offsets = np.zeros(len(arrays) + 1, dtype=np.int64)
    if arrays:
        offsets[1:] = np.cumsum([len(a) for a in arrays])
        pts = np.ascontiguousarray(np.concatenate(arrays, axis=0)) if offsets[-1] else np.zeros((0, 2))
    else:
        pts = np.zeros((0, 2))
    return pts, offsets


def _judge(routes, port_centers=None, port_tangents=None, boxes=None, **limits):
    """The engine's verdict over `routes` (None for a route that was not made);
    `limits` are judge_routes' keywords (spacing, runway, crossing_arm, box_tol,
    axis_tol)."""
    import numpy as np

    def ports(a):
        return None if a is None else np.ascontiguousarray(np.asarray(a, dtype=float).reshape(-1, 2, 2))

    box_rows = None if boxes is None else np.ascontiguousarray(np.asarray(boxes, dtype=float).reshape(-1, 4))
    return _engine().judge_routes(
        [None if r is None else _points64(r) for r in routes], ports(port_centers), ports(port_tangents), box_rows,
        **limits,
    )


def _box_tol(dbu):
    from quillmoth.manhattan_router.graph import _tol

    return _tol(dbu)


# ---------------------------------------------------------------------------
# Route pairs and pivots


def _pair(port_centers, port_tangents, i):
    # float64, so that a route made from them ends exactly on the caller's port centres.
    s_pos, e_pos = _points64(port_centers[i])
    s_tan, e_tan = _points64(port_tangents[i])
    return s_pos, e_pos, s_tan, e_tan


def initialize_z(port_centers, port_tangents, n_internal, initial_offset, port_extension_pivots=0):
    if n_internal is None:
        n_internal = 5
    batch_size = port_centers.shape[0]
    start_pos = jnp.asarray(port_centers[:, 0, :])
    end_pos = jnp.asarray(port_centers[:, 1, :])
    start_tan = jnp.asarray(port_tangents[:, 0, :])
    end_tan = jnp.asarray(port_tangents[:, 1, :])
    p_first = start_pos + initial_offset * start_tan
    p_last = end_pos + initial_offset * end_tan

    # The branch follows the whole count: a fraction below one means no extension.
    n_ext = int(port_extension_pivots)
    if n_ext <= 0:
        t = jnp.linspace(0.0, 1.0, n_internal)[None, :, None]
        return p_first[:, None, :] * (1.0 - t) + p_last[:, None, :] * t

    k = jnp.arange(1, n_ext + 1, dtype=p_first.dtype)[None, :, None]
    ext_offsets = initial_offset * k
    start_ext = p_first[:, None, :] + ext_offsets * start_tan[:, None, :]
    end_ext = p_last[:, None, :] + ext_offsets * end_tan[:, None, :]
    n_middle = int(n_internal - 2 - 2 * n_ext)
    if n_middle > 0:
        interp_start = start_ext[:, -1, :][:, None, :]
        interp_end = end_ext[:, -1, :][:, None, :]
        t = jnp.linspace(0.0, 1.0, n_middle + 2)[1:-1][None, :, None]
        middle = interp_start * (1.0 - t) + interp_end * t
    else:
        middle = jnp.zeros((batch_size, 0, 2), dtype=p_first.dtype)
    return jnp.concatenate(
        [p_first[:, None, :], start_ext, middle, end_ext[:, ::-1, :], p_last[:, None, :]], axis=1
    )


def _distribute_internal_pivots(skeleton, n_internal):
    import numpy as np

    sk = jnp.asarray(skeleton)
    if not jnp.issubdtype(sk.dtype, jnp.floating):
        sk = sk.astype(jnp.result_type(float))
    sk = np.asarray(sk)
    dtype = sk.dtype
    n_segments = len(sk) - 1
    seg_vecs = sk[1:] - sk[:-1]
    seg_lens = np.sqrt(np.sum(seg_vecs * seg_vecs, axis=-1))
    total_len = seg_lens.sum()

    def straight():
        t = (np.arange(1, n_internal + 1, dtype=dtype) / dtype.type(n_internal + 1))[:, None]
        return jnp.asarray(sk[0] * (1 - t) + sk[-1] * t)

    if n_segments < 1 or total_len < 1e-10:
        return straight()

    n_corners = n_segments - 1
    actual_n = int(max(n_internal, n_corners))
    alloc = np.ones(n_segments, dtype=np.int32)
    alloc[-1] = 0
    extra = actual_n - n_corners
    if extra > 0:
        quota = extra * seg_lens / total_len
        floor = np.floor(quota).astype(np.int32)
        remainder = int(extra - int(floor.sum()))
        frac = quota - floor.astype(quota.dtype)
        order = np.argsort(frac, kind="stable")[::-1]
        bonus = np.zeros(n_segments, dtype=np.int32)
        bonus[order[:remainder]] = 1
        alloc = alloc + floor + bonus

    pieces = []
    for i in range(n_segments):
        n_i = int(alloc[i])
        if n_i <= 0:
            continue
        if i < n_segments - 1:
            pieces.append(np.linspace(sk[i], sk[i + 1], n_i + 1, dtype=dtype)[1:])
        else:
            pieces.append(np.linspace(sk[i], sk[i + 1], n_i + 2, dtype=dtype)[1:-1])
    if not pieces:
        return straight()
    return jnp.asarray(np.concatenate(pieces, axis=0))


# ---------------------------------------------------------------------------
# Single-route skeletons


def _get_manhattan_skeleton(
    s_pos,
    e_pos,
    s_tan,
    e_tan,
    radius,
    obstacles=None,
    turn_bias="center",
    sliding_bias=0.5,
    route_skeletons=None,
    route_spacing=3.0,
    dbu=None,
):
    import warnings

    if not (_on_axis(s_tan) and _on_axis(e_tan)):
        return None
    sk, info = rail_bridge_v2(
        s_pos,
        e_pos,
        s_tan,
        e_tan,
        delta=radius,
        obstacles=obstacles if obstacles else [],
        turn_bias=turn_bias,
        sliding_bias=sliding_bias,
        route_skeletons=route_skeletons,
        route_spacing=route_spacing,
        dbu=dbu,
        relax_for_self_contact=True,
    )
    if info.get("relaxed"):
        warnings.warn(
            "manhattan init: every route meeting all constraints crossed or overlapped itself, so the "
            f"{info['relaxed']} were relaxed; the route may have short segments or run through "
            "obstacles, which the finetune can often repair.",
            UserWarning,
            stacklevel=3,
        )
    return sk


def _is_bundle(port_tangents):
    import numpy as np
    from jax import dtypes

    a = np.asarray(port_tangents)
    ft = dtypes.canonicalize_dtype(a.dtype if np.issubdtype(a.dtype, np.floating) else np.float64)
    st = a[:, 0, :]
    et = a[:, 1, :]
    # Products in the input's precision, then the sum in JAX's float, as jnp.sum of them.
    ds = (st * st[0][None, :]).astype(ft).sum(axis=-1)
    de = (et * et[0][None, :]).astype(ft).sum(axis=-1)
    one, tol = ft.type(1.0), ft.type(0.1)
    starts_agree = bool(np.all(np.abs(ds - one) < tol))
    ends_agree = bool(np.all(np.abs(de - one) < tol))
    start_axis = _on_axis(st[0])
    end_axis = _on_axis(et[0])
    return starts_agree and ends_agree and start_axis and end_axis


def _validate_skeletons(skeletons, start_tangents, end_tangents, obstacles=None, skip_crossing_check=False, dbu=None):
    import numpy as np

    obs = [o if isinstance(o, Obstacle) else Obstacle(*o) for o in obstacles] if obstacles else []
    arrays = []
    for i in range(len(skeletons)):
        if skeletons[i] is None:
            # A route that was not made leaves the set incomplete.
            return False
        sk = np.asarray(skeletons[i])
        if len(sk) < 2 or not np.isfinite(sk).all():
            return False
        if np.dot(sk[1] - sk[0], np.asarray(start_tangents[i])) < 0:
            return False
        if np.dot(sk[-1] - sk[-2], -np.asarray(end_tangents[i])) < 0:
            return False
        if obs:
            for k in range(len(sk) - 1):
                if _segment_blocked(
                    float(sk[k, 0]), float(sk[k, 1]), float(sk[k + 1, 0]), float(sk[k + 1, 1]), obs, dbu
                ):
                    return False
        arrays.append(sk)
    if skip_crossing_check:
        return True
    pts, offsets = _pack_routes(arrays)
    return _engine().first_route_contact(pts, offsets) == (-1, -1)


# ---------------------------------------------------------------------------
# Port patches


def _dircode(tx, ty):
    if abs(ty) > abs(tx):
        return 1 if ty > 0 else 3
    return 0 if tx > 0 else 2


def _snap_line(v, tol=0.5):
    # round() ties to even, which fixes which cell a line on a cell border joins.
    return round(v / tol) * tol


def _port_rows(ports):
    """(dircode, px, py) ports grouped by their row key, rows in order of first port."""
    rows = {}
    for code, px, py in ports:
        along = px if code in (0, 2) else py
        rows.setdefault((code, _snap_line(along)), []).append((px, py))
    return rows


def _compute_port_backside_walls(port_centers, port_tangents, delta):
    walls = []
    batch_size = port_centers.shape[0]
    for side in (0, 1):
        ports = []
        for i in range(batch_size):
            px, py = float(port_centers[i, side, 0]), float(port_centers[i, side, 1])
            tx, ty = float(port_tangents[i, side, 0]), float(port_tangents[i, side, 1])
            ports.append((_dircode(tx, ty), px, py))
        for (code, _), pts in _port_rows(ports).items():
            if len(pts) < 2:
                continue
            xs = [p[0] for p in pts]
            ys = [p[1] for p in pts]
            if code == 0:
                x = min(xs)
                walls.append((x - delta, min(ys) - delta, x, max(ys) + delta))
            elif code == 2:
                x = max(xs)
                walls.append((x, min(ys) - delta, x + delta, max(ys) + delta))
            elif code == 1:
                y = min(ys)
                walls.append((min(xs) - delta, y - delta, max(xs) + delta, y))
            else:
                y = max(ys)
                walls.append((min(xs) - delta, y, max(xs) + delta, y + delta))
    return walls


def _compute_port_patches(port_centers, port_tangents, depth, port_patch_width=None):
    if port_patch_width is None:
        port_patch_width = float("inf")
    batch_size = port_centers.shape[0]
    port_info = []
    for side in (0, 1):
        for i in range(batch_size):
            px, py = float(port_centers[i, side, 0]), float(port_centers[i, side, 1])
            tx, ty = float(port_tangents[i, side, 0]), float(port_tangents[i, side, 1])
            code = _dircode(tx, ty)
            along, perp = (px, py) if code in (0, 2) else (py, px)
            port_info.append((code, _snap_line(along), perp, along))
    groups = {}
    for code, key, perp, along in port_info:
        groups.setdefault((code, key), []).append((perp, along))

    rects = []
    for (code, _), members in groups.items():
        members = sorted(members)
        subgroups = [[members[0]]]
        for pair in members[1:]:
            if pair[0] - subgroups[-1][-1][0] <= port_patch_width:
                subgroups[-1].append(pair)
            else:
                subgroups.append([pair])
        for run in subgroups:
            perps = [p for p, _ in run]
            alongs = [a for _, a in run]
            if len(run) == 1:
                w = float(2 * depth if 2 * depth < port_patch_width else port_patch_width)
                pmin, pmax = perps[0] - w * 0.5, perps[0] + w * 0.5
            else:
                pmin, pmax = min(perps) - depth, max(perps) + depth
            av = min(alongs) if code in (0, 1) else max(alongs)
            if code == 0:
                rects.append((av - depth, pmin, av, pmax))
            elif code == 2:
                rects.append((av, pmin, av + depth, pmax))
            elif code == 1:
                rects.append((pmin, av - depth, pmax, av))
            else:
                rects.append((pmin, av, pmax, av + depth))
    return rects


def _z_skeleton(s_pos, e_pos, s_tan, e_tan, delta):
    s = jnp.asarray(s_pos)
    e = jnp.asarray(e_pos)
    st = jnp.asarray(s_tan)
    et = jnp.asarray(e_tan)
    p1 = s + delta * st
    p2 = e + delta * et
    return jnp.stack([s, p1, p2, e])


@dataclass(frozen=True)
class _RoutingParams:
    initial_offset: float
    obstacles: list
    turn_bias: str
    sliding_bias: float
    route_skeletons: object
    route_spacing: float
    route_width: float
    fallback_to_iterative: bool
    iterative_bundle_routing: bool
    fallback_to_individual: bool
    negotiated_bundle_routing: bool = False
    backbone_bundle_routing: bool = False
    dbu: "float | None" = None
    bend_runway_factor: float = _EULER_FACTOR


def _count_self_contacts(sk):
    (v,) = _judge([sk]).routes
    return v.self_crossings + v.self_overlaps


def _warn_on_self_crossing(skeletons):
    import warnings

    bad = [i for i, sk in enumerate(skeletons) if sk is not None and _count_self_contacts(sk) != 0]
    if bad:
        warnings.warn(
            f"manhattan init: route(s) {bad} cross or overlap themselves \u2014 no route free of that was "
            "found, even after relaxing constraints. The route is returned so it can be inspected; "
            "consider more room around the ports, a smaller radius, or waypoints.",
            UserWarning,
            stacklevel=3,
        )


# ---------------------------------------------------------------------------
# Strategies


def _route_single(port_centers, port_tangents, params):
    result = [None]
    # The caller's coordinates in float64: the route ends exactly on its port centres.
    s_pos, e_pos = _points64(port_centers[0])
    s_tan, e_tan = _points64(port_tangents[0])
    result[0] = _get_manhattan_skeleton(
        s_pos,
        e_pos,
        s_tan,
        e_tan,
        params.initial_offset,
        obstacles=params.obstacles if params.obstacles else None,
        turn_bias=params.turn_bias,
        sliding_bias=params.sliding_bias,
        route_skeletons=params.route_skeletons,
        route_spacing=params.route_spacing,
        dbu=params.dbu,
    )
    _warn_on_self_crossing(result)
    return result


def _route_waypoints(port_centers, port_tangents, params, waypoints, waypoint_shared=None):
    import numpy as np

    from quillmoth.manhattan_router import _skeleton_to_obstacles, bundle_backbone_v2, route_waypoints_v2

    batch_size = port_centers.shape[0]
    skeletons = [None] * batch_size
    sp = np.asarray(port_centers[:, 0, :])
    st = np.asarray(port_tangents[:, 0, :])

    def entry(i):
        return waypoints[i] if waypoints is not None and i < len(waypoints) else None

    def left_normal():
        avg_tan = np.mean(st, axis=0)
        avg_tan = avg_tan / (np.linalg.norm(avg_tan) + 1e-12)
        return np.array([-avg_tan[1], avg_tan[0]])

    if batch_size > 1:
        perp = left_normal()
        keys = []
        for i in range(batch_size):
            e = entry(i)
            ref = np.asarray(e[0][0], dtype=float) if e else sp[i]
            keys.append((0 if e else 1, float(np.dot(ref, perp))))
        order = sorted(range(batch_size), key=lambda i: keys[i])
    else:
        order = [0]

    port_pitch = params.route_spacing
    if batch_size > 1:
        proj = np.sort(sp @ left_normal())
        gap = float(np.min(np.diff(proj)))
        if gap != 0:
            port_pitch = gap

    route_obstacles = list(params.route_skeletons) if params.route_skeletons else []
    handled = set()
    # Per route: waypoints given up, and waypoints kept that the route does not pass.
    missed = {}

    for idxs, shared_hints in waypoint_shared or []:
        if len(idxs) < 2:
            continue
        sel = jnp.array(idxs)
        g_centers = port_centers[sel]
        g_tangents = port_tangents[sel]
        if not (_is_bundle(g_tangents) and _backbone_offsettable(g_centers, g_tangents)):
            continue
        try:
            skels, _info = bundle_backbone_v2(
                g_centers[:, 0, :],
                g_centers[:, 1, :],
                g_tangents[:, 0, :],
                g_tangents[:, 1, :],
                params.initial_offset,
                params.obstacles or [],
                turn_bias=params.turn_bias,
                sliding_bias=params.sliding_bias,
                route_spacing=params.route_spacing,
                route_width=params.route_width,
                route_skeletons=route_obstacles or None,
                dbu=params.dbu,
                waypoints=shared_hints,
            )
        except ValueError:
            continue
        if not _validate_skeletons(skels, g_tangents[:, 0, :], g_tangents[:, 1, :], dbu=params.dbu):
            continue
        for local, gi in enumerate(idxs):
            skeletons[gi] = skels[local]
            handled.add(gi)
            route_obstacles.extend(
                _skeleton_to_obstacles(np.asarray(skels[local], dtype=float), params.route_spacing, port_pitch=port_pitch)
            )

    for i in order:
        if i in handled:
            continue
        e = entry(i) or []
        hints = [np.asarray(point, dtype=float) for point, _pin in e]
        pins = [pin for _point, pin in e]
        s_pos, e_pos, s_tan, e_tan = _pair(port_centers, port_tangents, i)
        if not hints:
            sk = _get_manhattan_skeleton(
                s_pos,
                e_pos,
                s_tan,
                e_tan,
                params.initial_offset,
                obstacles=params.obstacles or None,
                turn_bias=params.turn_bias,
                sliding_bias=params.sliding_bias,
                route_skeletons=route_obstacles or None,
                route_spacing=params.route_spacing,
                dbu=params.dbu,
            )
        else:
            sk, info = route_waypoints_v2(
                s_pos,
                e_pos,
                s_tan,
                e_tan,
                hints,
                params.initial_offset,
                params.obstacles or [],
                pins=pins,
                turn_bias=params.turn_bias,
                sliding_bias=params.sliding_bias,
                real_obstacles=params.obstacles or [],
                route_skeletons=route_obstacles or None,
                route_spacing=params.route_spacing,
                dbu=params.dbu,
            )
            dropped = sorted(int(k) for k in info.get("dropped") or [])
            unvisited = [k for k, ok in enumerate(info.get("hint_ok") or []) if not ok and k not in dropped]
            if dropped or unvisited:
                missed[i] = (dropped, unvisited)
        skeletons[i] = sk
        if sk is not None and batch_size > 1:
            route_obstacles.extend(
                _skeleton_to_obstacles(np.asarray(sk, dtype=float), params.route_spacing, port_pitch=port_pitch)
            )

    if batch_size > 1 and any(sk is not None for sk in skeletons):
        import warnings as _warnings

        score = _score_bundle(
            skeletons,
            port_centers,
            terminal_min=params.initial_offset,
            obstacles=params.obstacles,
            dbu=params.dbu,
            runway_factor=params.bend_runway_factor,
        )
        if score.crossings or score.overlaps:
            routes = sorted({r for pair in score.crossing_pairs + score.overlap_pairs for r in pair})
            _warnings.warn(
                "routing through the supplied waypoints left the bundle with "
                f"{score.crossings} crossing(s) and {score.overlaps} overlap(s) between routes {routes}. "
                "The waypoints are still honored. To separate the routes, raise route_spacing, or give "
                "each route its own waypoints instead of one set shared by the bundle.",
                UserWarning,
                stacklevel=3,
            )
    _warn_about_waypoint_routes(skeletons, port_centers, port_tangents, waypoints, missed, stacklevel=3)
    return skeletons


def _warn_about_waypoint_routes(skeletons, port_centers, port_tangents, waypoints, missed, stacklevel):
    """One warning naming every waypoint route that gave up or missed a waypoint, runs
    back over itself or leaves a port the wrong way."""
    import warnings

    pc = np.asarray(port_centers, dtype=float)
    snapped = [None if sk is None else _snapped(sk, pc, i) for i, sk in enumerate(skeletons)]
    verdict = _judge(snapped, port_tangents=np.asarray(port_tangents, dtype=float))
    notes = []
    for v in verdict.routes:
        i = v.route
        if not (waypoints is not None and i < len(waypoints) and waypoints[i]):
            continue
        said = []
        dropped, unvisited = missed.get(i, ([], []))
        if dropped:
            said.append(f"gave up waypoint(s) {_fmt_list(dropped)}, which no route around the obstacles could pass")
        if unvisited:
            said.append(f"does not pass waypoint(s) {_fmt_list(unvisited)}")
        if v.self_crossings or v.self_overlaps:
            said.append("crosses or runs back over itself")
        if v.wrong_way:
            said.append("leaves or reaches a port against its direction")
        if said:
            notes.append(f"route {i} " + " and ".join(said))
    if notes:
        warnings.warn(
            f"manhattan init: routing through the supplied waypoints: {'; '.join(notes)}. The routes are returned "
            "so they can be inspected; move the waypoints clear of the obstacles and of the ports' backs, or drop "
            "the ones a route cannot meet.",
            UserWarning,
            stacklevel=stacklevel + 1,
        )


def _route_negotiated(port_centers, port_tangents, params):
    import numpy as np

    from quillmoth.manhattan_router import negotiate_routes

    combined = list(params.obstacles) if params.obstacles else []
    if params.route_skeletons:
        combined.extend(params.route_skeletons)
    obstacles = combined if combined else None
    result = negotiate_routes(
        np.asarray(port_centers, dtype=float),
        np.asarray(port_tangents, dtype=float),
        params.initial_offset,
        obstacles=obstacles,
        dbu=params.dbu,
    )
    for i, sk in enumerate(result):
        if sk is None:
            s_pos, e_pos, s_tan, e_tan = _pair(port_centers, port_tangents, i)
            result[i] = _get_manhattan_skeleton(
                s_pos,
                e_pos,
                s_tan,
                e_tan,
                params.initial_offset,
                obstacles=obstacles,
                dbu=params.dbu,
                turn_bias=params.turn_bias,
                sliding_bias=params.sliding_bias,
            )
    return result


def _trivial_pairs(port_centers, port_tangents, obstacles, route_skeletons, route_spacing, dbu=None):
    import numpy as np

    from quillmoth.manhattan_router.graph import Obstacle, _ObstacleIndex

    boxes = []
    for o in list(obstacles or []) + list(route_skeletons or []):
        boxes.append(o if isinstance(o, Obstacle) else Obstacle(o[0], o[1], o[2], o[3]))
    idx = _ObstacleIndex(boxes, dbu)
    pc = np.asarray(port_centers, dtype=float)
    pt = np.asarray(port_tangents, dtype=float)
    eps = 1e-6
    flags = []
    for i in range(pc.shape[0]):
        sx, sy = float(pc[i, 0, 0]), float(pc[i, 0, 1])
        ex, ey = float(pc[i, 1, 0]), float(pc[i, 1, 1])
        stx, sty = float(pt[i, 0, 0]), float(pt[i, 0, 1])
        etx, ety = float(pt[i, 1, 0]), float(pt[i, 1, 1])
        dx, dy = ex - sx, ey - sy
        ok = not (abs(dx) > eps and abs(dy) > eps)
        ok = ok and not (abs(dx) < eps and abs(dy) < eps)
        ok = ok and stx * dx + sty * dy > eps
        ok = ok and etx * -dx + ety * -dy > eps
        if ok and abs(dx) > eps and (abs(sty) > 0.5 or abs(ety) > 0.5):
            ok = False
        if ok and abs(dy) > eps and (abs(stx) > 0.5 or abs(etx) > 0.5):
            ok = False
        if ok:
            ok = not idx.blocked(sx, sy, ex, ey)
        flags.append(bool(ok))
    return flags


def _median_member(port_centers, port_tangents, trivial):
    """The backbone selection for "median": the member that bundle routing's "median"
    resolves to, or, when that member's route is trivial, the nearest member across
    the bundle whose route is not (the next lane up first), as an index."""
    from quillmoth.manhattan_router.bundle import _lane_order

    lanes = [int(i) for i in _lane_order(_points64(port_centers[:, 0, :]), _points64(port_tangents[:, 0, :]))]
    mid = len(lanes) // 2
    if not trivial[lanes[mid]]:
        return "median"
    for offset in range(1, len(lanes)):
        for lane in (mid + offset, mid - offset):
            if 0 <= lane < len(lanes) and not trivial[lanes[lane]]:
                return lanes[lane]
    return "median"


def _route_bundle(port_centers, port_tangents, params, report=None):
    """The bundle routed by its backbone or member by member; `report`, a dict when
    given, receives under "strategy" which of the two made the routes."""
    import numpy as np

    if report is None:
        report = {}

    initial_offset = params.initial_offset
    obstacles = params.obstacles
    turn_bias = params.turn_bias
    sliding_bias = params.sliding_bias
    route_skeletons = params.route_skeletons
    route_spacing = params.route_spacing
    route_width = params.route_width
    fallback_to_iterative = params.fallback_to_iterative
    iterative_bundle_routing = params.iterative_bundle_routing
    dbu = params.dbu

    batch_size = port_centers.shape[0]
    skeletons = [None] * batch_size
    # Mean tangents in JAX's float, not normalised.
    avg_s = _jax_float(port_tangents[:, 0, :]).mean(axis=0)
    avg_e = _jax_float(port_tangents[:, 1, :]).mean(axis=0)
    same_direction = float(avg_s[0] * avg_e[0] + avg_s[1] * avg_e[1]) > 0.5

    trivial = _trivial_pairs(port_centers, port_tangents, obstacles, route_skeletons, route_spacing, params.dbu)
    # The routers and the returned routes work on the caller's coordinates in float64:
    # every route ends exactly on its port centres.
    pc = np.asarray(port_centers, dtype=np.float64)
    n_trivial = sum(trivial)
    if n_trivial == batch_size:
        report["strategy"] = "straight"
        for i in range(batch_size):
            skeletons[i] = pc[i].copy()
        return skeletons

    sp_all = pc[:, 0, :]
    ep_all = pc[:, 1, :]
    st_all = np.asarray(port_tangents[:, 0, :], dtype=np.float64)
    et_all = np.asarray(port_tangents[:, 1, :], dtype=np.float64)

    bb_sel = "last" if same_direction else _median_member(pc, port_tangents, trivial)

    if not iterative_bundle_routing:
        bb_skels, _info = bundle_backbone_v2(
            sp_all,
            ep_all,
            st_all,
            et_all,
            delta=initial_offset,
            obstacles=obstacles,
            route_width=route_width,
            backbone_selection=bb_sel,
            turn_bias=turn_bias,
            sliding_bias=sliding_bias,
            route_skeletons=route_skeletons,
            route_spacing=route_spacing,
            dbu=dbu,
        )
        use_backbone = bb_skels is not None and all(sk is not None for sk in bb_skels)
        if use_backbone and fallback_to_iterative and not _validate_skeletons(
            bb_skels, st_all, et_all, obstacles=obstacles, skip_crossing_check=same_direction, dbu=dbu
        ):
            use_backbone = False
        if use_backbone:
            report["strategy"] = "backbone"
            for i in range(batch_size):
                skeletons[i] = _points64(bb_skels[i])
            return skeletons

    report["strategy"] = "member-by-member"
    iter_skels, _info = bundle_rail_bridge_v2(
        sp_all,
        ep_all,
        st_all,
        et_all,
        delta=initial_offset,
        obstacles=obstacles,
        turn_bias=turn_bias,
        sliding_bias=sliding_bias,
        route_skeletons=route_skeletons,
        route_spacing=route_spacing,
        route_width=route_width,
        dbu=dbu,
    )
    for i in range(batch_size):
        skeletons[i] = _points64(iter_skels[i])
    return skeletons


def _route_mixed(port_centers, port_tangents, params):
    batch_size = port_centers.shape[0]
    result = [None] * batch_size
    skels, info = bundle_rail_bridge_v2(
        _points64(port_centers[:, 0, :]),
        _points64(port_centers[:, 1, :]),
        _points64(port_tangents[:, 0, :]),
        _points64(port_tangents[:, 1, :]),
        delta=params.initial_offset,
        obstacles=params.obstacles,
        turn_bias=params.turn_bias,
        sliding_bias=params.sliding_bias,
        route_skeletons=params.route_skeletons,
        route_spacing=params.route_spacing,
        route_width=params.route_width,
        dbu=params.dbu,
        inflate_delta=False,
    )
    for i in range(batch_size):
        sk = _points64(skels[i])
        if len(sk) > 2:
            result[i] = sk
        elif params.fallback_to_individual:
            s_pos, e_pos = _points64(port_centers[i])
            s_tan, e_tan = _points64(port_tangents[i])
            result[i] = _get_manhattan_skeleton(
                s_pos,
                e_pos,
                s_tan,
                e_tan,
                params.initial_offset,
                obstacles=params.obstacles if params.obstacles else None,
                turn_bias=params.turn_bias,
                sliding_bias=params.sliding_bias,
                route_skeletons=params.route_skeletons,
                route_spacing=params.route_spacing,
                dbu=params.dbu,
            )
        else:
            result[i] = _z_skeleton(
                port_centers[i, 0], port_centers[i, 1], port_tangents[i, 0], port_tangents[i, 1], params.initial_offset
            )
    _warn_on_self_crossing(result)
    infos = info.get("infos") or [] if isinstance(info, dict) else []
    relaxed = [(i, inf["relaxed"]) for i, inf in enumerate(infos) if isinstance(inf, dict) and inf.get("relaxed")]
    _warn_if_faulty(
        "manhattan init: member-by-member routing of a group whose ports do not all face one way",
        result,
        port_centers,
        port_tangents,
        params,
        params.obstacles or [],
        relaxed=relaxed,
    )
    return result


# ---------------------------------------------------------------------------
# Crossings and overlaps between routes


def _crossing_points(a, b, eps=1e-06):
    import numpy as np

    pts, seg_a, seg_b = _engine().crossing_points(_points64(a), _points64(b), float(eps))
    return [(np.array(pts[k]), int(seg_a[k]), int(seg_b[k])) for k in range(len(seg_a))]


def _crossing_clearance(poly, seg_idx, point, bend_consumption):
    import numpy as np

    point = np.asarray(point, dtype=float)
    return float(
        _engine().crossing_clearance(
            _points64(poly), int(seg_idx), float(point[0]), float(point[1]), float(bend_consumption)
        )
    )


def _count_crossings(a, b, eps: float = 1e-06) -> int:
    return len(_crossing_points(a, b, eps=eps))


def _routes_cross(a, b) -> bool:
    return _count_crossings(a, b) > 0


# ---------------------------------------------------------------------------
# Obstacle hits and blame


def _obstacle_box(o) -> tuple[float, float, float, float]:
    try:
        o.x_min
    except AttributeError:
        return (float(o[0]), float(o[1]), float(o[2]), float(o[3]))
    return (float(o.x_min), float(o.y_min), float(o.x_max), float(o.y_max))


def _as_obstacles(obstacles, obstacle_cls):
    return [o if isinstance(o, obstacle_cls) else obstacle_cls(*_obstacle_box(o)) for o in obstacles]


def _box_array(boxes):
    import numpy as np

    return np.array([_obstacle_box(b) for b in boxes], dtype=float).reshape(-1, 4)


def _route_box_hits(points, boxes, box_arr, dbu):
    """Indices of the boxes that block some segment of `points`, in discovery order
    (segments from the start, boxes in order within a segment)."""
    import numpy as np

    if len(boxes) == 0 or len(points) < 2:
        return []
    a, b = points[:-1], points[1:]
    lo = np.minimum(a, b) - _HIT_PRUNE_MARGIN_UM
    hi = np.maximum(a, b) + _HIT_PRUNE_MARGIN_UM
    # Only segment/box pairs whose bounds meet can be blocked; the router decides those.
    near = (
        (hi[:, None, 0] >= box_arr[None, :, 0])
        & (lo[:, None, 0] <= box_arr[None, :, 2])
        & (hi[:, None, 1] >= box_arr[None, :, 1])
        & (lo[:, None, 1] <= box_arr[None, :, 3])
    )
    found = []
    seen = set()
    for k, j in zip(*np.nonzero(near)):
        j = int(j)
        if j in seen:
            continue
        if _segment_blocked(
            float(points[k, 0]), float(points[k, 1]), float(points[k + 1, 0]), float(points[k + 1, 1]), [boxes[j]], dbu
        ):
            seen.add(j)
            found.append(j)
    return found


def _snapped(sk, pc, i):
    import numpy as np

    s = np.array(sk, dtype=float).reshape(-1, 2)
    if len(s) >= 2:
        s[0] = pc[i, 0]
        s[-1] = pc[i, 1]
    return s


def _obstacle_hits(skeletons, port_centers, obstacles, dbu=None) -> dict[int, set[int]]:
    import numpy as np

    from quillmoth.manhattan_router import Obstacle as _Obstacle

    boxes = _as_obstacles(obstacles, _Obstacle)
    box_arr = _box_array(boxes)
    pc = np.asarray(port_centers, dtype=float)
    hits = {}
    for i, sk in enumerate(skeletons):
        if sk is None:
            continue
        s = _snapped(sk, pc, i)
        if len(s) < 2:
            continue
        for j in _route_box_hits(s, boxes, box_arr, dbu):
            hits.setdefault(j, set()).add(i)
    return hits


def _rank_blame(hits: dict[int, set[int]], obstacles, port_centers) -> list[int]:
    import numpy as np

    if not hits:
        return []
    pc = np.asarray(port_centers, dtype=float).reshape(-1, 2)
    xs = [pc[:, 0].min(), pc[:, 0].max()]
    ys = [pc[:, 1].min(), pc[:, 1].max()]
    for o in obstacles:
        x0, y0, x1, y1 = _obstacle_box(o)
        xs += [x0, x1]
        ys += [y0, y1]
    w = max(max(xs) - min(xs), 1e-9)
    h = max(max(ys) - min(ys), 1e-9)

    def _key(j: int):
        x0, y0, x1, y1 = _obstacle_box(obstacles[j])
        return (-len(hits[j]), -max((x1 - x0) / w, (y1 - y0) / h), j)

    return sorted(hits, key=_key)


def _count_overlaps(a, b, tol: float = 1e-06) -> int:
    return int(_engine().count_overlaps(_points64(a), _points64(b), float(tol)))


def _routes_overlap(a, b, tol: float = 1e-06) -> bool:
    return _count_overlaps(a, b, tol=tol) > 0


# ---------------------------------------------------------------------------
# Bundle score


def _fmt_list(items):
    return "[" + ", ".join(str(int(i)) for i in items) + "]"


def _fmt_pairs(pairs):
    return "[" + ", ".join(_fmt_list(p) for p in pairs) + "]"


def _fmt_box(o):
    return "({:.1f}, {:.1f}, {:.1f}, {:.1f})".format(*_obstacle_box(o))


@dataclass
class _BundleScore:
    failed: int = 0
    overlaps: int = 0
    obstacle_boxes: int = 0
    obstacle_pairs: int = 0
    self_contacts: int = 0
    crossings: int = 0
    crossings_tight: int = 0
    runway: int = 0
    turns: int = 0
    length: float = 0.0
    failed_routes: tuple = ()
    overlap_pairs: tuple = ()
    crossing_pairs: tuple = ()
    self_contact_routes: tuple = ()
    tight_pairs: tuple = ()
    runway_routes: tuple = ()
    hit_boxes: tuple = ()
    # Keep-out boxes of routes made before this bundle (earlier port groups or the
    # caller's own) that the bundle runs through; ranked like obstacle crossings.
    keepout_boxes: int = 0
    keepout_pairs: int = 0
    keepout_routes: tuple = ()
    # Routes whose first or last leg leaves or reaches its port against the port's
    # direction (a bend behind the port), when the tangents were given.
    wrong_way: int = 0
    wrong_way_routes: tuple = ()
    # Points where a port or corner of one route lies on another route; counted in
    # `crossings` too.
    touches: int = 0

    @property
    def key(self) -> tuple:
        # A leg behind its port weighs like a route that was not made.
        # Touching routes, like overlapping ones, cannot be mended by a crossing component.
        return (
            self.failed + self.wrong_way,
            self.overlaps + self.touches,
            self.self_contacts,
            self.obstacle_boxes + self.keepout_boxes,
            self.obstacle_pairs + self.keepout_pairs,
            self.crossings,
            self.crossings_tight,
            self.runway,
            self.turns,
            self.length,
        )

    @property
    def is_clean(self) -> bool:
        return (
            self.failed == 0
            and self.wrong_way == 0
            and self.overlaps == 0
            and self.obstacle_boxes == 0
            and self.keepout_boxes == 0
            and self.self_contacts == 0
            and self.crossings == 0
            and self.runway == 0
        )

    def describe(self, obstacles=None) -> str:
        parts = []
        if self.failed:
            parts.append(f"{self.failed} unroutable route(s) {_fmt_list(self.failed_routes)}")
        if self.wrong_way:
            parts.append(
                f"{self.wrong_way} port leg(s) running against the port's direction on route(s) "
                f"{_fmt_list(self.wrong_way_routes)}"
            )
        if self.overlaps:
            parts.append(f"{self.overlaps} overlapping segment pair(s) between routes {_fmt_pairs(self.overlap_pairs)}")
        if self.obstacle_boxes:
            if obstacles is not None:
                boxes = "; ".join(_fmt_box(obstacles[k]) for k in self.hit_boxes)
            else:
                boxes = _fmt_list(self.hit_boxes)
            parts.append(f"{self.obstacle_boxes} obstacle(s) crossed: {boxes}")
        if self.keepout_boxes:
            parts.append(
                f"{self.keepout_boxes} keep-out box(es) of earlier routes crossed by route(s) "
                f"{_fmt_list(self.keepout_routes)}"
            )
        if self.self_contacts:
            parts.append(
                f"{self.self_contacts} self-crossing(s)/overlap(s) on route(s) {_fmt_list(self.self_contact_routes)}"
            )
        if self.crossings:
            parts.append(f"{self.crossings} crossing(s) between routes {_fmt_pairs(self.crossing_pairs)}")
        if self.touches:
            parts.append(f"{self.touches} of those where a port or corner of one route lies on the other")
        if self.crossings_tight:
            parts.append(
                f"{self.crossings_tight} of those with too little straight run for a crossing component, "
                f"between routes {_fmt_pairs(self.tight_pairs)}"
            )
        if self.runway:
            parts.append(f"{self.runway} port-side bend(s) without runway on route(s) {_fmt_list(self.runway_routes)}")
        return "; ".join(parts) if parts else "no faults"


def _require_runway_factor(value, name):
    import math

    factor = float(value)
    if not (math.isfinite(factor) and factor > 0):
        raise ValueError(f"{name} must be a positive finite number, got {value!r}")
    return factor


def _avoidable_intrusion(s, box, box_row, dbu, tol=1e-6):
    """The route meets the keep-out box beyond the stretches that run from a port lying
    in the box until the route first gets out: ports of two groups closer than the
    spacing put every route between them into that box there."""
    inside = ((s >= box_row[:2] - tol) & (s <= box_row[2:] + tol)).all(axis=1)
    a, b = 0, len(s) - 1
    while a < b and inside[a]:
        a += 1  # segments before point a start inside the box
    while b > a and inside[b]:
        b -= 1  # segments from point b on end inside it
    rest = s[a : b + 1]
    return len(rest) >= 2 and bool(_route_box_hits(rest, [box], box_row.reshape(1, 4), dbu))


def _score_bundle(
    skeletons,
    port_centers,
    eps: float = 0.001,
    terminal_min: "float | None" = None,
    obstacles=None,
    dbu=None,
    runway_factor: float = _EULER_FACTOR,
    route_skeletons=None,
    port_tangents=None,
) -> _BundleScore:
    import numpy as np

    from quillmoth.manhattan_router import Obstacle as _Obstacle

    # A zero factor would divide by zero below and a negative one would turn every
    # crossing loose; neither is a bend.
    runway_factor = _require_runway_factor(runway_factor, "runway_factor")
    boxes = _as_obstacles(list(obstacles) if obstacles is not None else [], _Obstacle)
    box_arr = _box_array(boxes)
    keepouts = _as_obstacles(list(route_skeletons) if route_skeletons is not None else [], _Obstacle)
    keepout_arr = _box_array(keepouts)
    pc = np.asarray(port_centers, dtype=float)
    pt = None if port_tangents is None else np.asarray(port_tangents, dtype=float)[: len(skeletons)]

    # Every route judged as if it began and ended exactly on its ports.
    snapped = [None if sk is None else _snapped(sk, pc, i) for i, sk in enumerate(skeletons)]
    consumption = float(terminal_min) if terminal_min is not None and terminal_min != 0 else 0.0
    verdict = _judge(
        snapped,
        port_tangents=pt,
        boxes=box_arr,
        box_tol=_box_tol(dbu),
        axis_tol=float(eps),
        runway=consumption,
        crossing_arm=_CROSSING_ARM_RATIO * consumption / runway_factor,
    )

    failed_routes = []
    wrong_way_routes = []
    runway = 0
    runway_routes = []
    hits = {}
    keepout_hits = {}
    self_contacts = 0
    self_contact_routes = []
    kept = set()
    length = 0.0
    turns = 0
    for i, v in enumerate(verdict.routes):
        if v.missing or v.oblique:
            failed_routes.append(i)
            continue
        kept.add(i)
        s = snapped[i]
        if v.wrong_way:
            wrong_way_routes.append(i)
        if terminal_min is not None and v.runway:
            runway += v.runway
            runway_routes.append(i)
        for j in v.boxes:
            hits.setdefault(j, set()).add(i)
        for j in _route_box_hits(s, keepouts, keepout_arr, dbu):
            if _avoidable_intrusion(s, keepouts[j], keepout_arr[j], dbu):
                keepout_hits.setdefault(j, set()).add(i)
        n_self = v.self_crossings + v.self_overlaps
        if n_self != 0:
            self_contacts += n_self
            self_contact_routes.append(i)
        length += v.length
        turns += v.turns

    crossings = crossings_tight = overlaps = touches = 0
    crossing_pairs, tight_pairs, overlap_pairs = [], [], []
    for p in verdict.pairs:
        if p.a not in kept or p.b not in kept:
            continue
        pair = (p.a, p.b)
        # Touching collides like a crossing, with no straight run for a crossing
        # component at all.
        touches += p.touches
        n_cross = p.crossings + p.touches
        n_tight = p.tight + p.touches
        if n_cross:
            crossings += n_cross
            crossing_pairs.append(pair)
            if n_tight:
                crossings_tight += n_tight
                tight_pairs.append(pair)
        if p.overlaps:
            overlaps += p.overlaps
            overlap_pairs.append(pair)

    keepout_route_set = set().union(*keepout_hits.values()) if keepout_hits else set()
    return _BundleScore(
        failed=len(failed_routes),
        overlaps=overlaps,
        obstacle_boxes=len(hits),
        obstacle_pairs=sum(len(v) for v in hits.values()),
        self_contacts=self_contacts,
        crossings=crossings,
        crossings_tight=crossings_tight,
        runway=runway,
        turns=turns,
        length=float(length),
        failed_routes=tuple(failed_routes),
        overlap_pairs=tuple(overlap_pairs),
        crossing_pairs=tuple(crossing_pairs),
        self_contact_routes=tuple(self_contact_routes),
        tight_pairs=tuple(tight_pairs),
        runway_routes=tuple(runway_routes),
        hit_boxes=tuple(sorted(hits)),
        keepout_boxes=len(keepout_hits),
        keepout_pairs=sum(len(v) for v in keepout_hits.values()),
        keepout_routes=tuple(sorted(keepout_route_set)),
        wrong_way=len(wrong_way_routes),
        wrong_way_routes=tuple(wrong_way_routes),
        touches=touches,
    )


def _bundle_skeletons_valid(
    skeletons,
    port_centers,
    eps: float = 0.001,
    terminal_min: "float | None" = None,
    obstacles=None,
    dbu=None,
    runway_factor: float = _EULER_FACTOR,
    route_skeletons=None,
    port_tangents=None,
) -> bool:
    return _score_bundle(
        skeletons,
        port_centers,
        eps=eps,
        terminal_min=terminal_min,
        obstacles=obstacles,
        dbu=dbu,
        runway_factor=runway_factor,
        route_skeletons=route_skeletons,
        port_tangents=port_tangents,
    ).is_clean


def _close_pairs(skeletons, port_centers, spacing, port_tangents=None):
    """((i, j), gap) for route pairs that come closer than `spacing` anywhere (side by
    side, at a corner or at a port), where their ports do not already sit that close."""
    pc = np.asarray(port_centers, dtype=float)
    if not spacing > 0 or sum(sk is not None for sk in skeletons) < 2:
        return []
    snapped = [None if sk is None else _snapped(sk, pc, i) for i, sk in enumerate(skeletons)]
    pt = None if port_tangents is None else np.asarray(port_tangents, dtype=float)[: len(skeletons)]
    verdict = _judge(snapped, pc[: len(skeletons)], pt, spacing=float(spacing))
    return [((p.a, p.b), float(p.gap)) for p in verdict.pairs if np.isfinite(p.gap)]


def _describe_close(close, spacing):
    pairs = ", ".join(f"[{i}, {j}] {g:.2f}" for (i, j), g in close)
    return f"routes closer than route_spacing {spacing:g} µm (pair, smallest gap in µm): {pairs}"


def _warn_if_faulty(what, skeletons, port_centers, port_tangents, params, real_obstacles, relaxed=(), stacklevel=3):
    """Judge a strategy's result as the fallback chain judges its candidates, and warn
    naming the routes and their faults; the routes are returned unchanged. `stacklevel`
    is the caller's, as if it warned itself."""
    import warnings

    score = _score_bundle(
        skeletons,
        port_centers,
        terminal_min=params.initial_offset,
        obstacles=real_obstacles,
        dbu=params.dbu,
        runway_factor=params.bend_runway_factor,
        route_skeletons=params.route_skeletons,
        port_tangents=port_tangents,
    )
    notes = [] if score.is_clean else [score.describe(obstacles=real_obstacles)]
    notes += [f"route {i} was routed with the {r} relaxed" for i, r in relaxed]
    close = _close_pairs(skeletons, port_centers, params.route_spacing, port_tangents=port_tangents)
    if close:
        notes.append(_describe_close(close, params.route_spacing))
    if notes:
        warnings.warn(
            f"{what} returned routes that still have: {'; '.join(notes)}. They are returned so they can be "
            "inspected or finetuned.",
            UserWarning,
            stacklevel=stacklevel + 1,
        )
    return skeletons


# ---------------------------------------------------------------------------
# Bundle fallback chain


def _backbone_offsettable(port_centers, port_tangents, eps: float = 1e-09) -> bool:
    import numpy as np

    pc = np.asarray(port_centers, dtype=np.float64)
    pt = np.asarray(port_tangents, dtype=np.float64)
    if pc.shape[0] < 2:
        return True
    for k in (0, 1):
        t = pt[:, k, :].mean(axis=0)
        norm = float(np.linalg.norm(t))
        if norm < eps:
            continue
        t = t / norm
        perp_axis = np.array([-t[1], t[0]])
        c = pc[:, k, :]
        along = c @ t
        perp = c @ perp_axis
        if along.max() - along.min() > perp.max() - perp.min() + eps:
            return False
    return True


def _route_bundle_with_fallback(port_centers, port_tangents, params, real_obstacles):
    tmin = params.initial_offset
    pool = []

    def _consider(label, skels):
        score = _score_bundle(
            skels,
            port_centers,
            terminal_min=tmin,
            obstacles=real_obstacles,
            dbu=params.dbu,
            runway_factor=params.bend_runway_factor,
            route_skeletons=params.route_skeletons,
            port_tangents=port_tangents,
        )
        pool.append((score, len(pool), label, skels))
        return score.is_clean

    import warnings

    def _clean(skels):
        # Routes closer than the spacing pass the score; they are still worth a word.
        close = _close_pairs(skels, port_centers, params.route_spacing, port_tangents=port_tangents)
        if close:
            warnings.warn(
                f"route_bundle: the bundle is routed, but with {_describe_close(close, params.route_spacing)}.",
                UserWarning,
                stacklevel=3,
            )
        return skels

    if _backbone_offsettable(port_centers, port_tangents):
        skels = _route_bundle(port_centers, port_tangents, params)
        if _consider("backbone offset", skels):
            return _clean(skels)

    it = _route_bundle(port_centers, port_tangents, replace(params, iterative_bundle_routing=True))
    if _consider("iterative", it):
        return _clean(it)

    try:
        neg = _route_negotiated(port_centers, port_tangents, replace(params, obstacles=real_obstacles))
        if _consider("negotiated", neg):
            return _clean(neg)
    except Exception:
        # The negotiated router is one candidate among several; its failure only
        # removes it from the pool.
        pass

    free_params = replace(params, iterative_bundle_routing=True, obstacles=[], route_skeletons=None)
    free = _route_bundle(port_centers, port_tangents, free_params)

    real = list(real_obstacles)
    patches = list(params.obstacles or [])[len(real) :]
    drop_note = None
    blamed = [] if not real else _rank_blame(_obstacle_hits(free, port_centers, real, params.dbu), real, port_centers)

    if blamed:
        m = len(blamed)
        sizes = list(range(1, min(m, _FALLBACK_DROP_ROUNDS))) + [m]
        for n in sizes:
            drop = sorted(blamed[:n])
            dropped = set(drop)
            kept = [o for j, o in enumerate(real) if j not in dropped]
            cand = _route_bundle(
                port_centers, port_tangents, replace(params, iterative_bundle_routing=True, obstacles=kept + patches)
            )
            if not _bundle_skeletons_valid(
                cand,
                port_centers,
                terminal_min=tmin,
                obstacles=kept,
                dbu=params.dbu,
                runway_factor=params.bend_runway_factor,
                route_skeletons=params.route_skeletons,
                port_tangents=port_tangents,
            ):
                continue
            binding = [drop[k] for k in _obstacle_hits(cand, port_centers, [real[j] for j in drop], params.dbu)]
            listed = binding if binding else drop
            boxes = "; ".join(_fmt_box(real[j]) for j in listed)
            drop_note = (
                f"route_bundle: no strategy could route around all {len(real)} obstacles. Gave up "
                f"{len(listed)} of them so the bundle could be routed: {boxes}. Every other obstacle is "
                "still honored; the returned routes cross only the listed ones."
            )
            _consider("obstacle drop", cand)
            break

    _consider("obstacle-free (last resort)", free)

    score, _index, label, best = min(pool, key=lambda c: (c[0].key, c[1]))
    if label == "obstacle drop":
        message = drop_note
    elif label == "obstacle-free (last resort)":
        message = (
            "route_bundle: backbone, iterative, and negotiated strategies all produced a crossing, "
            "degenerate, or unbuildable result, and no partial obstacle drop helped; falling back to "
            "obstacle-free iterative routing. The returned routes are Manhattan but MAY cross obstacles "
            "or each other \u2014 consider adjusting the port pairing/spacing or finetuning."
        )
    else:
        message = (
            f"route_bundle: no strategy could route this bundle perfectly. Returning the best of {len(pool)} "
            f"candidates ({label}), which still has: {score.describe(obstacles=real_obstacles)}. This was "
            "preferred over giving up obstacles; a crossing can be legalized with a crossing component."
        )
    close = _close_pairs(best, port_centers, params.route_spacing, port_tangents=port_tangents)
    if close:
        message += f" Also: {_describe_close(close, params.route_spacing)}."
    warnings.warn(message, UserWarning, stacklevel=2)
    return best


# ---------------------------------------------------------------------------
# Entry points


_OBSTACLE_FORMS = (
    "build_skeletons takes a list of Obstacle objects or (x_min, y_min, x_max, y_max) tuples; "
    "initialize_manhattan and fit take an (N, 2, 2) array of boxes [[x_min, y_min], [x_max, y_max]]"
)


def _checked_obstacles(obstacles):
    import math

    for i, o in enumerate(obstacles):
        if not hasattr(o, "x_min"):
            try:
                shape = np.shape(o)
            except ValueError:  # ragged
                shape = None
            if shape != (4,):
                # A box of another form would be read as the wrong numbers or fail deep inside.
                shown = o.tolist() if hasattr(o, "tolist") else o
                raise ValueError(f"obstacle {i} is {shown!r}, not four numbers; {_OBSTACLE_FORMS}")
        box = _obstacle_box(o)
        if not all(math.isfinite(v) for v in box):
            raise ValueError(f"obstacle {i} is {box}; every coordinate must be finite")
        if box[0] > box[2] or box[1] > box[3]:
            # An inverted box is met by no segment, so the obstacle would be lost silently.
            raise ValueError(
                f"obstacle {i} has its corners swapped: {box}; give (x_min, y_min, x_max, y_max) "
                "with x_min <= x_max and y_min <= y_max"
            )


def _checked_number(value, name, minimum=None, strict=False):
    import math

    try:
        v = float(value)
    except (TypeError, ValueError):
        raise ValueError(f"{name} must be a number, got {value!r}") from None
    bad = not math.isfinite(v) or (minimum is not None and (v <= minimum if strict else v < minimum))
    if bad:
        bound = "" if minimum is None else f" {'above' if strict else 'at least'} {minimum:g}"
        raise ValueError(f"{name} must be a finite number{bound}, got {value!r}")
    return v


def _checked_ports(port_centers, port_tangents, obstacles):
    """The port arrays as float64 numpy, after the checks that name a bad value."""
    pc = np.asarray(port_centers, dtype=float)
    pt = np.asarray(port_tangents, dtype=float)
    for name, a in (("port_centers", pc), ("port_tangents", pt)):
        if a.ndim != 3 or a.shape[1:] != (2, 2):
            raise ValueError(f"{name} must have shape (B, 2, 2), got {a.shape}")
    if pc.shape != pt.shape:
        raise ValueError(f"port_centers {pc.shape} and port_tangents {pt.shape} must have the same shape")
    for name, a in (("port_centers", pc), ("port_tangents", pt)):
        bad = np.argwhere(~np.isfinite(a).all(axis=-1))
        if len(bad):
            i, k = (int(v) for v in bad[0])
            raise ValueError(f"{name}[{i}, {k}] is {a[i, k].tolist()}; every port must be finite")
    bad = np.argwhere(np.hypot(pt[..., 0], pt[..., 1]) == 0)
    if len(bad):
        i, k = (int(v) for v in bad[0])
        raise ValueError(f"port_tangents[{i}, {k}] is {pt[i, k].tolist()}; a port needs a direction")
    if len(obstacles) and len(pc):
        boxes = _box_array(obstacles)
        p = pc.reshape(-1, 1, 2)
        # A port on a box's edge is how a device meets its own outline, also once its
        # coordinates went through float32; strictly inside no route can leave it.
        tol = _engine().rounding_tol(float(max(np.abs(pc).max(), np.abs(boxes).max())))
        inside = ((p[..., 0] > boxes[:, 0] + tol) & (p[..., 0] < boxes[:, 2] - tol)
                  & (p[..., 1] > boxes[:, 1] + tol) & (p[..., 1] < boxes[:, 3] - tol))
        hit = np.argwhere(inside)
        if len(hit):
            n, j = (int(v) for v in hit[0])
            i, k = divmod(n, 2)
            raise ValueError(
                f"port_centers[{i}, {k}] {pc[i, k].tolist()} lies inside obstacle {j} {_fmt_box(obstacles[j])}"
            )
    return pc, pt


def _coincident_routes(pc, pt):
    """(joints, loops): routes whose two ports meet (within half a database unit) and
    face each other, which need no route, and those that meet but do not face each
    other, which only a loop can join."""
    same = np.flatnonzero((np.abs(pc[:, 0] - pc[:, 1]) <= _HALF_DBU_UM).all(axis=1))
    joints, loops = [], []
    for i in same:
        st, et = pt[i, 0], pt[i, 1]
        facing = float(st @ et) <= -_ALONG_TANGENT_COS * float(np.hypot(*st) * np.hypot(*et))
        (joints if facing else loops).append(int(i))
    return joints, loops


def _warn_about_loops(loops, pc, pt, stacklevel):
    import warnings

    for i in loops:
        warnings.warn(
            f"route {i}: its start and end ports coincide at {pc[i, 0].tolist()} but do not face each other "
            f"(tangents {pt[i, 0].tolist()} and {pt[i, 1].tolist()}); only facing ports can meet without a route, "
            "so it is returned as a loop that closes on itself at its ports.",
            UserWarning,
            stacklevel=stacklevel + 1,
        )


def _warn_near_joints(skeletons, pc, pt, joints, spacing, stacklevel):
    """Warn when a route comes closer than the spacing to a butt joint."""
    import warnings

    if not joints or not spacing > 0:
        return
    verdict = _judge(skeletons, pc, pt, spacing=float(spacing))
    keep = set(joints)
    near = [(p.a, p.b, 0.0 if p.touches or p.crossings or p.overlaps else p.gap)
            for p in verdict.pairs if (p.a in keep) != (p.b in keep)]
    if near:
        pairs = ", ".join(f"[{a}, {b}] {g:.2f}" for a, b, g in near)
        warnings.warn(
            f"manhattan init: routes pass butt joints (routes whose two ports meet) closer than route_spacing "
            f"{spacing:g} µm or through them (pair, smallest gap in µm, 0 where they meet): {pairs}.",
            UserWarning,
            stacklevel=stacklevel + 1,
        )


def _joint_keepouts(pc, pt, joints, spacing, runway):
    """Keep-out boxes round the ports of butt joints, for the other routes."""
    if not joints or not spacing > 0:
        return []
    owners = np.repeat(np.arange(len(pc), dtype=np.int32), 2)
    boxes = _engine().port_keepout_boxes(
        np.ascontiguousarray(pc.reshape(-1, 2)), np.ascontiguousarray(pt.reshape(-1, 2)), owners,
        spacing=float(spacing), runway=float(runway),
    )
    keep = set(joints)
    return [tuple(b) for r, b in zip(owners.tolist(), boxes.tolist()) if r in keep]


def build_skeletons(
    port_centers: Array,
    port_tangents: Array,
    initial_offset: float,
    obstacles: "list[tuple[float, float, float, float]] | None" = None,
    turn_bias: str = "center",
    sliding_bias: float = 0.5,
    port_patch_width: "float | None" = None,
    fallback_to_iterative: bool = False,
    iterative_bundle_routing: bool = False,
    fallback_to_individual: bool = False,
    negotiated_bundle_routing: bool = False,
    backbone_bundle_routing: bool = False,
    port_groups: "list[list[int]] | None" = None,
    route_skeletons: "list[tuple[float, float, float, float]] | None" = None,
    route_spacing: float = 3.0,
    route_width: float = 2.0,
    dbu: "float | None" = None,
    waypoints: "list | None" = None,
    waypoint_shared: "list | None" = None,
    bend_runway_factor: "float | None" = None,
) -> list:
    """Manhattan corner skeletons for a batch of port pairs, one per route.

    Lengths are in micrometres. Returns a list of B entries in route order: an (K, 2) array
    of corners from the start port centre to the end port centre, or None for a route that
    could not be made. Faults that remain (crossings, overlaps, boxes crossed, routes closer
    than ``route_spacing``) are reported by a UserWarning; the routes are returned anyway.

    - ``port_centers``, ``port_tangents``: (B, 2, 2) arrays, [start, end] per route. A route
      leaves its start port along the start tangent and reaches its end port travelling
      against the end tangent (the tangents point out of the ports).
    - ``initial_offset``: the straight run each route keeps from each port before its first
      bend, usually one bend's runway: the minimum radius × 1.41625 for an Euler bend (7.08 at
      radius 5); also the depth of the port patches and the offset of the straight-line
      pivots of ``initialize_manhattan``.
    - ``obstacles``: boxes no route may enter, a list whose entries are ``Obstacle`` objects
      or ``(x_min, y_min, x_max, y_max)`` tuples (not the ``(N, 2, 2)`` array that
      ``initialize_manhattan`` takes); None: none.
    - ``turn_bias``: among equally good routes, where the corners go: "center" (nearest the
      middle between the ports), "start", "end", or None for no preference.
    - ``sliding_bias``: where a free middle segment sits between its limits, 0 to 1.
    - ``port_patch_width``: widest port patch, the box placed in front of a row of bundle ports
      so that other routes keep off the ports' runs; None: no limit; 0: no patches.
    - Strategy: a bundle (every start facing one way, every end facing one way) is routed by a
      backbone, then member by member, then by negotiated routing, the first clean result
      winning (the last can take long, see the README). ``backbone_bundle_routing``,
      ``iterative_bundle_routing`` (member by member) and ``negotiated_bundle_routing`` force
      one strategy; ``fallback_to_iterative`` lets the backbone strategy fall back to member by
      member. A batch that is no bundle is routed member by member; ``fallback_to_individual``
      routes a member it could not make alone instead of giving it a plain Z.
    - ``port_groups``: lists of route indices routed as separate batches, the largest first,
      each later group keeping clear of the routes already made; a route in no group is None.
    - ``route_skeletons``: keep-out boxes of routes made elsewhere, in the ``obstacles`` form.
    - ``route_spacing``: the spacing of neighbouring routes, and the margin of the keep-out
      boxes between port groups; ``route_width``: the routes' width, for the bundle router.
    - ``dbu``: the database unit of the layout; the routers' tolerances are half of it. None: a
      default tolerance.
    - ``waypoints``: per route None or a list of ``(point, pin)`` pairs the route passes
      through, a pin being None or a direction to keep through the point;
      ``waypoint_shared``: pairs ``(route indices, waypoints)`` of routes that share waypoints
      and are routed as one bundle through them.
    - ``bend_runway_factor``: the runway of a 90-degree bend per unit radius, used to judge
      whether the bends fit; None: the Euler bend's 1.41625.

    Raises ValueError for malformed input: port arrays of another shape or with non-finite
    values, zero tangents, a port inside an obstacle, an obstacle that is not four finite
    numbers in order, negative lengths, a port group naming a route outside the batch.
    """
    if obstacles is None:
        obstacles = []
    _checked_obstacles(obstacles)
    runway_factor = (
        _EULER_FACTOR if bend_runway_factor is None else _require_runway_factor(bend_runway_factor, "bend_runway_factor")
    )
    pc64, pt64 = _checked_ports(port_centers, port_tangents, obstacles)
    _checked_number(initial_offset, "initial_offset", 0.0)
    _checked_number(route_spacing, "route_spacing", 0.0)
    _checked_number(route_width, "route_width", 0.0)
    if dbu is not None:
        _checked_number(dbu, "dbu", 0.0, strict=True)
    batch_size = port_centers.shape[0]
    if batch_size == 0:
        return []

    def route_subset(rows, keepouts, subset_shared=None):
        """The same call for the routes `rows` alone, with their own keep-outs and waypoints."""
        sel = jnp.array(rows)
        shared = {} if subset_shared is None else {"waypoint_shared": subset_shared}
        return build_skeletons(
            port_centers[sel],
            port_tangents[sel],
            initial_offset,
            obstacles=obstacles,
            turn_bias=turn_bias,
            sliding_bias=sliding_bias,
            port_patch_width=port_patch_width,
            fallback_to_iterative=fallback_to_iterative,
            iterative_bundle_routing=iterative_bundle_routing,
            fallback_to_individual=fallback_to_individual,
            negotiated_bundle_routing=negotiated_bundle_routing,
            backbone_bundle_routing=backbone_bundle_routing,
            route_skeletons=keepouts,
            route_spacing=route_spacing,
            route_width=route_width,
            dbu=dbu,
            waypoints=None if waypoints is None else [waypoints[g] if g < len(waypoints) else None for g in rows],
            bend_runway_factor=bend_runway_factor,
            **shared,
        )

    if port_groups is not None:
        for gi, group in enumerate(port_groups):
            for r in group:
                # JAX indexing clamps an index past the end onto the last route.
                if isinstance(r, bool) or not hasattr(r, "__index__") or not 0 <= int(r) < batch_size:
                    raise ValueError(
                        f"port_groups[{gi}] = {list(group)} names route {r!r}, outside 0..{batch_size - 1}"
                    )
        sorted_groups = sorted(port_groups, key=len, reverse=True)
        # The caller's keep-out boxes bind every group, beside those of earlier groups.
        caller_keepouts = list(route_skeletons) if route_skeletons else []
        # (route index, box) of the routes already made.
        accumulated = []
        skeletons = [None] * batch_size
        for group in sorted_groups:
            if len(group) == 0:
                continue
            members = set(group)
            # A route routed again keeps clear of other routes, not of its own earlier skeleton.
            accumulated_skeletons = caller_keepouts + [box for r, box in accumulated if r not in members]
            group_skeletons = route_subset(list(group), list(accumulated_skeletons) if accumulated_skeletons else None)
            for local_idx, global_idx in enumerate(group):
                skeletons[global_idx] = group_skeletons[local_idx]
                entry = group_skeletons[local_idx]
                if entry is not None:
                    accumulated.extend((global_idx, box) for box in _skeleton_to_obstacles(entry, route_spacing))
        return skeletons

    joints, loops = _coincident_routes(pc64, pt64)
    if joints or loops:
        # A joint is its two ports and keeps the others clear as any port does; a loop
        # is routed alone. The others are routed as a batch of their own.
        skeletons = [None] * batch_size
        apart = set(joints) | set(loops)
        rest = [i for i in range(batch_size) if i not in apart]
        if rest:
            where = {g: k for k, g in enumerate(rest)}
            shared = None
            if waypoint_shared is not None:
                shared = [([where[g] for g in idxs if g in where], hints) for idxs, hints in waypoint_shared]
            keepouts = list(route_skeletons or []) + _joint_keepouts(pc64, pt64, joints, route_spacing, initial_offset)
            routed = route_subset(rest, keepouts or None, shared)
            for k, g in enumerate(rest):
                skeletons[g] = routed[k]
        for i in joints:
            skeletons[i] = pc64[i].copy()
        for i in loops:
            s_pos, e_pos, s_tan, e_tan = _pair(pc64, pt64, i)
            skeletons[i] = _get_manhattan_skeleton(
                s_pos, e_pos, s_tan, e_tan, initial_offset, obstacles=obstacles or None, turn_bias=turn_bias,
                sliding_bias=sliding_bias, route_skeletons=route_skeletons, route_spacing=route_spacing, dbu=dbu,
            )
        _warn_about_loops(loops, pc64, pt64, stacklevel=2)
        _warn_near_joints(skeletons, pc64, pt64, joints, route_spacing, stacklevel=2)
        return skeletons

    real_obstacles = list(obstacles)
    if batch_size >= 2 and port_patch_width != 0 and not negotiated_bundle_routing and _is_bundle(port_tangents):
        port_patches = _compute_port_patches(port_centers, port_tangents, initial_offset, port_patch_width=port_patch_width)
        if port_patches:
            obstacles = list(obstacles) + list(port_patches)

    params = _RoutingParams(
        initial_offset=initial_offset,
        obstacles=obstacles,
        turn_bias=turn_bias,
        sliding_bias=sliding_bias,
        route_skeletons=route_skeletons,
        route_spacing=route_spacing,
        route_width=route_width,
        fallback_to_iterative=fallback_to_iterative,
        iterative_bundle_routing=iterative_bundle_routing,
        fallback_to_individual=fallback_to_individual,
        negotiated_bundle_routing=negotiated_bundle_routing,
        backbone_bundle_routing=backbone_bundle_routing,
        dbu=dbu,
        bend_runway_factor=runway_factor,
    )

    if waypoints is not None and any(waypoints):
        result = _route_waypoints(port_centers, port_tangents, params, waypoints, waypoint_shared)
    elif batch_size == 1:
        result = _route_single(port_centers, port_tangents, params)
    elif params.negotiated_bundle_routing:
        result = _warn_if_faulty(
            "negotiated routing (negotiated_bundle_routing=True)",
            _route_negotiated(port_centers, port_tangents, params),
            port_centers, port_tangents, params, real_obstacles, stacklevel=2,
        )
    elif _is_bundle(port_tangents):
        if params.backbone_bundle_routing:
            made = {}
            forced = _route_bundle(
                port_centers, port_tangents, replace(params, iterative_bundle_routing=False, fallback_to_iterative=False),
                made,
            )
            if made.get("strategy") == "member-by-member":
                what = ("route_bundle: backbone routing (backbone_bundle_routing=True) could not land every member on "
                        "its ports, so the routes come from member-by-member routing, which")
                result = _warn_if_faulty(what, forced, port_centers, port_tangents, params, real_obstacles,
                                         stacklevel=2)
            else:
                result = _warn_if_faulty(
                    "route_bundle: backbone routing (backbone_bundle_routing=True)",
                    forced, port_centers, port_tangents, params, real_obstacles, stacklevel=2,
                )
        elif params.iterative_bundle_routing:
            forced = _route_bundle(port_centers, port_tangents, params)
            result = _warn_if_faulty(
                "route_bundle: member-by-member routing (iterative_bundle_routing=True)",
                forced, port_centers, port_tangents, params, real_obstacles, stacklevel=2,
            )
        else:
            result = _route_bundle_with_fallback(port_centers, port_tangents, params, real_obstacles)
    else:
        result = _route_mixed(port_centers, port_tangents, params)
    off_axis = _off_axis_note(pc64, pt64, result)
    if off_axis:
        import warnings

        warnings.warn(off_axis, UserWarning, stacklevel=2)
    return result


def _off_axis_note(pc, pt, skeletons):
    """What became of ports whose tangent is not a multiple of 90 degrees, or None when
    every port faces along an axis. The routers take such a port along its nearest
    axis, or not at all."""
    from quillmoth.orthobind import ports_are_axis_aligned

    if ports_are_axis_aligned(pt):
        return None
    off = [(i, k) for i in range(len(pt)) for k in (0, 1) if not ports_are_axis_aligned(pt[i, k])]
    ports = ", ".join(
        f"{pc[i, k].tolist()} facing {float(np.degrees(np.arctan2(pt[i, k, 1], pt[i, k, 0]))) % 360.0:.6g} degrees"
        for i, k in off
    )
    note = (
        f"build_skeletons: {len(off)} port(s) face off the axes ({ports}); Manhattan routes leave and reach "
        "their ports along an axis, so the routes there run along the nearest axis instead of the port's direction"
    )
    missing = [i for i, sk in enumerate(skeletons) if sk is None]
    if missing:
        note += f", and {len(missing)} route(s) could not be made at all and are None: {_fmt_list(missing)}"
    return note + "."


def initialize_manhattan(
    port_centers: Array,
    port_tangents: Array,
    n_internal: "int | None",
    initial_offset: float,
    port_extension_pivots: int = 0,
    obstacle_bboxes: "Array | None" = None,
    turn_bias: str = "center",
    sliding_bias: float = 0.5,
    port_patch_width: "float | None" = None,
    fallback_to_iterative: bool = False,
    iterative_bundle_routing: bool = False,
    fallback_to_individual: bool = False,
    negotiated_bundle_routing: bool = False,
    backbone_bundle_routing: bool = False,
    port_groups: "list[list[int]] | None" = None,
    route_spacing: float = 3.0,
    route_width: float = 2.0,
    dbu: "float | None" = None,
    waypoints: "list | None" = None,
    waypoint_shared: "list | None" = None,
    bend_runway_factor: "float | None" = None,
) -> Array:
    """Initial pivots for ``kilnward.fit``: a JAX array (B, N, 2) of each route's interior
    points, ports excluded, with one N for the batch.

    The routes are those of ``build_skeletons`` (same arguments and warnings; see there),
    then spread over ``n_internal`` pivots; a route with more corners than that keeps every
    corner, and all routes get the largest count. ``n_internal`` None takes the most corners
    of any route (at least 2). A route that could not be made gets its pivots on the straight
    line between the points ``initial_offset`` in front of its two ports.

    - ``obstacle_bboxes``: boxes no route may enter, an ``(N, 2, 2)`` array (numpy or JAX) of
      ``[[x_min, y_min], [x_max, y_max]]`` per box; None: none. (``build_skeletons`` takes a
      list of ``Obstacle`` objects or ``(x_min, y_min, x_max, y_max)`` tuples instead.)
    - ``port_extension_pivots``: accepted and not used.
    """
    if n_internal is not None and not (isinstance(n_internal, int) or hasattr(n_internal, "__index__")):
        raise ValueError(f"n_internal must be None or an integer, got {n_internal!r}")
    if n_internal is not None and int(n_internal) < 1:
        raise ValueError(f"n_internal must be at least 1, got {n_internal!r}")
    _checked_number(port_extension_pivots, "port_extension_pivots", 0.0)
    obstacles = []
    if obstacle_bboxes is not None:
        shape = np.shape(obstacle_bboxes)
        # Rows of four numbers, the form build_skeletons takes, would fail in the indexing below.
        if np.size(obstacle_bboxes) and (len(shape) != 3 or shape[1:] != (2, 2)):
            raise ValueError(f"obstacle_bboxes must have shape (N, 2, 2), got {shape}; {_OBSTACLE_FORMS}")
        obstacles = [
            (float(bbox[0, 0]), float(bbox[0, 1]), float(bbox[1, 0]), float(bbox[1, 1])) for bbox in obstacle_bboxes
        ]
    skeletons = build_skeletons(
        port_centers,
        port_tangents,
        initial_offset,
        obstacles,
        turn_bias=turn_bias,
        sliding_bias=sliding_bias,
        port_patch_width=port_patch_width,
        fallback_to_iterative=fallback_to_iterative,
        iterative_bundle_routing=iterative_bundle_routing,
        fallback_to_individual=fallback_to_individual,
        negotiated_bundle_routing=negotiated_bundle_routing,
        backbone_bundle_routing=backbone_bundle_routing,
        port_groups=port_groups,
        route_spacing=route_spacing,
        route_width=route_width,
        dbu=dbu,
        waypoints=waypoints,
        waypoint_shared=waypoint_shared,
        bend_runway_factor=bend_runway_factor,
    )

    if n_internal is None:
        interior = [len(jnp.asarray(sk)) - 2 for sk in skeletons if sk is not None]
        n_internal = max(max(interior) if interior else 2, 2)
    if not skeletons:
        return jnp.zeros((0, n_internal, 2))

    def straight(i, n):
        s_pos, e_pos, s_tan, e_tan = _pair(port_centers, port_tangents, i)
        p_first = s_pos + initial_offset * s_tan
        p_last = e_pos + initial_offset * e_tan
        t = jnp.linspace(0, 1, n)[:, None]
        return p_first * (1 - t) + p_last * t

    def pivots(i, n):
        sk = skeletons[i]
        return straight(i, n) if sk is None else _distribute_internal_pivots(sk, n)

    pivot_lists = [pivots(i, n_internal) for i in range(len(skeletons))]
    max_n = max(p.shape[0] for p in pivot_lists)
    padded = [p if p.shape[0] >= max_n else pivots(i, max_n) for i, p in enumerate(pivot_lists)]
    return jnp.stack(padded)
