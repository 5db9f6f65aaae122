"""The detour shapes a route can take and the sizes that fit its segments.

Three shapes add length or bends: the staple on a straight route, the two-bend hole at a
corner and the four-bend loop on a segment; the stair at a corner adds two bends and no
length. Each is drawn by the engine; the sizes keep the straight runs its bends need.
"""

import numpy as np

from quillmoth import _engine
from quillmoth.orthobind.corners import _f64, _corner_uv, _TOL, _seglens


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


def _feasible_stair_corner(corners, floor):
    """The corner whose shorter leg is longest among those that take a stair, or None."""
    ranked = _stair_corners(corners, floor)
    return ranked[0] if ranked else None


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


def _stair_corners(corners, floor):
    """Every corner that takes a stair, the longest shorter leg first."""
    c = np.asarray(corners)
    k = len(c)
    seglen = _seglens(c)
    ok = [(ci, min(float(seglen[ci - 1]), float(seglen[ci]))) for ci in range(1, k - 1)
          if _stair_sizes(float(seglen[ci - 1]), float(seglen[ci]), ci - 1 == 0, ci + 1 == k - 1, floor) is not None]
    return [ci for ci, _ in sorted(ok, key=lambda e: e[1], reverse=True)]
