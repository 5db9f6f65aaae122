"""`build_skeletons`: the port groups routed largest first, each group by its strategy."""

from __future__ import annotations

from dataclasses import replace

import jax.numpy as jnp
import numpy as np
from jax import Array

from quillmoth.bends import INIT_EULER_CLEARANCE_90 as _EULER_FACTOR
from quillmoth.manhattan_router import _skeleton_to_obstacles

# Looked up in the module at each call, so that a stand-in put there is the one used.
from . import bundle as _bundle
from . import chain as _chain
from . import mixed as _mixed
from . import negotiated as _negotiated
from . import single as _single
from . import waypoints as _waypoints
from .checks import _checked_number, _checked_obstacles, _checked_ports, _require_runway_factor
from .geometry import _fmt_list, _is_bundle, _pair
from .joints import _coincident_routes, _joint_keepouts, _warn_about_loops, _warn_near_joints
from .params import _RoutingParams, _routing_keywords
from .patches import _compute_port_patches
from .score import _warn_if_faulty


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
    routing = _routing_keywords(locals())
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
            route_skeletons=keepouts,
            waypoints=None if waypoints is None else [waypoints[g] if g < len(waypoints) else None for g in rows],
            **routing,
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
            skeletons[i] = _single._get_manhattan_skeleton(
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
        result = _waypoints._route_waypoints(port_centers, port_tangents, params, waypoints, waypoint_shared)
    elif batch_size == 1:
        result = _single._route_single(port_centers, port_tangents, params)
    elif params.negotiated_bundle_routing:
        result = _warn_if_faulty(
            "negotiated routing (negotiated_bundle_routing=True)",
            _negotiated._route_negotiated(port_centers, port_tangents, params),
            port_centers, port_tangents, params, real_obstacles, stacklevel=2,
        )
    elif _is_bundle(port_tangents):
        if params.backbone_bundle_routing:
            made = {}
            forced = _bundle._route_bundle(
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
            forced = _bundle._route_bundle(port_centers, port_tangents, params)
            result = _warn_if_faulty(
                "route_bundle: member-by-member routing (iterative_bundle_routing=True)",
                forced, port_centers, port_tangents, params, real_obstacles, stacklevel=2,
            )
        else:
            result = _chain._route_bundle_with_fallback(port_centers, port_tangents, params, real_obstacles)
    else:
        result = _mixed._route_mixed(port_centers, port_tangents, params)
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
