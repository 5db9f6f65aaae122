"""Pairing and ordering of the start and end ports of a bundle.

`pairsort` works on port arrays; `sort_ports_gdsfactory` orders two lists of
port objects (anything with `center` and `orientation` in degrees) the way
kfactory sorts ports. Neither touches a layout library: ports are duck-typed.
"""

from __future__ import annotations

import reprlib
from typing import Any

import numpy as np
from jax import Array

__all__ = ["pairsort", "sort_ports_gdsfactory"]

# Keeps a zero mean tangent a zero vector instead of dividing by zero.
_NORM_EPS = 1e-12
# Mean start and end tangents closer than 60 degrees count as facing the same way.
_SAME_DIRECTION_DOT = 0.5


def pairsort(port_centers: Array, port_tangents: Array) -> tuple[np.ndarray, np.ndarray]:
    """Start and end permutations that pair the ports of a bundle.

    Pair k joins start port ``start_perm[k]`` to end port ``end_perm[k]``. Both
    sides are ordered by their projection on the normal of the mean start
    tangent; the end side runs the other way when both rows face alike, so the
    routes of a bundle that turns back nest instead of crossing. End ports level on
    that normal (a row along the start tangent) go by their position along the row,
    in the order in which the routes reaching it nest.
    """
    pc = np.asarray(port_centers)
    pt = np.asarray(port_tangents)
    n_routes = pc.shape[0]
    if n_routes <= 1:
        return np.arange(n_routes), np.arange(n_routes)
    # A short tangent array would still slice, and a NaN sorts anywhere: either
    # gives a pairing that looks valid.
    # Arrays that cannot be sliced as ports fail in the slicing below.
    sliceable = pc.ndim == 3 and pt.ndim == 3
    for name, a in (("port_centers", pc), ("port_tangents", pt)):
        if not sliceable:
            break
        if a.shape != (n_routes, 2, 2):
            raise ValueError(f"{name} must have shape ({n_routes}, 2, 2), got {a.shape}")
        bad = np.argwhere(~np.isfinite(a).all(axis=-1))
        if len(bad):
            i, k = (int(v) for v in bad[0])
            raise ValueError(f"{name}[{i}, {k}] is {a[i, k].tolist()}; every port must be finite")

    start_pos, end_pos = pc[:, 0, :], pc[:, 1, :]
    start_tan, end_tan = pt[:, 0, :], pt[:, 1, :]

    # The mean is taken before normalizing, so longer tangents weigh more.
    s = start_tan.mean(axis=0)
    s = s / (np.linalg.norm(s) + _NORM_EPS)
    e = end_tan.mean(axis=0)
    e = e / (np.linalg.norm(e) + _NORM_EPS)
    normal = np.array([-s[1], s[0]], dtype=float)

    start_proj = start_pos @ normal
    end_proj = end_pos @ normal
    start_perm = np.argsort(start_proj)
    same_direction = float(np.dot(s, e)) > _SAME_DIRECTION_DOT
    # End ports level across the bundle, in a row along the start tangent, tie on the
    # normal; left to the sort, they pair in whatever order it leaves and the routes
    # cross. Pair them so the routes nest. A row facing the starts is reached with one
    # turn: the start nearest the row turns into the nearest end, the far start runs on
    # to the far end. A row facing away is reached round its near corner, which nests
    # the other way round.
    towards = 1.0 if end_proj.mean() > start_proj.mean() else -1.0
    facing = float(e @ normal) * towards <= 0.0
    along = end_pos @ s
    end_perm = np.lexsort((-along if facing == (towards > 0) else along, end_proj))
    if same_direction:
        end_perm = end_perm[::-1]
    return start_perm, end_perm


