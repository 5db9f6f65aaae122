"""Shared test helpers: the bench scenes and the route checker every routing test uses."""

from pathlib import Path

import numpy as np

from quillmoth import _engine

# The bench scenes, kept with the examples so the suite runs from any checkout.
SCENES = Path(__file__).resolve().parents[1] / "examples" / "scenes"


def _cardinal(t):
    t = np.asarray(t, dtype=np.float64).reshape(2)
    if abs(t[0]) >= abs(t[1]):
        return np.array([np.sign(t[0]), 0.0])
    return np.array([0.0, np.sign(t[1])])


def route_faults(sk, s_pos, e_pos, s_tan, e_tan, *, delta=0.0, interior_min=None, boxes=(), tol=1e-9,
                 min_lengths=True, end_tol=0.0):
    """Every rule the route breaks, as readable strings (empty for a good route).

    Rules: a float (K, 2) array from `s_pos` to `e_pos` (exactly, or within `end_tol`
    on each axis for a router that snaps ports to its grid); every segment
    horizontal (equal y) or vertical (equal x) and non-zero; consecutive segments
    perpendicular (no repeated or collinear points, no reversal); the first segment
    along `s_tan`, the last one against `e_tan`; with `min_lengths`, first and last
    segments at least `delta` and interior ones at least `interior_min` (default
    2 `delta`) unless the route is one straight segment; no segment through the
    interior of a box (shrunk by `tol`); no two segments touching except consecutive
    ones at their shared corner.
    """
    faults = []
    p = np.asarray(sk)
    if p.ndim != 2 or p.shape[1] != 2 or len(p) < 2:
        return [f"not a (K >= 2, 2) skeleton: shape {p.shape}"]
    if p.dtype != np.float64:
        faults.append(f"dtype {p.dtype}, not float64")
    p = p.astype(np.float64)
    s = np.asarray(s_pos, dtype=np.float64).reshape(2)
    e = np.asarray(e_pos, dtype=np.float64).reshape(2)
    if not (np.abs(p[0] - s) <= end_tol).all():
        faults.append(f"starts at {p[0].tolist()}, not at the port {s.tolist()}")
    if not (np.abs(p[-1] - e) <= end_tol).all():
        faults.append(f"ends at {p[-1].tolist()}, not at the port {e.tolist()}")
    d = np.diff(p, axis=0)
    horiz, vert = d[:, 1] == 0, d[:, 0] == 0
    for k in np.flatnonzero(~(horiz ^ vert)):
        faults.append(f"segment {k} {p[k].tolist()}->{p[k + 1].tolist()} is not axis-parallel and non-zero")
    if faults:
        return faults
    for k in range(len(d) - 1):
        if horiz[k] == horiz[k + 1]:
            faults.append(f"segments {k} and {k + 1} are collinear or reverse")
    st, et = _cardinal(s_tan), _cardinal(e_tan)
    if d[0] @ st <= 0 or abs(d[0, 0] * st[1] - d[0, 1] * st[0]) > 0:
        faults.append(f"first segment {d[0].tolist()} does not run along the start tangent {st.tolist()}")
    if d[-1] @ -et <= 0 or abs(d[-1, 0] * et[1] - d[-1, 1] * et[0]) > 0:
        faults.append(f"last segment {d[-1].tolist()} does not run against the end tangent {et.tolist()}")
    lengths = np.abs(d).sum(axis=1)
    if min_lengths and len(d) > 1:
        inner = 2.0 * delta if interior_min is None else interior_min
        slack = 1e-9 * (1.0 + delta)
        if lengths[0] < delta - slack:
            faults.append(f"first segment {lengths[0]} shorter than {delta}")
        if lengths[-1] < delta - slack:
            faults.append(f"last segment {lengths[-1]} shorter than {delta}")
        for k in range(1, len(d) - 1):
            if lengths[k] < inner - slack:
                faults.append(f"interior segment {k} of {lengths[k]} shorter than {inner}")
    for b in boxes:
        box = tuple(float(v) for v in b)
        for k in range(len(d)):
            if _engine.segment_meets_box(*p[k], *p[k + 1], box, tol):
                faults.append(f"segment {k} {p[k].tolist()}->{p[k + 1].tolist()} runs through box {box}")
    for i, j in self_overlaps(p):
        if j >= i + 2:
            faults.append(f"segments {i} and {j} touch or cross")
    return faults


def check_route(sk, s_pos, e_pos, s_tan, e_tan, **rules):
    """Assert that the route keeps every rule of `route_faults`."""
    faults = route_faults(sk, s_pos, e_pos, s_tan, e_tan, **rules)
    assert not faults, "route " + np.asarray(sk).tolist().__repr__() + " breaks: " + "; ".join(faults)


