"""Detour primitives, Manhattan topology and the rail parametrization of routes."""

import operator
import warnings

import jax.numpy as jnp
import numpy as np

from quillmoth import _engine
from quillmoth.bends import INIT_EULER_CLEARANCE_90 as _EULER_90DEG_FACTOR

_ARC_90DEG_FACTOR = 1.0


# ---------------------------------------------------------------------------
# Detour primitives. A route is a corner list: a (K, 2) array whose rows 0 and
# K-1 are its port centres and whose rows in between are its bends in travel
# order; segment i runs from row i to row i+1. Every function returns new
# arrays and leaves its arguments alone, apart from appending to `notes` (and
# the group pass `_reorient_and_nest`, which replaces entries of the list it is
# given). The loops over other routes' segments and obstacle boxes, and the
# drawing of the detour shapes, run in the engine; the choices stay here.
# ---------------------------------------------------------------------------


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


def _straight_staple(corners, depth, off, side, off_hi=None):
    """Six-row staple on a straight route: legs `off` from the start and `off_hi` (default
    `off`) from the end, bulging `depth` to `side` of travel; adds 2 * depth of length."""
    h = off if off_hi is None else off_hi
    return _engine.detour_staple(_f64(corners), float(depth), float(off), float(h), float(side))


def _corner_stair(corners, ci, delta, step):
    """Corner `ci` as a two-step stair: two more bends, the same length."""
    return _engine.detour_stair(_f64(corners), int(ci), float(delta), float(step))


def _corner_hole(corners, ci, delta, step, mirror=False):
    """Corner `ci` with a two-bend hole that bulges `delta` and spans `step`: 2 * delta longer."""
    return _engine.detour_hole(_f64(corners), int(ci), float(delta), float(step), bool(mirror))


def _hole_bulge_dir(corners, ci, mirror):
    u, v = _corner_uv(corners, ci)
    return -v if mirror else u


def _hole_span_dir(corners, ci, mirror):
    u, v = _corner_uv(corners, ci)
    return -u if mirror else v


def _straight_segment_loop(corners, seg_idx, depth, width, side, center=None):
    """Segment `seg_idx` with a rectangular loop `width` wide around `center` (default: the
    segment's midpoint), `depth` deep on `side` of travel: four more bends, 2 * depth longer."""
    mid = None if center is None else tuple(np.asarray(center, dtype=np.float64).reshape(2))
    return _engine.detour_loop(_f64(corners), int(seg_idx), float(depth), float(width), float(side), mid)


_TOL = 1e-9


def _req(terminal, floor):
    """Straight run a segment end needs: half the floor at a port, the floor at a bend."""
    return 0.5 * floor if terminal else floor


def _loop_ends(corners, seg_idx, floor):
    n = len(corners) - 1
    return (_req(seg_idx == 0, floor), _req(seg_idx == n - 1, floor))


def _loop_sizes(seglen, floor, req_lo=None, req_hi=None):
    """(depth, mouth) of a loop on a segment of length `seglen`, or None when it does not fit."""
    if req_lo is None:
        req_lo = floor
    if req_hi is None:
        req_hi = floor
    if seglen < floor + req_lo + req_hi - _TOL:
        return None
    return (floor, floor)


def _loop_center(corners, seg_idx, floor, mouth):
    """Loop centre on the segment: its midpoint, pushed along it only as far as the runs at its
    ends require (the end run wins when the segment is too short for both)."""
    c = np.asarray(corners)
    a, b = c[seg_idx], c[seg_idx + 1]
    req_lo, req_hi = _loop_ends(c, seg_idx, floor)
    seglen = float(np.linalg.norm(b - a))
    u = (b - a) / (seglen + 1e-9)
    t = float(min(max(0.5 * seglen, req_lo + mouth / 2), seglen - req_hi - mouth / 2))
    return a + u * t


def _staple_sizes(run, floor):
    """(depth, off) of a centred staple on a straight run, or None below two floors."""
    if run < 2.0 * floor - _TOL:
        return None
    return (floor, 0.5 * (run - floor))


def _hole_sizes(segp, segn, in_terminal, out_terminal, floor, mirror=False):
    """(delta, step) of a two-bend hole, or None when the leg it lands on is too short: the
    outgoing leg, or the incoming one when mirrored."""
    if mirror:
        if segp < floor + _req(in_terminal, floor) - _TOL:
            return None
    elif segn < floor + _req(out_terminal, floor) - _TOL:
        return None
    return (floor, floor)


def _stair_sizes(segp, segn, in_terminal, out_terminal, floor):
    if segp < floor + _req(in_terminal, floor) - _TOL:
        return None
    if segn < floor + _req(out_terminal, floor) - _TOL:
        return None
    return (floor, floor)


def _seglens(c):
    return np.linalg.norm(np.diff(c, axis=0), axis=1)


def _feasible_stair_corner(corners, floor):
    """The corner whose shorter leg is longest among those that take a stair, or None."""
    ranked = _stair_corners(corners, floor)
    return ranked[0] if ranked else None


def _feasible_hole(corners, floor, others=(), obstacles=(), need=None):
    """(ci, mirror) of the two-bend hole with the most bulge room (rounded to 1 nm), the longer
    shorter leg on ties; None when no corner can take one. The room is not capped and not
    compared with anything here, so `need` does not change the choice."""
    ranked = _hole_candidates(corners, floor, others, obstacles)
    return ranked[0] if ranked else None


