"""What both bundle strategies use: points and port rows for the engine, the bundle's
direction across and its lane order, the port-row check, and boxes (reading, windowing,
growing, keep-outs of a routed member, a member run through one)."""

import numpy as np

from quillmoth.manhattan_router.graph import Obstacle, _length

from quillmoth import _engine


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


def _check_members(sp, ep, st, et, route_spacing):
    """One (B, 2) row per member in each port array, and a usable spacing: a short
    array would pair members with the wrong ports."""
    names = ("start_positions", "end_positions", "start_tangents", "end_tangents")
    for name, a in zip(names, (sp, ep, st, et)):
        if a.ndim != 2 or a.shape[1] != 2 or len(a) != len(sp):
            raise ValueError(f"{name} must have shape ({len(sp)}, 2) like start_positions, got {a.shape}")
    _length(route_spacing, "route_spacing")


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


def _inflate_obstacle_bboxes(obstacles, margin):
    """The boxes grown by `margin` on every side, as new 4-tuples."""
    if obstacles is None or len(obstacles) == 0:
        return []
    if margin <= 1e-9:
        return list(obstacles)
    grown = _engine.bundle_grow_boxes(_box_rows(obstacles, _unpack4), float(margin))
    return [tuple(b) for b in grown.tolist()]


def _hits_real_obstacle(skel, full_idx):
    """Does some segment of the skeleton run through a box of the index?"""
    if skel is None or len(skel) < 2:
        return False
    for i in range(len(skel) - 1):
        if full_idx.blocked(skel[i, 0], skel[i, 1], skel[i + 1, 0], skel[i + 1, 1]):
            return True
    return False


def _skeleton_to_obstacles(skeleton, spacing, port_pitch=None, nested_rows=False):
    """Keep-out boxes of a routed skeleton: one (x_min, y_min, x_max, y_max) per segment;
    with `nested_rows`, short past the bends onto the port legs (see the engine's
    keepout_boxes)."""
    pts = np.asarray(skeleton)
    half_port = spacing
    if port_pitch is not None and port_pitch > 1e-9 and 0.8 * port_pitch < spacing:
        # Narrower at the ports so that a box never covers a neighbour's port.
        half_port = 0.8 * port_pitch
    if len(pts) < 2:
        return []
    boxes = _engine.bundle_keepout_boxes(_points(pts), float(spacing), float(half_port), nested_rows=nested_rows)
    return [tuple(b) for b in boxes.tolist()]
