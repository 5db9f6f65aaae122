"""Room around a route: free distances to the other routes and the boxes, and whether a change keeps its spacing."""

import numpy as np

from quillmoth import _engine
from quillmoth.orthobind.corners import _f64, _unit, _route_concave_sign, _TOL
from quillmoth.orthobind.crossings import _any_route_crossing


def _segment_rows(polylines):
    """Every segment of the polylines as (S, 4) rows (ax, ay, bx, by)."""
    parts = []
    for pl in polylines:
        p = _f64(pl)
        if len(p) >= 2:
            parts.append(np.concatenate([p[:-1], p[1:]], axis=1))
    return np.ascontiguousarray(np.concatenate(parts)) if parts else np.empty((0, 4))


def _box_rows(obstacles):
    """Obstacle boxes as (M, 4) float64 rows; each box must unpack into four numbers."""
    rows = []
    for box in obstacles:
        x0, y0, x1, y1 = box
        rows.append((float(x0), float(y0), float(x1), float(y1)))
    return np.array(rows, dtype=np.float64).reshape(-1, 4)


def _ray_rooms(origins, directions, others, obstacles, clearance=0.0):
    """Free distance along each ray (directions normalized) to the other routes and the boxes."""
    return _engine.detour_ray_clearances(
        _f64(origins), _f64(directions), _segment_rows(others), _box_rows(obstacles), float(clearance), _TOL
    )


def _bulge_rooms(corners_pts, bulge_dirs, span_dirs, widths, others, obstacles, clearance=0.0):
    """Room of several rectangular bulges at once: per bulge, the smaller free distance along its
    bulge direction from its corner and from the far end of its span."""
    o = _f64(corners_pts)
    far = o + _f64(span_dirs) * np.asarray(widths, dtype=np.float64)[:, None]
    d = _f64(bulge_dirs)
    rooms = _ray_rooms(np.concatenate([o, far]), np.concatenate([d, d]), others, obstacles, clearance)
    n = len(o)
    return np.minimum(rooms[:n], rooms[n:])


def _excursion_gaps(before, after, others, obstacles):
    """Closest approach of what `after` changed from `before` to each other route, then to each box."""
    pts = [_f64(o) for o in others]
    flat = np.ascontiguousarray(np.concatenate(pts)) if pts else np.empty((0, 2))
    return _engine.detour_excursion_gaps(_f64(before), _f64(after), flat, [len(p) for p in pts],
                                         _box_rows(obstacles), 1e-6)


def _excursion_fits(before, after, others, obstacles, spacing=0.0):
    """Does what `after` changed from `before` keep `spacing` (centre to centre) from every other
    route and half of it from every box, without touching either, and cross nothing of its own
    route? Where `before` already came closer to a route or box, the changed part may come as
    close as `before` did, no closer, but never onto another route."""
    before, after = _f64(before), _f64(after)
    now = _excursion_gaps(before, after, others, obstacles)
    base = _excursion_gaps(np.empty((0, 2)), before, others, obstacles)
    n = len(others)
    want = np.concatenate([np.full(n, float(spacing)), np.full(len(now) - n, 0.5 * float(spacing))])
    tol = 1e-6
    # Touching another route is never allowed, also where the route as it was touched it elsewhere.
    if np.any(now < np.minimum(want, base) - tol) or np.any(now[:n] <= tol) or np.any((now <= tol) & (base > tol)):
        return False
    return not _any_route_crossing([after]) or _any_route_crossing([before])


def _first_fit(before, builds, others, obstacles, spacing):
    """The first of the candidate routes (an iterable, built lazily) that `_excursion_fits`, or None."""
    for after in builds:
        if after is not None and _excursion_fits(before, after, others, obstacles, spacing):
            return after
    return None


def _cross2(p, q):
    return float(p[0]) * float(q[1]) - float(p[1]) * float(q[0])


def _pt_polyline_dist(p, pl):
    """Distance from p to the nearest point of the polyline; inf without a segment."""
    return float(_engine.detour_point_segments_dist(float(p[0]), float(p[1]), _segment_rows((pl,))))


def _pt_box_dist(p, box):
    """Distance from p to the box, 0.0 inside or on its border."""
    return float(_engine.detour_point_boxes_dist(float(p[0]), float(p[1]), _box_rows((box,))))


def _ray_segment_t(o, d, a, b):
    """Ray parameter (>= 0) at which o + t d meets segment a-b; inf when parallel or missed."""
    return float(
        _engine.detour_ray_segment_t(
            float(o[0]), float(o[1]), float(d[0]), float(d[1]), float(a[0]), float(a[1]), float(b[0]), float(b[1]), _TOL
        )
    )


def _ray_box_t(o, d, box, clearance=0.0):
    """Ray parameter (>= 0) at which o + t d enters the box grown by `clearance`; 0.0 from inside."""
    x0, y0, x1, y1 = box
    return float(
        _engine.detour_ray_box_t(
            float(o[0]), float(o[1]), float(d[0]), float(d[1]), (float(x0), float(y0), float(x1), float(y1)),
            float(clearance),
        )
    )


def _ray_clearance(origin, direction, others, obstacles, reach, clearance=0.0):
    """Free distance along the ray to the nearest other-route segment or grown obstacle box;
    inf when nothing is hit. `reach` does not cap it: callers cap the result themselves."""
    return float(_ray_rooms([origin], [direction], others, obstacles, clearance)[0])


def _bulge_clearance(corner, bulge_dir, span_dir, width, others, obstacles, reach, clearance=0.0):
    """How deep a bulge `width` wide along `span_dir` can grow from `corner` along `bulge_dir`
    before one of its side edges meets another route or an obstacle."""
    return float(_bulge_rooms([corner], [bulge_dir], [span_dir], [float(width)], others, obstacles, clearance)[0])


def _open_side(corners, seg_idx, centroid, others, obstacles, probe):
    """Side (+1.0 left, -1.0 right of travel) for a staple or loop on segment `seg_idx`: the
    route's concave side, else the side with more room to the other routes at a probe tip;
    turned away from an obstacle near the chosen tip when the other tip is clearly freer."""
    c = np.asarray(corners)
    a, b = c[seg_idx], c[seg_idx + 1]
    u = _unit(a, b)
    perp = np.array([-u[1], u[0]])
    mid = 0.5 * (a + b)
    boxes = _box_rows(obstacles)

    def neighbor_clr(side):
        tip = mid + perp * side * probe
        return float(_engine.detour_point_segments_dist(float(tip[0]), float(tip[1]), segs))

    def obstacle_clr(side):
        tip = mid + perp * side * probe
        return float(_engine.detour_point_boxes_dist(float(tip[0]), float(tip[1]), boxes))

    concave = _route_concave_sign(c)
    if concave != 0.0:
        side = concave
    else:
        segs = _segment_rows(others)
        side = 1.0 if neighbor_clr(1.0) >= neighbor_clr(-1.0) else -1.0
    # Counted, not tested for truth, so that boxes may come as one array.
    if len(boxes):
        d_side, d_opp = obstacle_clr(side), obstacle_clr(-side)
        if d_side < probe and d_opp > d_side + 1.0:
            side = -side
    return side


def _staple_side(corners, centroid):
    """Side of the start-to-end line that faces the centroid (+1.0 on the line)."""
    c = np.asarray(corners)
    start, end = c[0], c[-1]
    axis = _unit(start, end)
    perp = np.array([-axis[1], axis[0]])
    ref = 0.5 * (start + end)
    return 1.0 if float(np.dot(np.asarray(centroid) - ref, perp)) >= 0 else -1.0