def _hole_candidates(corners, floor, others=(), obstacles=()):
    """Every (ci, mirror) that takes a two-bend hole, best first in `_feasible_hole`'s order."""
    c = np.asarray(corners)
    k = len(c)
    if k <= 2:
        return []
    seglen = _seglens(c)
    cands, origins, bulges, spans, widths = [], [], [], [], []
    for ci in range(1, k - 1):
        segp, segn = float(seglen[ci - 1]), float(seglen[ci])
        for mirror in (False, True):
            sizes = _hole_sizes(segp, segn, ci - 1 == 0, ci + 1 == k - 1, floor, mirror)
            if sizes is None:
                continue
            cands.append((ci, mirror, min(segp, segn)))
            origins.append(c[ci])
            bulges.append(_hole_bulge_dir(c, ci, mirror))
            spans.append(_hole_span_dir(c, ci, mirror))
            widths.append(float(sizes[1]))
    if not cands:
        return []
    rooms = _bulge_rooms(origins, bulges, spans, widths, others, obstacles)
    keys = [(round(float(room), 3), shorter) for (_, _, shorter), room in zip(cands, rooms)]
    # A stable sort keeps the earlier candidate first among equal keys.
    order = sorted(range(len(cands)), key=lambda i: keys[i], reverse=True)
    return [cands[i][:2] for i in order]


def _hole_at(corners, ci, mirror, floor):
    """The route with the two-bend hole (ci, mirror) at its feasible size."""
    c = np.asarray(corners)
    seglen = _seglens(c)
    sizes = _hole_sizes(float(seglen[ci - 1]), float(seglen[ci]), ci - 1 == 0, ci + 1 == len(c) - 1, floor, mirror)
    return _corner_hole(c, ci, sizes[0], sizes[1], mirror)


def _feasible_loop_segment(corners, floor, anchor=None):
    """Segment that hosts a four-bend loop: the longest feasible one, or with `anchor` the one
    whose midpoint is nearest to it; None when none fits. Routes of one or two segments may
    carry the loop on a port-side segment."""
    ranked = _loop_candidates(corners, floor, anchor)
    return ranked[0] if ranked else None


def _loop_candidates(corners, floor, anchor=None):
    """Every segment that takes a four-bend loop, best first in `_feasible_loop_segment`'s order."""
    c = np.asarray(corners)
    seglen = _seglens(c)
    n = len(seglen)
    cand = range(1, n - 1) if n >= 3 else range(n)
    feasible = [i for i in cand if _loop_sizes(float(seglen[i]), floor, *_loop_ends(c, i, floor)) is not None]
    if not feasible:
        return []
    if anchor is None:
        score = -seglen[feasible]
    else:
        mids = 0.5 * (c[feasible] + c[np.asarray(feasible) + 1])
        score = np.linalg.norm(mids - np.asarray(anchor, dtype=np.float64), axis=1)
    return [feasible[i] for i in np.argsort(score, kind="stable")]


def _loop_at(corners, seg_idx, floor, side):
    """The route with a four-bend loop on segment `seg_idx` at its feasible size, on `side`."""
    c = np.asarray(corners)
    depth, mouth = _loop_sizes(float(_seglens(c)[seg_idx]), floor, *_loop_ends(c, seg_idx, floor))
    return _straight_segment_loop(c, seg_idx, depth, mouth, side, center=_loop_center(c, seg_idx, floor, mouth))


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


_STAPLE_POSITIONS = 33


def _pick_primitive(corners, floor, need, centroid, others, obstacles, two_bend):
    """("hole", (ci, mirror)), ("loop", seg_idx) or (None, None) for the next length excursion.

    `two_bend` True allows holes only, False loops only (tested by identity). With both allowed
    a hole is taken only when its bulge can reach the full `need`.
    """
    hole = None if two_bend is False else _feasible_hole(corners, floor, others, obstacles, need)
    loop_si = None if two_bend is True else _feasible_loop_segment(corners, floor, anchor=centroid)
    if loop_si is None:
        return ("hole", hole) if hole is not None else (None, None)
    if hole is None:
        return ("loop", loop_si)
    ci, mirror = hole
    c = np.asarray(corners)
    k = len(c)
    seglen = _seglens(c)
    sizes = _hole_sizes(float(seglen[ci - 1]), float(seglen[ci]), ci - 1 == 0, ci + 1 == k - 1, floor, mirror)
    room = _bulge_clearance(
        c[ci], _hole_bulge_dir(c, ci, mirror), _hole_span_dir(c, ci, mirror), sizes[1], others, obstacles, need
    )
    return ("hole", hole) if room >= need - _TOL else ("loop", loop_si)


