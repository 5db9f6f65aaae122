"""Detour primitives, Manhattan topology and the rail parametrization of routes."""

import operator
import warnings

import jax.numpy as jnp
import numpy as np

from quillmoth import _engine
from quillmoth.bends import INIT_EULER_CLEARANCE_90 as _EULER_90DEG_FACTOR

_ARC_90DEG_FACTOR = 1.0

_TOL = 1e-9

_STAPLE_POSITIONS = 33


def _match_group_bend_counts(raw_corners, groups, centroid, floor, width, on_straight_segments,
                             length_matching_bumps=0, obstacles=(), two_bend_corner_detour=None,
                             route_spacing=3.0, notes=None):
    """Detours that give every length-matching group length freedom and, where parity allows,
    equal bend counts; returns one new corner array per route of the batch.

    Each group gets several candidate layouts (aligned group plans, then plain per-route
    builds with loops and with holes) and keeps the best by (declined detours, crossings,
    unequal bend counts, total bends). Reorientation by ``_reorient_and_nest`` replaces entries
    of ``raw_corners`` in place, so later groups see it; the detours a group wins live only in
    the result.
    """
    forced = max(0, int(length_matching_bumps))
    out = [np.array(c, copy=True) for c in raw_corners]
    raw_len = [float(np.abs(np.diff(np.asarray(c, dtype=float), axis=0)).sum()) for c in raw_corners]

    def _others(r):
        return [raw_corners[j] for j in range(len(raw_corners)) if j != r]

    def _n_for(r):
        if forced:
            return forced
        return 1 if _raw_slack(raw_corners[r]) < 1.0 else 0

    def _holes_can_serve(g, n_r):
        max_len = max(raw_len[r] for r in g)
        for r in g:
            c = raw_corners[r]
            if n_r[r] <= 0 or _bend_count(c) == 0:
                continue
            need = max(0.5 * (max_len - raw_len[r]), floor)
            hole = _feasible_hole(c, floor, _others(r), obstacles, need)
            if hole is None:
                return False
            ci, mirror = hole
            c = np.asarray(c, dtype=float)
            seg = np.hypot(*np.diff(c, axis=0).T)
            sizes = _hole_sizes(seg[ci - 1], seg[ci], ci - 1 == 0, ci + 1 == len(c) - 1, floor, mirror)
            span = floor if sizes is None else sizes[1]
            room = _bulge_clearance(c[ci], _hole_bulge_dir(c, ci, mirror), _hole_span_dir(c, ci, mirror),
                                    span, _others(r), obstacles, need)
            if room < need - _TOL:
                return False
        return True

    def _build_group(g, n_r, two_bend, equalize, aligned=False):
        gnotes = []
        max_len = max(raw_len[r] for r in g)
        built = {r: np.array(raw_corners[r], copy=True) for r in g}

        def _others_now(r):
            return [built[j] if j in built else raw_corners[j] for j in range(len(raw_corners)) if j != r]

        todo = sorted((r for r in g if n_r[r] > 0), key=lambda r: _bend_count(raw_corners[r]) == 0)
        plan = hole_plan = None
        if aligned and todo and all(n_r[r] == 1 and _bend_count(raw_corners[r]) > 0 for r in todo):
            if two_bend is False:
                plan = _aligned_loop_plan(todo, raw_corners, floor, route_spacing, centroid, obstacles, raw_len)
            elif two_bend is True:
                if _holes_can_serve(g, n_r) and not _is_nested_turn(todo, raw_corners):
                    hole_plan = _nested_hole_plan(todo, raw_corners, floor, route_spacing, obstacles)
        if aligned and plan is None and hole_plan is None:
            return None
        for r in todo:
            if plan is not None:
                si, center, depth, mouth, side = plan[r]
                built[r] = _straight_segment_loop(raw_corners[r], si, depth, mouth, side, center=center)
            elif hole_plan is not None:
                ci, mirror, delta, step = hole_plan[r]
                built[r] = _corner_hole(raw_corners[r], ci, delta, step, mirror)
            else:
                built[r] = _add_dof_excursions(
                    raw_corners[r], n_r[r], centroid, floor, width, others=_others_now(r), obstacles=obstacles,
                    two_bend=two_bend, need=0.5 * (max_len - raw_len[r]), notes=gnotes, label=f"route {r}")
        if not equalize:
            return built, gnotes
        target = max(_bend_count(c) for c in built.values())
        # Every stair is measured against the group as it stood before this pass.
        filled = {r: _fill_stairs_to(built[r], target, floor, _others_now(r), obstacles, notes=gnotes,
                                     label=f"route {r}")
                  for r in g}
        return filled, gnotes

    def _score(result):
        built, gnotes = result
        counts = [_bend_count(c) for c in built.values()]
        crossing = _any_route_crossing(list(built.values()))
        return (len(gnotes), 1 if crossing else 0, 1 if len(set(counts)) > 1 else 0, sum(counts))

    for gi, group in enumerate(groups):
        shown = [operator.index(r) for r in group]
        # A route named twice is still one route: one build, one set of notes.
        g = list(dict.fromkeys(shown))
        if not g:
            continue
        _reorient_and_nest(g, raw_corners, raw_len, floor, route_spacing, _others, obstacles)
        b = {r: _bend_count(raw_corners[r]) for r in g}
        n_r = {r: _n_for(r) for r in g}
        if forced == 0 and len(g) > 1:
            gmax = max(raw_len[r] for r in g)
            deficits = [gmax - raw_len[r] for r in g if raw_len[r] < gmax - _TOL]
            if deficits and min(deficits) >= 2.0 * floor - _TOL:
                for r in g:
                    if raw_len[r] >= gmax - _TOL:
                        n_r[r] = 0
        equalize = len({v % 2 for v in b.values()}) == 1
        if not equalize:
            warnings.warn(
                f"length_matching_groups[{gi}]={shown}: routes have mixed bend-count parity {b}; cannot "
                "equalize bend count (odd vs even is a topological invariant of the ports). Each route still "
                "gets its own length excursion; soft length matching applies but bend counts will differ.",
                stacklevel=2)
        cands = []
        for tb in ((False, True) if two_bend_corner_detour is None else (two_bend_corner_detour,)):
            aligned_cand = _build_group(g, n_r, tb, equalize, aligned=True)
            if aligned_cand is not None:
                cands.append(aligned_cand)
        if two_bend_corner_detour is None:
            cands.append(_build_group(g, n_r, False, equalize))
            if _holes_can_serve(g, n_r):
                cands.append(_build_group(g, n_r, True, equalize))
        else:
            cands.append(_build_group(g, n_r, two_bend_corner_detour, equalize))
        # min keeps the first of equal scores: aligned before plain, loops before holes.
        built, gnotes = min(cands, key=_score)
        for r in g:
            out[r] = built[r]
        if gnotes:
            warnings.warn(
                f"length_matching_groups[{gi}]={shown}: {len(gnotes)} detour(s) declined because the hosting "
                "geometry is too short for a min-radius-feasible bend. Length and/or bend-count matching will "
                "be incomplete for these routes; give the router more room (larger scene, wider "
                "route_spacing) or lower min_radius.\n  - " + "\n  - ".join(gnotes),
                stacklevel=2)
        if notes is not None:
            notes.extend(gnotes)
    return out


