"""Waypoint routing: one Manhattan route through an ordered list of waypoints.

The route is cut at the waypoints into legs, each routed by the single-route
router, then joined and judged by the route checks of this module. When the
directions inferred at the waypoints give no clean route, the search tries
other directions within a budget of leg solves and finally gives up the
waypoint that is to blame, until a clean route is found or none is left.

The per-point and per-segment work (crossings, passing a waypoint, clean-up,
straight runs, oblique segments, lengths) runs in the engine; this module keeps
the search, its ranking and the result records.
"""
import numpy as np

from quillmoth.manhattan_router.graph import Obstacle, _judged, _pinned, rail_bridge_v2

from quillmoth import _engine

_HALF_DBU_UM = _engine.HALF_DBU_UM  # 0.0005: half a database unit of 1 nm, the engine's own
_WAYPOINT_HIT_TOL_DBU = 10.0
_TOL = 1e-9
_WAYPOINT_SOLVE_BUDGET = 96
_DIRS = (
    np.array([1.0, 0.0]),
    np.array([-1.0, 0.0]),
    np.array([0.0, 1.0]),
    np.array([0.0, -1.0]),
)


def _points(pts):
    """`pts` as a C-contiguous float64 (N, 2) array, the form the engine reads."""
    a = np.asarray(pts, dtype=np.float64)
    if a.size == 0:
        return np.empty((0, 2))
    if a.ndim != 2 or a.shape[1] != 2:
        raise ValueError(f"expected points of shape (N, 2), got an array of shape {a.shape}")
    return np.ascontiguousarray(a)


def _cardinal(v):
    v = np.asarray(v, dtype=np.float64)
    if abs(v[0]) >= abs(v[1]):
        return np.array([1.0, 0.0]) if v[0] >= 0 else np.array([-1.0, 0.0])
    return np.array([0.0, 1.0]) if v[1] >= 0 else np.array([0.0, -1.0])


def _axis(v):
    # Ties go to y, unlike _cardinal: a diagonal arrival counts as vertical here.
    return 0 if abs(v[0]) > abs(v[1]) else 1


def _unit(axis, comp):
    sign = 1.0 if comp >= 0 else -1.0
    return np.array([sign, 0.0]) if axis == 0 else np.array([0.0, sign])


def infer_join_states(points, s_tan, e_tan, pins=None, prefer_passthrough=False):
    """Directions in which the route leaves (`dep`) and reaches (`arr`) every path point.

    Pinned waypoints are passed straight through along their pin. A free waypoint
    is reached with one bend across the previous departure axis and left along its
    arrival axis (`prefer_passthrough`) or across it, falling back to the other
    axis when the next point lies straight along the preferred one.
    """
    points = np.asarray(points, dtype=np.float64).reshape(-1, 2)
    n = len(points)
    if pins is None:
        pins = [None] * n
    dep = [None] * n
    arr = [None] * n
    dep[0] = _cardinal(s_tan)
    arr[n - 1] = _cardinal(-np.asarray(e_tan, dtype=np.float64))
    for j in range(1, n - 1):
        if pins[j] is not None:
            dep[j] = _cardinal(pins[j])
            arr[j] = dep[j].copy()
    for j in range(1, n):
        # Displacement of the leg into point j; comp[a] is its component along axis a.
        comp = (float(points[j, 0] - points[j - 1, 0]), float(points[j, 1] - points[j - 1, 1]))
        if dep[j - 1] is None:
            p = _axis(arr[j - 1])
            a = p if prefer_passthrough else 1 - p
            if abs(comp[a]) < _TOL:
                a = 1 - a
            dep[j - 1] = _unit(a, comp[a]) if abs(comp[a]) >= _TOL else arr[j - 1].copy()
        if arr[j] is None:
            d = _axis(dep[j - 1])
            a = 1 - d
            if abs(comp[a]) < _TOL:
                a = d
            arr[j] = _unit(a, comp[a]) if abs(comp[a]) >= _TOL else dep[j - 1].copy()
    return dep, arr