def _add_staple(corners, centroid, floor, others, obstacles, notes, label, need=None, spacing=0.0):
    """The straight route with the staple that has the most room (up to the larger of its depth
    and `need`), on the open side where that ties, nearest the middle after that, among the
    staples that keep `spacing` from the other routes and clear of the boxes; the route as it
    was, with a note, when none does."""
    c = np.asarray(corners)
    run = float(np.linalg.norm(c[-1] - c[0]))
    sizes = _staple_sizes(run, floor)
    if sizes is None:
        _note(
            notes,
            f"{label}: straight run {run:.1f} um < {2 * floor:.1f} um, no feasible staple; "
            "route keeps 0 bends and no length DOF",
        )
        return c
    depth, off = sizes
    default_side = _open_side(c, 0, centroid, others, obstacles, 3.0 * floor)
    mouth = run - 2.0 * off
    reach = float(depth) if need is None else max(float(depth), float(need))
    start, end = c[0], c[-1]
    axis = (end - start) / (run + 1e-9)
    perp = np.array([-axis[1], axis[0]])
    lo = 0.5 * floor + 0.5 * mouth
    hi = run - 0.5 * floor - 0.5 * mouth
    if hi <= lo + _TOL:
        builds = (_straight_staple(c, depth, off, side) for side in (default_side, -default_side))
        return _staple_or_note(c, builds, others, obstacles, spacing, notes, label)
    n = _STAPLE_POSITIONS
    cands = [(lo + (hi - lo) * k / (n - 1), side) for k in range(n) for side in (default_side, -default_side)]
    t = np.array([t for t, _ in cands])[:, None]
    d = np.array([perp * side for _, side in cands])
    e0 = start + axis * (t - 0.5 * mouth)
    e1 = start + axis * (t + 0.5 * mouth)
    rays = _ray_rooms(np.concatenate([e0, e1]), np.concatenate([d, d]), others, obstacles)
    rooms = np.minimum(rays[: len(cands)], rays[len(cands) :])
    keys = [(min(float(room), reach), side == default_side, -abs(t_k - 0.5 * run))
            for (t_k, side), room in zip(cands, rooms)]
    order = sorted(range(len(cands)), key=lambda i: keys[i], reverse=True)
    builds = (_straight_staple(c, depth, cands[i][0] - 0.5 * mouth, cands[i][1], off_hi=run - cands[i][0] - 0.5 * mouth)
              for i in order)
    return _staple_or_note(c, builds, others, obstacles, spacing, notes, label)


def _staple_or_note(c, builds, others, obstacles, spacing, notes, label):
    out = _first_fit(c, builds, others, obstacles, spacing)
    if out is None:
        _note(notes, f"{label}: no staple keeps {spacing:g} um from the other routes and clear of the obstacles; "
                     "route keeps 0 bends and no length DOF")
        return c
    return out


def _apply_monotone_detour(corners, centroid, floor, width, others=(), obstacles=(), notes=None, label="",
                           spacing=0.0):
    """One length excursion: a staple on a straight route, else the two-bend hole with the most
    room among those that keep `spacing` from the other routes and clear of the boxes.
    `width` is not read."""
    c = np.asarray(corners)
    if _bend_count(c) == 0:
        return _add_staple(c, centroid, floor, others, obstacles, notes, label, spacing=spacing)
    holes = _hole_candidates(c, floor, others, obstacles)
    if not holes:
        _note(notes, f"{label}: no corner can host a feasible length DOF; route left as routed")
        return c
    out = _first_fit(c, (_hole_at(c, ci, mirror, floor) for ci, mirror in holes), others, obstacles, spacing)
    if out is None:
        _note(notes, f"{label}: no hole keeps {spacing:g} um from the other routes and clear of the obstacles; "
                     "route left as routed")
        return c
    return out


def _add_dof_excursions(
    corners, n, centroid, floor, width, others=(), obstacles=(), two_bend=None, need=None, notes=None, label="",
    spacing=0.0,
):
    """Up to `n` length excursions, each asked to reach at least `floor`: a staple first on a
    straight route (placed whatever `n` is), then holes or loops chosen afresh on the grown
    route, the preferred one when it keeps `spacing` from the other routes and clear of the
    boxes, else the first other host and side that does. Stops with a note at the first
    excursion that finds no host or no placement. `width` is not read."""
    probe = 3.0 * floor
    need = floor if need is None else max(float(need), floor)
    c = np.asarray(corners)
    remaining = n
    if _bend_count(c) == 0:
        out = _add_staple(c, centroid, floor, others, obstacles, notes, label, need=need, spacing=spacing)
        if out.shape == c.shape:
            return c
        c = out
        remaining = n - 1
    for _ in range(max(remaining, 0)):
        kind, idx = _pick_primitive(c, floor, need, centroid, others, obstacles, two_bend)
        if kind is None:
            _note(
                notes,
                f"{label}: no host for a length DOF — needs an interior segment >= {3 * floor:.1f} um for a +4 "
                f"loop or a corner with an outgoing leg >= {2 * floor:.1f} um for a +2 hole (longest interior "
                f"segment is {_longest_host(c):.1f} um); not added",
            )
            return c
        out = _first_fit(c, _excursion_builds(c, kind, idx, floor, centroid, others, obstacles, two_bend, probe),
                         others, obstacles, spacing)
        if out is None:
            _note(notes, f"{label}: no length DOF keeps {spacing:g} um from the other routes and clear of the "
                         "obstacles; not added")
            return c
        c = out
    return c


def _excursion_builds(c, kind, idx, floor, centroid, others, obstacles, two_bend, probe):
    """The preferred excursion (kind, idx), then every other hole and loop the route takes."""

    def loops(si):
        side = _open_side(c, si, centroid, others, obstacles, probe)
        yield _loop_at(c, si, floor, side)
        yield _loop_at(c, si, floor, -side)

    if kind == "hole":
        yield _hole_at(c, *idx, floor)
    else:
        yield from loops(idx)
    if two_bend is not False:
        for hole in _hole_candidates(c, floor, others, obstacles):
            if kind != "hole" or hole != tuple(idx):
                yield _hole_at(c, *hole, floor)
    if two_bend is not True:
        for si in _loop_candidates(c, floor, centroid):
            if kind != "loop" or si != idx:
                yield from loops(si)


def _longest_host(corners):
    c = np.asarray(corners)
    if len(c) < 2:
        return 0.0
    i = _longest_interior_segment(c)
    return float(np.linalg.norm(c[i + 1] - c[i]))