def _seg_cross(a1, a2, b1, b2, eps=1e-6):
    """Segments a1-a2 and b1-b2 cross strictly inside both, ``eps`` of each one's parameter
    range away from its ends (end-point, L and T contacts do not cross)."""
    return _engine.seg_cross(float(a1[0]), float(a1[1]), float(a2[0]), float(a2[1]),
                             float(b1[0]), float(b1[1]), float(b2[0]), float(b2[1]), float(eps))


def _seg_overlap(a1, a2, b1, b2, tol=1e-6):
    """The segments run along one horizontal or vertical line (within ``tol``) and share more
    than ``tol`` of it."""
    return _engine.seg_overlap(float(a1[0]), float(a1[1]), float(a2[0]), float(a2[1]),
                               float(b1[0]), float(b1[1]), float(b2[0]), float(b2[1]), float(tol))


def _any_route_crossing(corners_list):
    """Whether any route crosses or runs along itself (non-adjacent segments) or another route."""
    routes = [np.asarray(c, dtype=np.float64).reshape(-1, 2) for c in corners_list]
    if not routes:
        return False
    return _engine.any_route_crossing(np.ascontiguousarray(np.concatenate(routes)), [len(r) for r in routes])


def ports_are_axis_aligned(port_tangents, tol=0.001):
    """True when every tangent (last axis holds the (x, y) pairs) has a minor component below ``tol``."""
    pt = np.asarray(port_tangents)
    off = np.minimum(np.abs(pt[..., 0]), np.abs(pt[..., 1]))
    return bool(np.all(off < tol))