def _leg_endpoints(points, dep, arr, seg_delta, stub_scales=None):
    points = np.asarray(points, dtype=np.float64).reshape(-1, 2)
    n = len(points)
    scales = [1.0] * n if stub_scales is None else list(stub_scales)
    scales[0] = 0.0
    scales[n - 1] = 0.0
    legs = []
    for j in range(1, n):
        s_off = seg_delta * scales[j - 1]
        e_off = seg_delta * scales[j]
        legs.append(
            (points[j - 1] + s_off * dep[j - 1], points[j] - e_off * arr[j], dep[j - 1].copy(), -arr[j])
        )
    return legs


def _dedupe(pts, tol=_HALF_DBU_UM):
    return list(_engine.polyline_dedupe(_points(pts), tol))


def _drop_collinear(pts, tol=_HALF_DBU_UM):
    return list(_engine.polyline_drop_collinear(_points(pts), tol, _TOL))


def _concat_legs(leg_skeletons, points):
    points = np.asarray(points, dtype=np.float64).reshape(-1, 2)
    n = len(points)
    pieces = []
    for j, sk in enumerate(leg_skeletons):
        pieces.append(_points(sk))
        if j + 1 < n - 1:
            # The legs stop a stub short of the waypoint; put it back between them.
            pieces.append(points[j + 1 : j + 2])
    joined = np.concatenate(pieces) if pieces else np.empty((0, 2))
    return _points(_drop_collinear(_dedupe(joined)))


def polyline_passes_through(pts, w, tol):
    """Does some segment of `pts` come within `tol` (inclusive) of the point `w`?"""
    w = np.asarray(w, dtype=np.float64).reshape(2)
    return _engine.first_segment_within(_points(pts), float(w[0]), float(w[1]), float(tol), 1e-18) >= 0


def is_degenerate(sk, eps=0.001):
    """Is `sk` unusable: None, fewer than two points, or a segment off both axes by more than `eps`?"""
    if sk is None:
        return True
    sk = np.asarray(sk, dtype=np.float64)
    if len(sk) < 2:
        return True
    return _engine.first_oblique_segment(_points(sk), float(eps)) >= 0


def count_self_crossings(pts):
    """Proper crossings of a horizontal and a vertical segment of `pts` that do not follow each other.

    A crossing counts only strictly inside both segments: touching, running along
    itself or crossing at a corner counts nothing.
    """
    return int(_engine.count_self_crossings(_points(pts), _HALF_DBU_UM))


def min_join_runway(route, hints):
    """Shortest straight run on either side of an interior vertex of `route` that lies on a hint.

    Each hint is matched to its nearest vertex in |dx| + |dy| (the first on ties)
    when that is within half a database unit; None when no hint matches one.
    """
    route = _points(route)
    if len(route) < 3:
        return None
    runs = _engine.join_runways(route, _points(list(hints)), _HALF_DBU_UM)
    return min((r for r in runs if r is not None), default=None)