def _ensure_min_dof(corners_list, centroid, floor, width, obstacles=(), two_bend=None, notes=None, spacing=0.0):
    """Every straight or L-shaped route with one length excursion; others pass unchanged. Each
    excursion keeps `spacing` from the other routes as they stand, earlier excursions included."""
    out = [np.asarray(c) for c in corners_list]
    for b, c in enumerate(out):
        if len(c) > 3:
            continue
        out[b] = np.asarray(
            _add_dof_excursions(
                c, 1, centroid, floor, width, others=out[:b] + out[b + 1 :], obstacles=obstacles,
                two_bend=two_bend, notes=notes, label=f"route {b} (ensure_min_dof)", spacing=spacing,
            )
        )
    return out


def _find_u(corners):
    """(i, ax, mouth, wall) of the deepest U-shape (rows i .. i+3: two opposite arms along `ax`
    whose open ends lie on one line across it), the lowest i on equal depths; None without one."""
    c = np.asarray(corners, dtype=float)
    if len(c) < 4:
        return None
    seg = np.diff(c, axis=0)
    i = np.arange(len(c) - 3)
    ax = np.where(np.abs(seg[i, 0]) > np.abs(seg[i, 1]), 0, 1)
    ok = (
        (np.abs(seg[i + 1, ax]) <= _TOL)
        & (np.abs(seg[i + 2, 1 - ax]) <= _TOL)
        & (seg[i, ax] * seg[i + 2, ax] < -_TOL)
        & (np.abs(c[i + 3, ax] - c[i, ax]) <= _TOL)
    )
    if not ok.any():
        return None
    depth = np.where(ok, np.abs(c[i, ax] - c[i + 1, ax]), -np.inf)
    j = int(np.argmax(depth))
    a = int(ax[j])
    return (j, a, float(c[j, a]), float(c[j + 1, a]))


def _u_arms(corners, i, ax):
    c = np.asarray(corners, dtype=float)
    a, b = float(c[i, 1 - ax]), float(c[i + 2, 1 - ax])
    return (min(a, b), max(a, b))


def _flip_u(corners, i, ax):
    """The U at `i` mirrored across its mouth line (same path length, opening the other way)."""
    c = np.array(corners, dtype=float)
    mouth, wall = c[i, ax], c[i + 1, ax]
    c[i + 1, ax] = c[i + 2, ax] = mouth + mouth - wall
    return c


def _widen_u(corners, i, ax, lo, hi):
    """The U at `i` with its upper arm moved to `hi` and its other arm to `lo`."""
    c = np.array(corners, dtype=float)
    a_lo, a_hi = _u_arms(c, i, ax)
    for k in (i, i + 1):
        c[k, 1 - ax] = hi if abs(c[k, 1 - ax] - a_hi) < _TOL else lo
    for k in (i + 2, i + 3):
        c[k, 1 - ax] = lo if abs(c[k, 1 - ax] - a_lo) < _TOL else hi
    return c


def _u_at_port(corners, i):
    """Does the U at `i` open at a port row? Flipping it would turn the port's segment around and
    widening it would move the port, so such U's are left as routed."""
    return i == 0 or i + 3 == len(corners) - 1


def _reorient_and_nest(group, raw_corners, raw_len, floor, route_spacing, others_of, obstacles):
    """Turn the U-shapes of the group's short routes towards the freer side of their mouth line,
    then widen the U's so that, from the longest route to the shortest, each encloses the
    previous one on the same axis by `route_spacing`. A flip or a widening that would come
    within `route_spacing` of another route (or half of it of a box) is not made. Replaces
    entries of `raw_corners`; returns None."""
    us = {}
    for r in group:
        found = _find_u(raw_corners[r])
        if found is not None and not _u_at_port(raw_corners[r], found[0]):
            us[r] = found
    if not us:
        return None
    gmax = max(raw_len[r] for r in group)
    for r in sorted(us, key=lambda r: raw_len[r]):
        i, ax, mouth, wall = us[r]
        half_deficit = 0.5 * (gmax - raw_len[r])
        need = half_deficit if half_deficit > floor else floor
        if need <= floor + _TOL:
            continue
        d = np.zeros(2)
        d[ax] = 1.0 if wall > mouth else -1.0
        lo, hi = _u_arms(raw_corners[r], i, ax)
        base = np.array(np.asarray(raw_corners[r], dtype=float)[i])
        rooms = {}
        for sign, room in ((1.0, "here"), (-1.0, "there")):
            acc = np.inf
            for arm in (lo, hi):
                o = base.copy()
                o[ax] = mouth
                o[1 - ax] = arm
                acc = min(acc, _ray_clearance(o, d * sign, others_of(r), obstacles, need))
            rooms[room] = acc
        flipped = _flip_u(raw_corners[r], i, ax)
        if rooms["there"] > rooms["here"] + _TOL and _excursion_fits(raw_corners[r], flipped, others_of(r),
                                                                     obstacles, route_spacing):
            raw_corners[r] = flipped
            found = _find_u(raw_corners[r])
            if found is not None and not _u_at_port(raw_corners[r], found[0]):
                us[r] = found
    # Arms are nested only within one axis: an arm position on the other axis means nothing here.
    prev = {}
    for r in sorted(us, key=lambda r: gmax - raw_len[r]):
        i, ax = us[r][:2]
        p_lo, p_hi = _u_arms(raw_corners[r], i, ax)
        if ax in prev:
            lo, hi = prev[ax]
            want_lo = lo - route_spacing if lo - route_spacing < p_lo else p_lo
            want_hi = hi + route_spacing if hi + route_spacing > p_hi else p_hi
            if want_lo < p_lo - _TOL or want_hi > p_hi + _TOL:
                grown = _widen_u(raw_corners[r], i, ax, want_lo, want_hi)
                if float(np.min(_seglens(grown))) >= 0.5 * floor - _TOL and _excursion_fits(
                        raw_corners[r], grown, others_of(r), obstacles, route_spacing):
                    raw_corners[r] = grown
                    p_lo, p_hi = want_lo, want_hi
        prev[ax] = (p_lo, p_hi)
    return None


