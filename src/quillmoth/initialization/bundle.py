"""The bundle strategy: a bundle routed by its backbone or member by member, with the
checks that decide whether a backbone's routes can be kept."""

from __future__ import annotations

from quillmoth.manhattan_router import (
    Obstacle,
    _segment_blocked,
    bundle_backbone_v2,
    bundle_rail_bridge_v2,
)

from .geometry import _engine, _jax_float, _pack_routes, _points64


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
    from quillmoth.manhattan_router.bundle.geometry import _lane_order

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
    # Both strategies route the same ports with the same keywords.
    ports = (sp_all, ep_all, st_all, et_all)
    shared = dict(delta=initial_offset, obstacles=obstacles, turn_bias=turn_bias, sliding_bias=sliding_bias,
                  route_skeletons=route_skeletons, route_spacing=route_spacing, route_width=route_width, dbu=dbu)

    if not iterative_bundle_routing:
        bb_skels, _info = bundle_backbone_v2(*ports, backbone_selection=bb_sel, **shared)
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
    iter_skels, _info = bundle_rail_bridge_v2(*ports, **shared)
    for i in range(batch_size):
        skeletons[i] = _points64(iter_skels[i])
    return skeletons