def sort_ports_gdsfactory(
    start_ports: list[Any], end_ports: list[Any]
) -> tuple[list[Any], list[Any]]:
    """Order two port lists so that their i-th entries form the i-th pair.

    The end list is toured around the side its first port faces; the start
    list around the same side when it lies behind the end ports, else around
    the opposite side. The caller's lists and ports are left as they are.
    """
    if len(start_ports) != len(end_ports):
        raise ValueError("start_ports and end_ports must have equal length")
    if len(start_ports) <= 1:
        return list(start_ports), list(end_ports)

    _check_ports(start_ports, "start_ports")
    _check_ports(end_ports, "end_ports")

    sx, sy = _port_bbox(start_ports)
    ex, ey = _port_bbox(end_ports)
    vx, vy = sx - ex, sy - ey

    end_side = _port_angle(end_ports[0])
    # Same side when the start group lies strictly behind the end ports'
    # facing direction; otherwise (a zero offset included) the opposite one.
    if end_side == 0:
        behind = vx < 0
    elif end_side == 1:
        behind = vy < 0
    elif end_side == 2:
        behind = vx > 0
    else:
        behind = vy > 0
    start_side = end_side if behind else (end_side + 2) % 4

    return (
        _sort_ports_like_kfactory(start_ports, start_side, clockwise=True),
        _sort_ports_like_kfactory(end_ports, end_side, clockwise=False),
    )


def _port_bbox(ports: list[Any]) -> tuple[float, float]:
    """Centre of the bounding box of the port centres."""
    xs = [float(p.center[0]) for p in ports]
    ys = [float(p.center[1]) for p in ports]
    return (min(xs) + max(xs)) / 2, (min(ys) + max(ys)) / 2


def _port_angle(port: Any) -> int:
    """Side a port faces: 0 +x, 1 +y, 2 -x, 3 -y (halves round to even)."""
    return round(float(port.orientation) / 90.0) % 4


def _sort_ports_like_kfactory(
    ports: list[Any], target_side: int, *, clockwise: bool
) -> list[Any]:
    """One counter-clockwise tour of the banks from the side before the target.

    Banks come in the order target-1, target, target+1, then the back side;
    with ``clockwise`` false the whole tour is reversed.
    """
    banks: list[list[Any]] = [[], [], [], []]
    for port in ports:
        banks[_port_angle(port)].append(port)
    back = (target_side + 2) % 4
    order = ((target_side - 1) % 4, target_side % 4, (target_side + 1) % 4, back)
    result = [port for side in order for port in _sort_port_bank(banks[side])]
    if not clockwise:
        result.reverse()
    return result


def _sort_port_bank(ports: list[Any]) -> list[Any]:
    """Ports of one side, walked counter-clockwise along that side (stable)."""
    if not ports:
        return []
    side = _port_angle(ports[0])
    if side == 0:
        key = lambda p: float(p.center[1])  # noqa: E731
    elif side == 1:
        key = lambda p: -float(p.center[0])  # noqa: E731
    elif side == 2:
        key = lambda p: -float(p.center[1])  # noqa: E731
    else:
        key = lambda p: float(p.center[0])  # noqa: E731
    return sorted(ports, key=key)


# What reading a port's numbers can raise; a bad port is re-raised as the same
# kind of error, naming where the port sits so the user can find it.
_PORT_ERRORS = (AttributeError, TypeError, ValueError, OverflowError, IndexError, KeyError)


def _check_ports(ports: list[Any], name: str) -> None:
    for i, port in enumerate(ports):
        where = f"{name}[{i}]"
        try:
            center = port.center
            orientation = port.orientation
        except AttributeError as exc:
            raise AttributeError(f"{where}: {exc}") from exc
        try:
            float(center[0])
            float(center[1])
        except _PORT_ERRORS as exc:
            raise _same_kind(exc)(
                f"{where}: center {reprlib.repr(center)} cannot be read as two numbers ({exc})"
            ) from exc
        try:
            _port_angle(port)
        except _PORT_ERRORS as exc:
            raise _same_kind(exc)(
                f"{where}: orientation {reprlib.repr(orientation)} is not a finite angle "
                f"in degrees ({exc})"
            ) from exc


def _same_kind(exc: BaseException) -> type[Exception]:
    return next(kind for kind in _PORT_ERRORS if isinstance(exc, kind))