def _fill_stairs_to(corners, target, floor, others=(), obstacles=(), notes=None, label="", spacing=0.0):
    """Two bends at a time up to `target`: a stair (no length) wherever a corner takes one, else
    the two-bend hole with the most room; a note when neither fits anywhere. When the chosen one
    would come within `spacing` of another route (or half of it of a box), the next stair corner
    or hole that keeps clear, else a note."""
    c = np.asarray(corners)
    while _bend_count(c) < target:
        ci = _feasible_stair_corner(c, floor)
        monotone = ci is not None
        hole = None
        if not monotone:
            hole = _feasible_hole(c, floor, others, obstacles)
            if hole is not None:
                ci = hole[0]
        if ci is None:
            _note(
                notes,
                f"{label}: no corner can host a count-filler at feasible size (a stair needs {2 * floor:.1f} um "
                f"on both legs, a hole on the outgoing one); bend count stops at {_bend_count(c)} "
                f"(group target {target})",
            )
            return c
        out = _first_fit(c, _filler_builds(c, floor, others, obstacles), others, obstacles, spacing)
        if out is None:
            _note(notes, f"{label}: no count-filler keeps {spacing:g} um from the other routes and clear of the "
                         f"obstacles; bend count stops at {_bend_count(c)} (group target {target})")
            return c
        c = out
    return c


def _stair_corners(corners, floor):
    """Every corner that takes a stair, the longest shorter leg first."""
    c = np.asarray(corners)
    k = len(c)
    seglen = _seglens(c)
    ok = [(ci, min(float(seglen[ci - 1]), float(seglen[ci]))) for ci in range(1, k - 1)
          if _stair_sizes(float(seglen[ci - 1]), float(seglen[ci]), ci - 1 == 0, ci + 1 == k - 1, floor) is not None]
    return [ci for ci, _ in sorted(ok, key=lambda e: e[1], reverse=True)]


def _filler_builds(c, floor, others, obstacles):
    """Stairs in `_feasible_stair_corner`'s order, then holes when no corner takes a stair."""
    k = len(c)
    seglen = _seglens(c)
    stairs = _stair_corners(c, floor)
    for ci in stairs:
        delta, step = _stair_sizes(float(seglen[ci - 1]), float(seglen[ci]), ci - 1 == 0, ci + 1 == k - 1, floor)
        yield _corner_stair(c, ci, delta, step)
    if not stairs:
        for ci, mirror in _hole_candidates(c, floor, others, obstacles):
            yield _hole_at(c, ci, mirror, floor)


def _aligned_loop_plan(routes, corners_map, floor, spacing, centroid, obstacles, lengths):
    """One nested four-bend loop per route on a shared segment index, all centred at one
    coordinate along it and bulging one way, each loop `spacing` outside the one before.

    Returns {route: (si, center, depth, mouth, side)} for the index whose first loop centre lies
    nearest to `centroid`, or None.
    """
    if len(routes) < 2:
        return None
    feasible = []
    for r in routes:
        c = np.asarray(corners_map[r])
        seglen = _seglens(c)
        n = len(seglen)
        cand = range(1, n - 1) if n >= 3 else range(n)
        feasible.append(
            {i for i in cand if _loop_sizes(float(seglen[i]), floor, *_loop_ends(c, i, floor)) is not None}
        )
    shared = sorted(set.intersection(*feasible))
    if not shared:
        return None
    max_len = max(lengths[r] for r in routes)
    centroid = np.asarray(centroid, dtype=float)

    def _plan_for(idx):
        cs = {r: np.asarray(corners_map[r], dtype=float) for r in routes}
        first = cs[routes[0]]
        axis = _seg_axis(first[idx], first[idx + 1])
        perp_axis = 1 - axis
        if any(_seg_axis(cs[r][idx], cs[r][idx + 1]) != axis for r in routes):
            return None
        pos = {r: float(cs[r][idx, perp_axis]) for r in routes}
        p = np.array([pos[r] for r in routes])
        dfc = np.array([max_len - lengths[r] for r in routes], dtype=float)
        cov = float(np.sum((p - p.mean()) * (dfc - dfc.mean())))
        if abs(cov) > 1e-9:
            dir_sign = 1.0 if cov > 0 else -1.0
        else:
            dir_sign = 1.0 if p.mean() >= centroid[perp_axis] else -1.0
        order = sorted(routes, key=lambda r: dir_sign * pos[r])
        rank = {r: k for k, r in enumerate(order)}
        size = {r: (floor + rank[r] * spacing, floor + 2.0 * rank[r] * spacing) for r in routes}
        lo, hi = -np.inf, np.inf
        for r in routes:
            c = cs[r]
            a, b = float(c[idx, axis]), float(c[idx + 1, axis])
            r_lo, r_hi = _loop_ends(c, idx, floor)
            run_low, run_high = (r_lo, r_hi) if a <= b else (r_hi, r_lo)
            mouth = size[r][1]
            lo = max(lo, min(a, b) + run_low + mouth / 2)
            hi = min(hi, max(a, b) - run_high - mouth / 2)
        if lo > hi:
            return None
        common = min(max(float(centroid[axis]), lo), hi)
        side_vec = np.zeros(2)
        side_vec[perp_axis] = dir_sign
        plan = {}
        for r in routes:
            c = cs[r]
            depth, mouth = size[r]
            center = c[idx].copy()
            center[axis] = common
            u = _unit(c[idx], c[idx + 1])
            side = 1.0 if float(np.dot(np.array([-u[1], u[0]]), side_vec)) >= 0 else -1.0
            half = u * (0.5 * mouth)
            room = min(
                _ray_clearance(center + half, side_vec, (), obstacles, depth),
                _ray_clearance(center - half, side_vec, (), obstacles, depth),
            )
            if room < depth - _TOL:
                return None
            plan[r] = (idx, center, depth, mouth, side)
        return plan

    best, best_dist = None, None
    for idx in shared:
        plan = _plan_for(idx)
        if plan is None:
            continue
        dist = float(np.linalg.norm(plan[routes[0]][1] - centroid))
        if best is None or dist < best_dist:
            best, best_dist = plan, dist
    return best


