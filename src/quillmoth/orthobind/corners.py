"""Corner lists and their measures.

A route is a corner list: a (K, 2) array whose rows 0 and K-1 are its port centres and whose
rows in between are its bends in travel order; segment i runs from row i to row i+1. Every
function of the package returns new arrays and leaves its arguments alone, apart from
appending to `notes` (and the group pass `_reorient_and_nest`, which replaces entries of the
list it is given). The loops over other routes' segments and obstacle boxes, and the drawing
of the detour shapes, run in the engine; the choices stay in Python.
"""

import numpy as np

from quillmoth import _engine


def _f64(points):
    """A contiguous float64 (N, 2) view of points, as the engine takes them."""
    return np.ascontiguousarray(points, dtype=np.float64).reshape(-1, 2)


def _unit(a, b):
    """Unit direction from a to b; the 1e-9 keeps a zero-length step finite (direction zero)."""
    d = b - a
    return d / (np.linalg.norm(d) + 1e-9)


def _collapse_to_corners(pivots_np):
    """Corner list (K, 2) and per-segment horizontal flags of routed points.

    Repeated points go first, then every point at which the route does not change between
    horizontal and vertical, so a run of collinear points keeps only its ends and a point
    where the route doubles back along one axis is dropped too.
    """
    pts = np.asarray(pivots_np)
    dtype = pts.dtype if np.issubdtype(pts.dtype, np.floating) else np.float64
    corners = _engine.detour_collapse(_f64(pts), 1e-6, 1e-5).astype(dtype, copy=False)
    d = np.diff(corners, axis=0)
    return corners, np.abs(d[:, 0]) > np.abs(d[:, 1])


def _is_manhattan(corners, tol=0.001):
    d = np.diff(np.asarray(corners), axis=0)
    return bool(np.all(np.minimum(np.abs(d[:, 0]), np.abs(d[:, 1])) < tol))


def _raw_slack(corners):
    """L1 path length minus the L1 distance between the ends: 0 for a monotone route."""
    c = np.asarray(corners)
    path_len = float(_engine.polyline_manhattan_length(_f64(c)))
    l1 = float(abs(c[-1, 0] - c[0, 0]) + abs(c[-1, 1] - c[0, 1]))
    return path_len - l1


def _corner_uv(corners, ci):
    c = np.asarray(corners)
    return _unit(c[ci - 1], c[ci]), _unit(c[ci], c[ci + 1])


def _longest_interior_segment(corners):
    seglen = np.linalg.norm(np.diff(np.asarray(corners), axis=0), axis=1)
    n = len(seglen)
    first, stop = (1, n - 1) if n >= 3 else (0, n)
    return first + int(np.argmax(seglen[first:stop]))


def _bend_count(corners):
    return len(corners) - 2


def _note(notes, msg):
    if notes is not None:
        notes.append(msg)


def _seg_axis(a, b):
    d = np.asarray(b) - np.asarray(a)
    return 0 if abs(d[0]) >= abs(d[1]) else 1


def _route_concave_sign(corners, tol=1e-9):
    """+1.0 when the route turns counter-clockwise overall, -1.0 clockwise, 0.0 balanced.

    Each turn weighs by the product of its two leg lengths, so long legs count more.
    """
    d = np.diff(np.asarray(corners), axis=0)
    z = float(np.sum(d[:-1, 0] * d[1:, 1] - d[:-1, 1] * d[1:, 0]))
    if z > tol:
        return 1.0
    if z < -tol:
        return -1.0
    return 0.0


def _interior_side(corners, seg_idx, centroid):
    s = _route_concave_sign(corners)
    if s != 0.0:
        return s
    c = np.asarray(corners)
    a, b = c[seg_idx], c[seg_idx + 1]
    u = _unit(a, b)
    left_normal = np.array([-u[1], u[0]])
    mid = (a + b) / 2
    return 1.0 if float(np.dot(np.asarray(centroid) - mid, left_normal)) >= 0 else -1.0


_TOL = 1e-9


def _seglens(c):
    return np.linalg.norm(np.diff(c, axis=0), axis=1)
