"""Group plans: U-shapes turned towards free room and widened to nest, and nested loops and
holes that a whole length-matching group takes at one shared place.
"""

import numpy as np

from quillmoth.orthobind.clearance import _excursion_fits, _ray_clearance, _bulge_clearance
from quillmoth.orthobind.corners import _unit, _seg_axis, _route_concave_sign, _TOL, _seglens
from quillmoth.orthobind.shapes import _hole_bulge_dir, _hole_span_dir, _req, _loop_ends, _loop_sizes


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