def fan_shared_hints(hints, pins, s_tan, e_tan, start_centers, end_centers, spacing):
    """Per-route waypoint lists that pass shared waypoints in parallel lanes `spacing` apart.

    Each shared waypoint moves across the direction in which the bundle's middle
    route passes it (along the corner's diagonal where it turns there), by the
    lane offset of each route; lanes follow the lateral order of the ports and
    are centred on the shared waypoint.
    """

    def _perp(v):
        return np.array([-v[1], v[0]], dtype=np.float64)

    hs = [np.array(h, dtype=np.float64).reshape(2) for h in hints]
    sc = np.asarray(start_centers, dtype=np.float64)
    ec = np.asarray(end_centers, dtype=np.float64)
    b_count = sc.shape[0]
    if b_count == 1:
        return [list(zip(hs, pins))]
    c = _cardinal(s_tan)
    n_s = np.array([-c[1], c[0]])
    order0 = np.argsort(sc @ n_s)
    med = order0[b_count // 2]
    pts = [sc[med], *hs, ec[med]]
    dep, arr = infer_join_states(pts, s_tan, e_tan, [None, *pins, None])
    k_count = len(hs)
    dirs = np.empty((k_count, 2))
    for j in range(k_count):
        a, d = arr[j + 1], dep[j + 1]
        dirs[j] = _perp(a) if np.allclose(a, d) else _perp(a) + _perp(d)
    axis0 = _perp(arr[1])
    order = np.argsort(sc @ axis0 + ec @ axis0)
    lane_of = np.empty(b_count, dtype=np.int64)
    lane_of[order] = np.arange(b_count)
    offsets = (lane_of - (b_count - 1) / 2) * float(spacing)
    moved = np.asarray(hs).reshape(k_count, 2)[None, :, :] + offsets[:, None, None] * dirs[None, :, :]
    return [[(moved[b, j].copy(), pins[j]) for j in range(k_count)] for b in range(b_count)]


def count_obstacle_hits(route, obstacles, dbu=None):
    """Number of segments of `route` that run through a box, by the router's own segment test."""
    from quillmoth.manhattan_router.graph import _segment_blocked

    boxes = [] if obstacles is None else [o if isinstance(o, Obstacle) else Obstacle(*o) for o in obstacles]
    if not boxes:
        return 0
    route = _points(route)
    hits = 0
    for (xa, ya), (xb, yb) in zip(route[:-1].tolist(), route[1:].tolist()):
        if _segment_blocked(xa, ya, xb, yb, boxes, dbu):
            hits += 1
    return hits


_OBSTACLE_MARGIN_UM = 0.01


def point_inside_obstacle(pt, obstacles, margin=_OBSTACLE_MARGIN_UM):
    """Index of the first box that, grown by `margin`, holds `pt` strictly inside; else None."""
    x, y = float(pt[0]), float(pt[1])
    for i, o in enumerate(() if obstacles is None else obstacles):
        box = o if isinstance(o, Obstacle) else Obstacle(*o)
        if (
            box.x_min - margin < x < box.x_max + margin
            and box.y_min - margin < y < box.y_max + margin
        ):
            return i
    return None


@_judged("route")
def route_waypoints_v2(
    s_pos,
    e_pos,
    s_tan,
    e_tan,
    hints,
    delta,
    obstacles,
    *,
    pins=None,
    bend_delta=None,
    turn_bias="center",
    sliding_bias=0.5,
    real_obstacles=None,
    route_skeletons=None,
    route_spacing=3.0,
    route_pivots=None,
    dbu=None,
):
    """Route from the start to the end port through `hints` in order.

    Returns (route, info): the (N, 2) corner list and a record of how it was
    reached. Waypoints that no searched direction set can honour are dropped,
    the one to blame first, and listed in info["dropped"]; with none left the
    route runs straight from port to port (info["rung"] == "unhinted").
    """
    hints = [] if hints is None else [np.asarray(h, dtype=np.float64).reshape(2) for h in hints]
    for k, h in enumerate(hints):
        if not np.isfinite(h).all():
            raise ValueError(f"hints[{k}] must be finite, got {tuple(h.tolist())}")
    router_kw = dict(
        turn_bias=turn_bias,
        sliding_bias=sliding_bias,
        real_obstacles=real_obstacles,
        route_skeletons=route_skeletons,
        route_spacing=route_spacing,
        route_pivots=route_pivots,
        bend_delta=bend_delta,
        dbu=dbu,
    )
    if not hints:
        skeleton, info = rail_bridge_v2(s_pos, e_pos, s_tan, e_tan, delta, obstacles, **router_kw)
        out = dict(info) if info else {}
        out["legs"] = []
        out["hint_ok"] = []
        return np.asarray(skeleton, dtype=np.float64), out

    seg_delta = float(bend_delta) if bend_delta is not None else float(delta)
    tol = max(_HALF_DBU_UM, _WAYPOINT_HIT_TOL_DBU * float(dbu or 0.0))
    # Obstacle hits and blame judge against the real obstacles when the caller
    # separated them from the (possibly grown) routing obstacles.
    judge_boxes = real_obstacles if real_obstacles is not None and len(real_obstacles) > 0 else obstacles

    def _leg_solver():
        cache = {}

        def solve(ls_pos, le_pos, ls_tan, le_tan):
            key = (
                round(float(ls_pos[0]), 6),
                round(float(ls_pos[1]), 6),
                round(float(le_pos[0]), 6),
                round(float(le_pos[1]), 6),
                int(ls_tan[0]),
                int(ls_tan[1]),
                int(le_tan[0]),
                int(le_tan[1]),
            )
            sk = cache.get(key)
            if sk is None:
                skeleton, _info = rail_bridge_v2(ls_pos, le_pos, ls_tan, le_tan, delta, obstacles, **router_kw)
                sk = _pinned(skeleton, ls_pos, le_pos)
                cache[key] = sk
            return sk.copy()

        solve.cache = cache
        return solve

    solve_leg = _leg_solver()

    def _attempt(pts, dep, arr, scales):
        legs = [solve_leg(*leg) for leg in _leg_endpoints(pts, dep, arr, seg_delta, scales)]
        route = _concat_legs(legs, pts)
        return {
            "route": route,
            "legs": legs,
            "dep": dep,
            "arr": arr,
            "scales": list(scales),
            "crossings": count_self_crossings(route),
            "runway": min_join_runway(route, pts[1:-1]),
            "degenerate": any(is_degenerate(sk) for sk in legs),
            "obstacle_hits": count_obstacle_hits(route, judge_boxes, dbu),
            "hint_ok": [polyline_passes_through(route, w, tol) for w in pts[1:-1]],
        }

    def _rank(c):
        runway = c["runway"]
        shortfall = 0.0 if runway is None else max(0.0, 2.0 * seg_delta - runway)
        route = c["route"]
        return (
            sum(1 for ok in c["hint_ok"] if not ok),
            1 if c["degenerate"] else 0,
            c["obstacle_hits"],
            c["crossings"],
            shortfall,
            max(len(route) - 2, 0),
            float(_engine.polyline_manhattan_length(_points(route))),
        )

    def _is_clean(c):
        # The runway test forgives 0.1 um that the rank's shortfall does not.
        return (
            not c["degenerate"]
            and c["crossings"] == 0
            and c["obstacle_hits"] == 0
            and all(c["hint_ok"])
            and (c["runway"] is None or c["runway"] >= 2.0 * seg_delta - 0.1)
        )

    def _stub_ladder(pts, dep, arr):
        n = len(pts)
        configs = [[1.0] * n]
        for k in range(1, n - 1):
            configs.append([0.0 if i == k else 1.0 for i in range(n)])
        if n - 2 > 1:
            configs.append([0.0] * n)
        best = None
        for scales in configs:
            c = _attempt(pts, dep, arr, scales)
            if _is_clean(c):
                return c
            if best is None or _rank(c) < _rank(best):
                best = c
        return best

    def _state_search(pts, dep, arr, pin_list, budget):
        best = _stub_ladder(pts, dep, arr)
        if _is_clean(best):
            return best
        n = len(pts)
        full = [1.0] * n
        # Arrival-major order; no reversal at a waypoint, so 12 of the 16 pairs.
        pairs = [(a, d) for a in _DIRS for d in _DIRS if not np.allclose(d, -a)]
        for _sweep in range(2):
            improved = False
            for j in range(1, n - 1):
                if pin_list[j] is not None:
                    continue
                for a, d in pairs:
                    if len(solve_leg.cache) > budget:
                        return best
                    trial_dep = list(best["dep"])
                    trial_dep[j] = d.copy()
                    trial_arr = list(best["arr"])
                    trial_arr[j] = a.copy()
                    c = _attempt(pts, trial_dep, trial_arr, full)
                    if _is_clean(c):
                        return c
                    if _rank(c) < _rank(best):
                        best = c
                        improved = True
            if not improved:
                break
        laddered = _stub_ladder(pts, best["dep"], best["arr"])
        return laddered if _rank(laddered) <= _rank(best) else best

    kept = list(range(len(hints)))
    dropped = []
    rung = "inferred"
    has_pins = pins is not None and len(pins) > 0
    s_pt = np.asarray(s_pos, dtype=np.float64)
    e_pt = np.asarray(e_pos, dtype=np.float64)
    while True:
        pts = [s_pt, *(hints[i] for i in kept), e_pt]
        pin_list = [None, *(pins[i] if has_pins else None for i in kept), None]
        passthrough = infer_join_states(pts, s_tan, e_tan, pin_list, prefer_passthrough=True)
        turning = infer_join_states(pts, s_tan, e_tan, pin_list)
        states = [passthrough]
        if any(not np.array_equal(t, p) for t, p in zip(turning[0][:-1], passthrough[0][:-1])):
            states.append(turning)
        best = None
        for dep, arr in states:
            c = _stub_ladder(pts, dep, arr)
            if _is_clean(c):
                best = c
                break
            if best is None or _rank(c) < _rank(best):
                best = c
        if _is_clean(best):
            break
        rung = "state-search"
        best = _state_search(pts, best["dep"], best["arr"], pin_list, _WAYPOINT_SOLVE_BUDGET)
        if _is_clean(best):
            break
        blame = _blame_hint(best, pts[1:-1], judge_boxes, dbu)
        if blame is None:
            break
        rung = "dropped"
        dropped.append(kept.pop(blame))
        if not kept:
            skeleton, _info = rail_bridge_v2(s_pos, e_pos, s_tan, e_tan, delta, obstacles, **router_kw)
            route = np.array(skeleton, dtype=np.float64)
            best = {
                "route": route,
                "legs": [],
                "dep": [],
                "arr": [],
                "scales": [],
                # Measured, so the record never calls an unchecked route crossing-free.
                "crossings": count_self_crossings(route),
                "runway": None,
                "degenerate": False,
                "obstacle_hits": 0,
                "hint_ok": [],
            }
            rung = "unhinted"
            break

    hint_ok = [False] * len(hints)
    for pos, i in enumerate(kept):
        hint_ok[i] = bool(best["hint_ok"][pos]) if pos < len(best["hint_ok"]) else False
    info = {
        "legs": best["legs"],
        "dep": best["dep"],
        "arr": best["arr"],
        "hint_ok": hint_ok,
        "seg_delta": seg_delta,
        "self_crossings": best["crossings"],
        "join_runway": best["runway"],
        "stub_scales": best["scales"],
        "rung": rung,
        "dropped": dropped,
        "solves": len(solve_leg.cache),
    }
    return best["route"], info


def _blame_hint(cand, hints, obstacles, dbu):
    """Position in `hints` of the waypoint to give up, or None when there is none.

    A waypoint the route misses goes first; else the one nearest to where the
    route runs into an obstacle; else the one where the route keeps the shortest
    straight run.
    """
    from quillmoth.manhattan_router.graph import _segment_blocked

    if len(hints) == 0:
        return None
    for pos, ok in enumerate(cand["hint_ok"]):
        if not ok:
            return pos
    route = _points(cand["route"])
    hint_pts = _points(list(hints))
    boxes = [] if obstacles is None else [o if isinstance(o, Obstacle) else Obstacle(*o) for o in obstacles]
    mids = []
    for k, ((xa, ya), (xb, yb)) in enumerate(zip(route[:-1].tolist(), route[1:].tolist())):
        if _segment_blocked(xa, ya, xb, yb, boxes, dbu):
            mids.append((route[k] + route[k + 1]) / 2)
    if mids:
        dist = np.linalg.norm(hint_pts[:, None, :] - np.asarray(mids)[None, :, :], axis=2).min(axis=1)
        return int(np.argmin(dist))
    runs = _engine.join_runways(route, hint_pts, _HALF_DBU_UM)
    return min((i for i, r in enumerate(runs) if r is not None), key=runs.__getitem__, default=0)
