"""Length excursions and count-fillers placed on one route at a time.

Each placement picks its host (the corner or segment with the most room, or the preferred one)
and takes the first candidate that keeps its spacing from the other routes and the boxes.
"""

import numpy as np

from quillmoth.orthobind.clearance import _ray_rooms, _bulge_rooms, _first_fit, _bulge_clearance, _open_side
from quillmoth.orthobind.corners import _longest_interior_segment, _bend_count, _note, _TOL, _seglens
from quillmoth.orthobind.shapes import (
    _straight_staple, _corner_stair, _hole_bulge_dir, _hole_span_dir, _staple_sizes, _hole_sizes, _stair_sizes,
    _feasible_stair_corner, _hole_at, _feasible_loop_segment, _loop_candidates, _loop_at, _stair_corners,
)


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
