"""The rail topology of a routed batch, as the constrained finetune takes it."""

import warnings

import jax.numpy as jnp
import numpy as np

from quillmoth.bends import INIT_EULER_CLEARANCE_90 as _EULER_90DEG_FACTOR
from quillmoth.orthobind.corners import _collapse_to_corners, _is_manhattan, _raw_slack
from quillmoth.orthobind.crossings import _undo_new_faults
from quillmoth.orthobind.detours import _apply_monotone_detour, _ensure_min_dof
from quillmoth.orthobind.groups import _match_group_bend_counts


_ARC_90DEG_FACTOR = 1.0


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
    # The group pass reorients routes in place; the final check compares with these.
    routed = [np.array(c, copy=True) for c in raw_corners]

    centroid = np.vstack(raw_corners).mean(axis=0)
    if obstacle_bboxes is None:
        obstacles = ()
    else:
        ob = np.asarray(obstacle_bboxes, dtype=np.float64)
        ob = ob.reshape(ob.shape[0], int(np.prod(ob.shape[1:])))[:, :4]
        lo, hi = np.minimum(ob[:, :2], ob[:, 2:]), np.maximum(ob[:, :2], ob[:, 2:])
        # A box without interior is no obstacle, as in the costs; it is also how "none" is written.
        real = np.all(hi > lo, axis=1)
        obstacles = np.concatenate([lo, hi], axis=1)[real].tolist()
    notes = []
    exempt = set()

    if match_bend_count and length_matching_groups:
        corners_list = _match_group_bend_counts(
            raw_corners, length_matching_groups, centroid, floor, width, on_straight_segments,
            length_matching_bumps, obstacles=obstacles, two_bend_corner_detour=two_bend_corner_detour,
            route_spacing=route_spacing, notes=notes, exempt=exempt)
    else:
        corners_list = [np.array(c, copy=True) for c in raw_corners]
        for b in range(n_routes):
            if in_group[b] and _raw_slack(raw_corners[b]) < 1.0:
                others = corners_list[:b] + corners_list[b + 1:]
                corners_list[b] = _apply_monotone_detour(raw_corners[b], centroid, floor, width, others=others,
                                                         obstacles=obstacles, notes=notes, label=f"route {b}",
                                                         spacing=route_spacing)
    if ensure_min_dof:
        corners_list = _ensure_min_dof(corners_list, centroid, floor, width, obstacles=obstacles,
                                       two_bend=two_bend_corner_detour, notes=notes, spacing=route_spacing)
    corners_list = _undo_new_faults(routed, corners_list, notes)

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
    # A group's longest route needs no freedom when the others can grow to it.
    dof_missing = [j for j in range(n_routes)
                   if in_group[j] and j not in exempt and _raw_slack(np.asarray(corners_list[j])) < 1.0]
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