def _is_nested_turn(routes, corners_map):
    """Do all routes turn the same way overall (one shared non-zero concave sign)?"""
    signs = {_route_concave_sign(np.asarray(corners_map[r])) for r in routes}
    return len(signs) == 1 and 0.0 not in signs


def _nested_hole_plan(routes, corners_map, floor, spacing, obstacles):
    """One nested two-bend hole per route at a shared corner index, all bulging one way, each
    grown by the corners' pitch plus `spacing` over the one before.

    Returns {route: (ci, mirror, delta, step)} for the lowest corner index (plain before
    mirrored) that works for every route, or None.
    """
    if len(routes) < 2:
        return None
    cs = {r: np.asarray(corners_map[r], dtype=float) for r in routes}
    if any(len(cs[r]) < 3 for r in routes):
        return None
    shared = range(1, min(len(cs[r]) for r in routes) - 1)

    def _plan_for(ci, mirror):
        bulge = _hole_bulge_dir(cs[routes[0]], ci, mirror)
        axis = 0 if abs(bulge[0]) >= abs(bulge[1]) else 1
        sign = 1.0 if bulge[axis] >= 0 else -1.0
        if not all(np.allclose(_hole_bulge_dir(cs[r], ci, mirror), bulge, rtol=1e-5, atol=1e-6) for r in routes):
            return None
        order = sorted(routes, key=lambda r: cs[r][ci, axis] * sign)
        rank = {r: k for k, r in enumerate(order)}
        proj = np.array([cs[r][ci] for r in order])
        pitch = float(np.max(np.abs(np.diff(proj, axis=0)))) if len(proj) > 1 else 0.0
        grow_step = pitch + spacing
        plan = {}
        for r in routes:
            c = cs[r]
            k = len(c)
            seglen = _seglens(c)
            segp, segn = float(seglen[ci - 1]), float(seglen[ci])
            grow = rank[r] * grow_step
            delta = floor + grow
            step = floor + grow
            if mirror:
                spend, at_port = segp, ci - 1 == 0
            else:
                spend, at_port = segn, ci + 1 == k - 1
            if spend < step + _req(at_port, floor) - _TOL:
                return None
            room = _bulge_clearance(c[ci], bulge, _hole_span_dir(c, ci, mirror), step, (), obstacles, delta)
            if room < delta - _TOL:
                return None
            plan[r] = (ci, mirror, delta, step)
        return plan

    for ci in shared:
        for mirror in (False, True):
            plan = _plan_for(ci, mirror)
            if plan is not None:
                return plan
    return None


