"""The waypoint strategy: shared waypoints routed as one bundle, every other route
through its own waypoints or alone, and the warnings about what they missed."""

from __future__ import annotations

import jax.numpy as jnp
import numpy as np

# Looked up in the module at each call, so that a stand-in put there is the one used.
from . import score as _score
from . import single as _single
from .bundle import _backbone_offsettable, _validate_skeletons
from .geometry import _fmt_list, _is_bundle, _judge, _pair, _snapped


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
            sk = _single._get_manhattan_skeleton(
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

        score = _score._score_bundle(skeletons, port_centers, obstacles=params.obstacles,
                                     **_score._judging(params, port_tangents))
        faults = []
        if score.crossings or score.overlaps:
            routes = sorted({r for pair in score.crossing_pairs + score.overlap_pairs for r in pair})
            faults.append(f"{score.crossings} crossing(s) and {score.overlaps} overlap(s) between routes {routes}")
        if score.behind:
            # The score's own words for the ports passed behind, without its other faults.
            faults.append(_score._BundleScore(behind=score.behind, behind_pairs=score.behind_pairs).describe())
        close = _score._close_pairs(skeletons, port_centers, params.route_spacing, port_tangents=port_tangents)
        if close:
            faults.append(_score._describe_close(close, params.route_spacing))
        if faults:
            _warnings.warn(
                f"routing through the supplied waypoints left the bundle with {'; '.join(faults)}. "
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