def extract_topology(internal_pts, port_centers, port_tangents, min_radius, bend_type="euler",
                     length_matching_groups=None, match_bend_count=True, on_straight_segments=False,
                     length_matching_bumps=0, obstacle_bboxes=None, two_bend_corner_detour=None,
                     ensure_min_dof=True, target_radius=None, route_spacing=3.0, bend_runway_factor=None):
    """Rail topology of a routed batch for the constrained finetune.

    Collapses every route (ports included) to its corners, gives the routes of the
    length-matching groups length freedom (with bend-count matching, or one detour per
    monotone grouped route) and, with ``ensure_min_dof``, straight and L routes an excursion,
    then describes each route by one rail per segment, padded to a common width.

    Returns ``(topo, rails0, applicable)``: ``topo`` holds ``corners0`` (B, K_max, 2) float32,
    ``horiz``, ``rail0`` and ``free_mask`` (B, K_max-1), ``last_valid`` (B,) int32, ``reason``,
    ``dof_missing`` and ``notes``; ``rails0`` is a separate copy of ``rail0``.
    """
    internal = np.asarray(internal_pts, dtype=np.float64)
    pc = np.asarray(port_centers, dtype=np.float64)
    n_routes = internal.shape[0]
    if bend_runway_factor is not None:
        factor = float(bend_runway_factor)
    else:
        factor = _EULER_90DEG_FACTOR if bend_type == "euler" else _ARC_90DEG_FACTOR
    r = float(target_radius if target_radius else min_radius)
    floor = (r + r) * factor
    width = floor
    if on_straight_segments:
        warnings.warn(
            "bend_matching_on_straight_segments has no effect and is deprecated: since the length-DOF "
            "excursion became a mid-segment +4 loop for every bent route, there is no separate corner-only "
            "mode for it to switch away from.",
            DeprecationWarning, stacklevel=2)
    in_group = [False] * n_routes
    for group in length_matching_groups or ():
        for member in group:
            in_group[member] = True

    applicable = True
    reason = ""
    raw_corners = []
    for b in range(n_routes):
        full = np.concatenate([pc[b, 0][None], internal[b], pc[b, 1][None]])
        c, _ = _collapse_to_corners(full)
        if not _is_manhattan(c):
            applicable = False
            reason = "batch contains a non-manhattan route"
        raw_corners.append(c)

    centroid = np.vstack(raw_corners).mean(axis=0)
    if obstacle_bboxes is None:
        obstacles = ()
    else:
        ob = np.asarray(obstacle_bboxes)
        obstacles = ob.reshape(ob.shape[0], int(np.prod(ob.shape[1:])))[:, :4].tolist()
    notes = []

    if match_bend_count and length_matching_groups:
        corners_list = _match_group_bend_counts(
            raw_corners, length_matching_groups, centroid, floor, width, on_straight_segments,
            length_matching_bumps, obstacles=obstacles, two_bend_corner_detour=two_bend_corner_detour,
            route_spacing=route_spacing, notes=notes)
    else:
        corners_list = [np.array(c, copy=True) for c in raw_corners]
        for b in range(n_routes):
            if in_group[b] and _raw_slack(raw_corners[b]) < 1.0:
                others = [raw_corners[j] for j in range(n_routes) if j != b]
                corners_list[b] = _apply_monotone_detour(raw_corners[b], centroid, floor, width, others=others,
                                                         obstacles=obstacles, notes=notes, label=f"route {b}")
    if ensure_min_dof:
        corners_list = _ensure_min_dof(corners_list, centroid, floor, width, obstacles=obstacles,
                                       two_bend=two_bend_corner_detour, notes=notes)

    corners_list = [np.asarray(c) for c in corners_list]
    horiz_list = [np.abs(d[:, 0]) > np.abs(d[:, 1]) for d in (np.diff(c, axis=0) for c in corners_list)]
    k_max = max(max(len(c) for c in corners_list), 5)
    corners0 = np.zeros((n_routes, k_max, 2), dtype=np.float32)
    horiz = np.zeros((n_routes, k_max - 1), dtype=bool)
    corner_valid = np.zeros((n_routes, k_max), dtype=bool)
    for b, (c, h) in enumerate(zip(corners_list, horiz_list)):
        k = len(c)
        corners0[b, :k] = c
        corners0[b, k:] = c[-1]
        horiz[b, :k - 1] = h
        corner_valid[b, :k] = True
    rail0 = np.where(horiz, corners0[:, :-1, 1], corners0[:, :-1, 0]).astype(np.float32)
    kb = corner_valid.sum(axis=1)
    seg_idx = np.arange(k_max - 1)
    free_mask = (seg_idx[None, :] >= 1) & (seg_idx[None, :] <= (kb - 3)[:, None])
    last_valid = (kb - 1).astype(np.int32)
    if applicable and not free_mask.any():
        applicable = False
        if ensure_min_dof:
            reason = "no tunable rails (could not synthesize a detour for any route)"
        else:
            reason = ("no tunable rails (every route is a straight or an L, and ensure_min_dof=False forbids "
                      "adding a detour they did not have)")
    dof_missing = [j for j in range(n_routes) if in_group[j] and _raw_slack(np.asarray(corners_list[j])) < 1.0]
    topo = {
        "corners0": jnp.asarray(corners0),
        "horiz": jnp.asarray(horiz),
        "rail0": jnp.asarray(rail0),
        "free_mask": jnp.asarray(free_mask),
        "last_valid": jnp.asarray(last_valid),
        "reason": reason,
        "dof_missing": dof_missing,
        "notes": notes,
    }
    return topo, jnp.asarray(rail0), applicable