def self_overlaps(sk):
    """Segment pairs (i, j) of one route that run back over each other: consecutive
    segments in opposite directions, or non-consecutive ones that meet."""
    p = np.asarray(sk, dtype=np.float64)
    d = np.diff(p, axis=0)
    lo, hi = np.minimum(p[:-1], p[1:]), np.maximum(p[:-1], p[1:])
    found = [(k, k + 1) for k in range(len(d) - 1) if d[k] @ d[k + 1] < 0]
    for i in range(len(d)):
        for j in range(i + 2, len(d)):
            if (lo[i] <= hi[j]).all() and (lo[j] <= hi[i]).all():
                found.append((i, j))
    return found


def _point_to_route(q, p):
    """Distance from point q to the polyline p (closed segments)."""
    a, b = p[:-1], p[1:]
    ab = b - a
    n2 = (ab * ab).sum(axis=1)
    t = np.where(n2 > 0, ((q - a) * ab).sum(axis=1) / np.where(n2 > 0, n2, 1.0), 0.0)
    near = a + np.clip(t, 0.0, 1.0)[:, None] * ab
    return float(np.sqrt(((near - q) ** 2).sum(axis=1)).min())


def port_gaps(skeletons, port_centers, port_tangents, spacing, tol=2e-3):
    """(route i, route j, port end, distance) wherever route i passes a port of route
    j closer than `spacing`, centre to centre. Where route i has a port of its own
    closer to that port than the spacing, across the port's tangent (a coupler's
    neighbouring outputs), its legs may come that close and no closer."""
    pc = np.asarray(port_centers, dtype=np.float64)
    pt = np.asarray(port_tangents, dtype=np.float64)
    found = []
    for i, sk in enumerate(skeletons):
        if sk is None or len(sk) < 2:
            continue
        p = np.asarray(sk, dtype=np.float64)
        for j in range(len(skeletons)):
            if j == i:
                continue
            for end in (0, 1):
                q, t = pc[j, end], _cardinal(pt[j, end])
                allowed = spacing
                for own in pc[i]:
                    if np.hypot(*(own - q)) < spacing:
                        allowed = min(allowed, abs(t[0] * (own - q)[1] - t[1] * (own - q)[0]))
                dist = _point_to_route(q, p)
                if dist < allowed - tol:
                    found.append((i, j, end, dist))
    return found


def behind_ports(skeletons, port_centers, port_tangents, spacing, runway, tol=2e-3):
    """(route i, route j, port end) wherever route i passes behind a port of route j:
    through the room where the port's device stands, taken as `runway` + `spacing`
    deep behind the port and `spacing` to either side of its axis. A side ends at any
    port of a route other than j that lies across from the port, between that depth
    behind it and one runway ahead (a coupler's neighbouring outputs), so that the
    neighbour's legs run along the room's edge. Entering means reaching more than `tol`
    inside."""
    pc = np.asarray(port_centers, dtype=np.float64)
    pt = np.asarray(port_tangents, dtype=np.float64)
    depth = runway + spacing
    found = []
    for j in range(len(pc)):
        for end in (0, 1):
            q, t = pc[j, end], _cardinal(pt[j, end])
            n = np.array([-t[1], t[0]])  # across the port, to its left
            left, right = spacing, spacing
            for k in range(len(pc)):
                if k == j:
                    continue
                for other in pc[k]:
                    ahead, side = (other - q) @ t, (other - q) @ n
                    if -depth < ahead < runway:
                        if side >= 0:
                            left = min(left, side)
                        if side <= 0:
                            right = min(right, -side)
            for i, sk in enumerate(skeletons):
                if i == j or sk is None or len(sk) < 2:
                    continue
                p = np.asarray(sk, dtype=np.float64)
                # Each axis-parallel segment, in the port's frame: an interval along and across.
                a, c = (p - q) @ t, (p - q) @ n
                a_lo, a_hi = np.minimum(a[:-1], a[1:]), np.maximum(a[:-1], a[1:])
                c_lo, c_hi = np.minimum(c[:-1], c[1:]), np.maximum(c[:-1], c[1:])
                inside = (a_lo < -tol) & (a_hi > -depth + tol) & (c_lo < left - tol) & (c_hi > -right + tol)
                if inside.any():
                    found.append((i, j, end))
    return found


