"""Pivot arrays for the finetune: straight pivots between the ports, and Manhattan
routes spread over a common number of pivots per route."""

from __future__ import annotations

import jax.numpy as jnp
import numpy as np
from jax import Array

# Looked up in the module at each call, so that a stand-in put there is the one used.
from . import build as _build
from .checks import _OBSTACLE_FORMS, _checked_number
from .geometry import _pair
from .params import _routing_keywords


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
    routing = _routing_keywords(locals())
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
    skeletons = _build.build_skeletons(
        port_centers,
        port_tangents,
        initial_offset,
        obstacles,
        port_groups=port_groups,
        waypoints=waypoints,
        waypoint_shared=waypoint_shared,
        **routing,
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