def _match_group_bend_counts(raw_corners, groups, centroid, floor, width, on_straight_segments,
                             length_matching_bumps=0, obstacles=(), two_bend_corner_detour=None,
                             route_spacing=3.0, notes=None, exempt=None):
    """Detours that give every length-matching group length freedom and, where parity allows,
    equal bend counts; returns one new corner array per route of the batch.

    Each group gets several candidate layouts (aligned group plans, then plain per-route
    builds with loops and with holes) and keeps the best by (declined detours, crossings,
    unequal bend counts, total bends). Reorientation by ``_reorient_and_nest`` replaces entries
    of ``raw_corners`` in place, so later groups see it; the detours a group wins live only in
    the result. The longest routes that the group leaves without a detour on purpose are added
    to the set ``exempt``.
    """
    forced = max(0, int(length_matching_bumps))
    out = [np.array(c, copy=True) for c in raw_corners]
    raw_len = [float(np.abs(np.diff(np.asarray(c, dtype=float), axis=0)).sum()) for c in raw_corners]

    # The routes of the group being built stand as reoriented; every other route as the groups
    # before it left it, detours included.
    active = set()

    def _others(r):
        return [raw_corners[j] if j in active else out[j] for j in range(len(raw_corners)) if j != r]

    def _n_for(r):
        if forced:
            return forced
        return 1 if _raw_slack(raw_corners[r]) < 1.0 else 0

    def _holes_can_serve(g, n_r):
        max_len = max(raw_len[r] for r in g)
        for r in g:
            c = raw_corners[r]
            if n_r[r] <= 0 or _bend_count(c) == 0:
                continue
            need = max(0.5 * (max_len - raw_len[r]), floor)
            hole = _feasible_hole(c, floor, _others(r), obstacles, need)
            if hole is None:
                return False
            ci, mirror = hole
            c = np.asarray(c, dtype=float)
            seg = np.hypot(*np.diff(c, axis=0).T)
            sizes = _hole_sizes(seg[ci - 1], seg[ci], ci - 1 == 0, ci + 1 == len(c) - 1, floor, mirror)
            span = floor if sizes is None else sizes[1]
            room = _bulge_clearance(c[ci], _hole_bulge_dir(c, ci, mirror), _hole_span_dir(c, ci, mirror),
                                    span, _others(r), obstacles, need)
            if room < need - _TOL:
                return False
        return True

    def _build_group(g, n_r, two_bend, equalize, aligned=False):
        gnotes = []
        max_len = max(raw_len[r] for r in g)
        built = {r: np.array(raw_corners[r], copy=True) for r in g}

        def _others_now(r):
            return [built[j] if j in built else out[j] for j in range(len(raw_corners)) if j != r]

        todo = sorted((r for r in g if n_r[r] > 0), key=lambda r: _bend_count(raw_corners[r]) == 0)
        plan = hole_plan = None
        if aligned and todo and all(n_r[r] == 1 for r in todo):
            # Straight routes take their nested loops on their one segment, which makes them
            # nested staples; holes need a corner.
            if two_bend is False:
                plan = _aligned_loop_plan(todo, raw_corners, floor, route_spacing, centroid, obstacles, raw_len)
            elif all(_bend_count(raw_corners[r]) > 0 for r in todo):
                if _holes_can_serve(g, n_r) and not _is_nested_turn(todo, raw_corners):
                    hole_plan = _nested_hole_plan(todo, raw_corners, floor, route_spacing, obstacles)
        if aligned and plan is None and hole_plan is None:
            return None
        if plan is not None or hole_plan is not None:
            # The nested detours only clear one another all together: each is measured against
            # the others' detours in place.
            nested = {}
            for r in todo:
                if plan is not None:
                    si, center, depth, mouth, side = plan[r]
                    nested[r] = _straight_segment_loop(raw_corners[r], si, depth, mouth, side, center=center)
                else:
                    ci, mirror, delta, step = hole_plan[r]
                    nested[r] = _corner_hole(raw_corners[r], ci, delta, step, mirror)
            fits = {r: _excursion_fits(raw_corners[r], nested[r],
                                       [nested.get(j, built[j]) if j in built else out[j]
                                        for j in range(len(raw_corners)) if j != r], obstacles, route_spacing)
                    for r in todo}
            for r in todo:
                if fits[r]:
                    built[r] = nested[r]
                else:
                    _note(gnotes, f"route {r}: the group's nested detour comes within {route_spacing:g} um of "
                                  "another route or too close to an obstacle; not added")
        for r in todo:
            if plan is not None or hole_plan is not None:
                continue
            else:
                built[r] = _add_dof_excursions(
                    raw_corners[r], n_r[r], centroid, floor, width, others=_others_now(r), obstacles=obstacles,
                    two_bend=two_bend, need=0.5 * (max_len - raw_len[r]), notes=gnotes, label=f"route {r}",
                    spacing=route_spacing)
        if not equalize:
            return built, gnotes
        target = max(_bend_count(c) for c in built.values())
        # One route at a time, each against the group as the fillers before it left it.
        for r in g:
            built[r] = _fill_stairs_to(built[r], target, floor, _others_now(r), obstacles, notes=gnotes,
                                       label=f"route {r}", spacing=route_spacing)
        return built, gnotes

    def _score(result):
        built, gnotes = result
        counts = [_bend_count(c) for c in built.values()]
        crossing = _any_route_crossing(list(built.values()))
        return (len(gnotes), 1 if crossing else 0, 1 if len(set(counts)) > 1 else 0, sum(counts))

    for gi, group in enumerate(groups):
        shown = [operator.index(r) for r in group]
        # A route named twice (or once from each end of the batch) is still one route: one key,
        # one build, one set of notes, and never one of its own "other" routes.
        g = list(dict.fromkeys(r + len(raw_corners) if r < 0 else r for r in shown))
        if not g:
            continue
        active.clear()
        active.update(g)
        _reorient_and_nest(g, raw_corners, raw_len, floor, route_spacing, _others, obstacles)
        b = {r: _bend_count(raw_corners[r]) for r in g}
        n_r = {r: _n_for(r) for r in g}
        if forced == 0 and len(g) > 1:
            gmax = max(raw_len[r] for r in g)
            deficits = [gmax - raw_len[r] for r in g if raw_len[r] < gmax - _TOL]
            if deficits and min(deficits) >= 2.0 * floor - _TOL:
                for r in g:
                    if raw_len[r] >= gmax - _TOL:
                        n_r[r] = 0
                        if exempt is not None:
                            exempt.add(r)
        equalize = len({v % 2 for v in b.values()}) == 1
        if not equalize:
            warnings.warn(
                f"length_matching_groups[{gi}]={shown}: routes have mixed bend-count parity {b}; cannot "
                "equalize bend count (odd vs even is a topological invariant of the ports). Each route still "
                "gets its own length excursion; soft length matching applies but bend counts will differ.",
                stacklevel=2)
        cands = []
        for tb in ((False, True) if two_bend_corner_detour is None else (two_bend_corner_detour,)):
            aligned_cand = _build_group(g, n_r, tb, equalize, aligned=True)
            if aligned_cand is not None:
                cands.append(aligned_cand)
        if two_bend_corner_detour is None:
            cands.append(_build_group(g, n_r, False, equalize))
            if _holes_can_serve(g, n_r):
                cands.append(_build_group(g, n_r, True, equalize))
        else:
            cands.append(_build_group(g, n_r, two_bend_corner_detour, equalize))
        # min keeps the first of equal scores: aligned before plain, loops before holes.
        built, gnotes = min(cands, key=_score)
        for r in g:
            out[r] = built[r]
        if gnotes:
            warnings.warn(
                f"length_matching_groups[{gi}]={shown}: {len(gnotes)} detour(s) declined because the hosting "
                "geometry is too short for a min-radius-feasible bend. Length and/or bend-count matching will "
                "be incomplete for these routes; give the router more room (larger scene, wider "
                "route_spacing) or lower min_radius.\n  - " + "\n  - ".join(gnotes),
                stacklevel=2)
        if notes is not None:
            notes.extend(gnotes)
    return out