def routes_faults(skeletons, port_centers, port_tangents, *, spacing=0.0, **rules):
    """`route_faults` of every route (prefixed with its index) plus the faults between
    routes: two routes that cross or touch, and, with `spacing`, parallel segments of
    two routes closer than `spacing` where they run side by side, a route closer
    than `spacing` to another route's port (`port_gaps`) and one behind it, the room
    one runway `delta` plus `spacing` deep (`behind_ports`)."""
    pc = np.asarray(port_centers, dtype=np.float64)
    pt = np.asarray(port_tangents, dtype=np.float64)
    faults = []
    segs = []
    for i, sk in enumerate(skeletons):
        if sk is None:
            faults.append(f"route {i}: missing")
            segs.append(None)
            continue
        faults += [f"route {i}: {f}" for f in route_faults(sk, pc[i, 0], pc[i, 1], pt[i, 0], pt[i, 1], **rules)]
        p = np.asarray(sk, dtype=np.float64)
        segs.append((np.minimum(p[:-1], p[1:]), np.maximum(p[:-1], p[1:])))
    for i in range(len(segs)):
        for j in range(i + 1, len(segs)):
            if segs[i] is None or segs[j] is None:
                continue
            (lo_i, hi_i), (lo_j, hi_j) = segs[i], segs[j]
            for a in range(len(lo_i)):
                for b in range(len(lo_j)):
                    # Closed axis-parallel segments meet exactly when their boxes do.
                    if (lo_i[a] <= hi_j[b]).all() and (lo_j[b] <= hi_i[a]).all():
                        faults.append(f"routes {i} and {j} meet (segments {a} and {b})")
                        continue
                    if spacing <= 0:
                        continue
                    for ax in (0, 1):  # parallel along axis `ax`, side by side across it
                        o = 1 - ax
                        flat_a = lo_i[a][o] == hi_i[a][o]
                        flat_b = lo_j[b][o] == hi_j[b][o]
                        side = min(hi_i[a][ax], hi_j[b][ax]) - max(lo_i[a][ax], lo_j[b][ax])
                        gap = abs(lo_i[a][o] - lo_j[b][o])
                        if flat_a and flat_b and side > 0 and gap < spacing - 1e-9:
                            faults.append(f"routes {i} and {j} run {gap} apart (segments {a} and {b})")
    if spacing > 0:
        for i, j, end, dist in port_gaps(skeletons, pc, pt, spacing):
            faults.append(f"route {i} passes {dist:.4g} from the {('start', 'end')[end]} port of route {j}")
        for i, j, end in behind_ports(skeletons, pc, pt, spacing, rules.get("delta", 0.0)):
            faults.append(f"route {i} passes behind the {('start', 'end')[end]} port of route {j}")
    return faults


def check_routes(skeletons, port_centers, port_tangents, **rules):
    """Assert that every route and every pair of routes keeps the rules of `routes_faults`."""
    faults = routes_faults(skeletons, port_centers, port_tangents, **rules)
    assert not faults, "; ".join(faults)


# The regular bundles of the size ladder: `n` routes of bend runway 7.08 at spacing 3.
LADDER_KINDS = ("S", "L", "U", "fan")


def ladder_bundle(kind, n, boxes=False, shift=0.0):
    """(port_centers, port_tangents, obstacles) of a regular bundle of `n` routes.

    "S": ports at a 10 um pitch, 800 um apart and 300 um higher, facing (one jog each).
    "L": east-bound starts, north-bound ends on a row above, the top start turning first.
    "U": east-bound starts that come back west to ports stacked above them, nested.
    "fan": starts at the spacing, ends at a 10 um pitch 800 um east and 100 um higher.
    With `boxes`, boxes in the free room beside the bundle (inside the L's turn, and
    rows of more than 40 above and below the bundle) that the routes can keep clear of. `shift` moves the whole scene.
    """
    i = np.arange(n, dtype=np.float64)
    top = 10.0 * (n - 1)
    east, west, south = (1.0, 0.0), (-1.0, 0.0), (0.0, -1.0)
    if kind == "S":
        start, end = np.stack([0 * i, 10 * i], 1), np.stack([800 + 0 * i, 10 * i + 300], 1)
        tangents = (east, west)
        rows = [(-60.0, -20.0), (top + 320.0, top + 360.0)]
    elif kind == "L":
        start, end = np.stack([0 * i, 10 * i], 1), np.stack([300 + 10 * (n - 1 - i), top + 300 + 0 * i], 1)
        tangents = (east, south)
        rows = []
    elif kind == "U":
        start, end = np.stack([0 * i, 10 * i], 1), np.stack([0 * i, top + 100 + 10 * (n - 1 - i)], 1)
        tangents = (east, east)
        rows = [(-60.0, -20.0), (2 * top + 120.0, 2 * top + 160.0)]
    elif kind == "fan":
        start, end = np.stack([0 * i, 3 * i], 1), np.stack([800 + 0 * i, 10 * i + 100], 1)
        tangents = (east, west)
        rows = [(-60.0, -20.0), (top + 120.0, top + 160.0)]
    else:
        raise ValueError(f"no ladder bundle {kind!r}")
    obstacles = []
    if boxes:
        for y0, y1 in rows:
            obstacles += [(x, y0, x + 30.0, y1) for x in np.arange(-200.0, 1000.0, 50.0)]
        if kind == "L":
            obstacles += [(40.0, top + 40.0, 120.0, top + 120.0), (160.0, top + 200.0, 240.0, top + 260.0)]
    pc = np.stack([start, end], 1) + shift
    pt = np.broadcast_to(np.array(tangents, dtype=np.float64), (n, 2, 2)).copy()
    return pc, pt, [tuple(float(v) + shift for v in b) for b in obstacles]
