"""Blame: which obstacles the routes run through, and which of them to give up first
when nothing routes around them all."""

from __future__ import annotations

from .geometry import _as_obstacles, _box_array, _obstacle_box, _route_box_hits, _snapped


def _obstacle_hits(skeletons, port_centers, obstacles, dbu=None) -> dict[int, set[int]]:
    import numpy as np

    from quillmoth.manhattan_router import Obstacle as _Obstacle

    boxes = _as_obstacles(obstacles, _Obstacle)
    box_arr = _box_array(boxes)
    pc = np.asarray(port_centers, dtype=float)
    hits = {}
    for i, sk in enumerate(skeletons):
        if sk is None:
            continue
        s = _snapped(sk, pc, i)
        if len(s) < 2:
            continue
        for j in _route_box_hits(s, boxes, box_arr, dbu):
            hits.setdefault(j, set()).add(i)
    return hits


def _rank_blame(hits: dict[int, set[int]], obstacles, port_centers) -> list[int]:
    import numpy as np

    if not hits:
        return []
    pc = np.asarray(port_centers, dtype=float).reshape(-1, 2)
    xs = [pc[:, 0].min(), pc[:, 0].max()]
    ys = [pc[:, 1].min(), pc[:, 1].max()]
    for o in obstacles:
        x0, y0, x1, y1 = _obstacle_box(o)
        xs += [x0, x1]
        ys += [y0, y1]
    w = max(max(xs) - min(xs), 1e-9)
    h = max(max(ys) - min(ys), 1e-9)

    def _key(j: int):
        x0, y0, x1, y1 = _obstacle_box(obstacles[j])
        return (-len(hits[j]), -max((x1 - x0) / w, (y1 - y0) / h), j)

    return sorted(hits, key=_key)