def _seg_cross(a1, a2, b1, b2, eps=1e-6):
    """Segments a1-a2 and b1-b2 cross strictly inside both, ``eps`` of each one's parameter
    range away from its ends (end-point, L and T contacts do not cross)."""
    return _engine.seg_cross(float(a1[0]), float(a1[1]), float(a2[0]), float(a2[1]),
                             float(b1[0]), float(b1[1]), float(b2[0]), float(b2[1]), float(eps))


def _seg_overlap(a1, a2, b1, b2, tol=1e-6):
    """The segments run along one horizontal or vertical line (within ``tol``) and share more
    than ``tol`` of it."""
    return _engine.seg_overlap(float(a1[0]), float(a1[1]), float(a2[0]), float(a2[1]),
                               float(b1[0]), float(b1[1]), float(b2[0]), float(b2[1]), float(tol))


def _any_route_crossing(corners_list):
    """Whether any route crosses or runs along itself (non-adjacent segments) or another route."""
    routes = [np.asarray(c, dtype=np.float64).reshape(-1, 2) for c in corners_list]
    if not routes:
        return False
    return _engine.any_route_crossing(np.ascontiguousarray(np.concatenate(routes)), [len(r) for r in routes])


def _fault_pairs(corners_list):
    """{(i, j): n}, i <= j, of routes with n pairs of segments that cross or overlap (i == j: a
    route with itself)."""
    routes = [_f64(c) for c in corners_list]
    if not routes:
        return {}
    pairs = _engine.faulty_route_pairs(np.ascontiguousarray(np.concatenate(routes)), [len(r) for r in routes])
    return {(int(i), int(j)): int(n) for i, j, n in pairs}


def _undo_new_faults(routed, corners_list, notes):
    """The routes with every route whose detours cross or overlap a route (or itself) where the
    routed input did not put back as routed, with a note each, until no such fault is left."""
    out = list(corners_list)
    before = _fault_pairs(routed)
    while True:
        new = sorted(pair for pair, n in _fault_pairs(out).items() if n > before.get(pair, 0))
        changed = {r for pair in new for r in pair
                   if np.shape(out[r]) != np.shape(routed[r]) or not np.array_equal(out[r], routed[r])}
        if not changed:
            return out
        for r in sorted(changed):
            other = next(j if i == r else i for i, j in new if r in (i, j))
            what = "itself" if other == r else f"route {other}"
            _note(notes, f"route {r}: its detours crossed or overlapped {what}; left as routed")
            out[r] = routed[r]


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


def build_manhattan_pivots(rails, topo):
    """Corner arrays (B, K_max, 2) of every route, rebuilt from one rail per segment.

    Only the rails of free segments take effect; the others keep ``topo["rail0"]``. Corner k+1
    is where the rail lines of segments k and k+1 cross, row 0 is the start port centre and
    every row from ``last_valid`` on is the end port centre. Pure ``jax.numpy`` on fixed
    shapes, so it traces and differentiates inside a larger program.
    """
    corners0 = topo["corners0"]
    horiz = topo["horiz"]
    rail0 = topo["rail0"]
    free_mask = topo["free_mask"]
    last_valid = topo["last_valid"]
    _, k_max, _ = corners0.shape
    rails_eff = jnp.where(free_mask, rails, rail0)
    start = corners0[:, :1, :]
    end = corners0[:, -1:, :]
    perp = jnp.concatenate([rails_eff[:, 1:], rails_eff[:, -1:]], axis=1)
    par = rails_eff
    px = jnp.where(horiz, perp, par)
    py = jnp.where(horiz, par, perp)
    interior = jnp.stack([px, py], axis=-1)
    corners_comp = jnp.concatenate([start, interior], axis=1)
    idx = jnp.arange(k_max)
    is_end = idx[None, :] >= jnp.asarray(last_valid)[:, None]
    return jnp.where(is_end[..., None], end, corners_comp)


class ConstrainedReparam:
    """The rail parametrization of one routed batch: its topology, initial rails and the
    rebuild of corners from any rail array."""

    def __init__(self, internal_pts, port_centers, port_tangents, min_radius, bend_type="euler",
                 length_matching_groups=None, match_bend_count=True, on_straight_segments=False,
                 length_matching_bumps=0, obstacle_bboxes=None, two_bend_corner_detour=None,
                 ensure_min_dof=True, target_radius=None, route_spacing=3.0, bend_runway_factor=None):
        self.topo, self._rails0, self.applicable = extract_topology(
            internal_pts, port_centers, port_tangents, min_radius, bend_type=bend_type,
            length_matching_groups=length_matching_groups, match_bend_count=match_bend_count,
            on_straight_segments=on_straight_segments, length_matching_bumps=length_matching_bumps,
            obstacle_bboxes=obstacle_bboxes, two_bend_corner_detour=two_bend_corner_detour,
            ensure_min_dof=ensure_min_dof, target_radius=target_radius, route_spacing=route_spacing,
            bend_runway_factor=bend_runway_factor)
        self.reason = self.topo.get("reason", "")

    def init_params(self):
        return self._rails0

    def build_pivots(self, params):
        return build_manhattan_pivots(params, self.topo)
