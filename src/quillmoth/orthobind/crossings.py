"""Crossings and overlaps between routes, and the undoing of detours that made new ones."""

import numpy as np

from quillmoth import _engine
from quillmoth.orthobind.corners import _f64, _note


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
