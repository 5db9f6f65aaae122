"""The small measures every strategy and the score share: ports and routes as float64
arrays, the axis and bundle tests in JAX's float, the engine's verdict over a set of
routes, crossings and overlaps between two routes, obstacle boxes, and the short forms
the messages name routes and boxes by."""

from __future__ import annotations

from quillmoth.manhattan_router import _segment_blocked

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


def _pair(port_centers, port_tangents, i):
    # float64, so that a route made from them ends exactly on the caller's port centres.
    s_pos, e_pos = _points64(port_centers[i])
    s_tan, e_tan = _points64(port_tangents[i])
    return s_pos, e_pos, s_tan, e_tan


def _snapped(sk, pc, i):
    # Route i judged as if it began and ended exactly on its ports.
    from quillmoth.manhattan_router.graph import _pinned

    return _pinned(sk, pc[i, 0], pc[i, 1])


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


def _count_overlaps(a, b, tol: float = 1e-06) -> int:
    return int(_engine().count_overlaps(_points64(a), _points64(b), float(tol)))


def _routes_overlap(a, b, tol: float = 1e-06) -> bool:
    return _count_overlaps(a, b, tol=tol) > 0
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


def _fmt_list(items):
    return "[" + ", ".join(str(int(i)) for i in items) + "]"


def _fmt_pairs(pairs):
    return "[" + ", ".join(_fmt_list(p) for p in pairs) + "]"


def _fmt_box(o):
    return "({:.1f}, {:.1f}, {:.1f}, {:.1f})".format(*_obstacle_box(o))
