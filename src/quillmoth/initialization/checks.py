"""Argument checks: malformed ports, obstacles and numbers raise a ValueError naming
the offending value before any routing starts."""

from __future__ import annotations

import numpy as np

from .geometry import _box_array, _engine, _fmt_box, _obstacle_box


def _require_runway_factor(value, name):
    import math

    factor = float(value)
    if not (math.isfinite(factor) and factor > 0):
        raise ValueError(f"{name} must be a positive finite number, got {value!r}")
    return factor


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