def build_manhattan_pivots(rails, topo):
    """Corner arrays (B, K_max, 2) of every route, rebuilt from one rail per segment.

    Only the rails of free segments take effect; the others keep ``topo["rail0"]``. Corner k+1
    is where the rail lines of segments k and k+1 cross, row 0 is the start port centre and
    every row from ``last_valid`` on is the end port centre. Pure ``jax.numpy`` on fixed
    shapes, so it traces and differentiates inside a larger program.
    """
    corners0 = topo["corners0"]
    horiz = topo["horiz"]
    rail0 = topo["rail0"]
    free_mask = topo["free_mask"]
    last_valid = topo["last_valid"]
    _, k_max, _ = corners0.shape
    rails_eff = jnp.where(free_mask, rails, rail0)
    start = corners0[:, :1, :]
    end = corners0[:, -1:, :]
    perp = jnp.concatenate([rails_eff[:, 1:], rails_eff[:, -1:]], axis=1)
    par = rails_eff
    px = jnp.where(horiz, perp, par)
    py = jnp.where(horiz, par, perp)
    interior = jnp.stack([px, py], axis=-1)
    corners_comp = jnp.concatenate([start, interior], axis=1)
    idx = jnp.arange(k_max)
    is_end = idx[None, :] >= jnp.asarray(last_valid)[:, None]
    return jnp.where(is_end[..., None], end, corners_comp)


class ConstrainedReparam:
    """The rail parametrization of one routed batch: its topology, initial rails and the
    rebuild of corners from any rail array."""

    def __init__(self, internal_pts, port_centers, port_tangents, min_radius, bend_type="euler",
                 length_matching_groups=None, match_bend_count=True, on_straight_segments=False,
                 length_matching_bumps=0, obstacle_bboxes=None, two_bend_corner_detour=None,
                 ensure_min_dof=True, target_radius=None, route_spacing=3.0, bend_runway_factor=None):
        self.topo, self._rails0, self.applicable = extract_topology(
            internal_pts, port_centers, port_tangents, min_radius, bend_type=bend_type,
            length_matching_groups=length_matching_groups, match_bend_count=match_bend_count,
            on_straight_segments=on_straight_segments, length_matching_bumps=length_matching_bumps,
            obstacle_bboxes=obstacle_bboxes, two_bend_corner_detour=two_bend_corner_detour,
            ensure_min_dof=ensure_min_dof, target_radius=target_radius, route_spacing=route_spacing,
            bend_runway_factor=bend_runway_factor)
        self.reason = self.topo.get("reason", "")

    def init_params(self):
        return self._rails0

    def build_pivots(self, params):
        return build_manhattan_pivots(params, self.topo)
