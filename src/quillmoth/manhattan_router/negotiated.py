"""Negotiated routing: all routes of a group on one shared lattice.

Every route is first routed alone, then the routes are re-routed in passes
against each other with fixed costs for shared edges and node crossings and a
history cost that grows on edges that stay shared. Several route orders and cage
sizes are tried and the best result is kept. The lattice, the searches and the
whole negotiation loop run in the engine on integer node ids; this module keeps
the scene, the route orders, the result key and the conversion of results.
"""

import contextvars
import dataclasses
import itertools
import math
import random
from dataclasses import dataclass

import numpy as np

# The router's lattice functions and obstacle helpers. The negotiation loop itself
# runs on their engine counterparts; the module-level pieces below use them directly.
from quillmoth.manhattan_router.graph import (
    _DIR_IDX,
    _OPP,
    Obstacle,
    _build_rail_bridge_graph,
    _direction,
    _ekey,
    _extend_short_segments,
    _interleaved_pos,
    _judged,
    _ObstacleIndex,
    _reconstruct_path,
    _run_dijkstra,
    _segment_blocked,
    _select_end_state,
)

from quillmoth import _engine

BLOCK_PEN = 1e6
_SNAP = 1e-3


@dataclass
class _Scene:
    port_centers: np.ndarray
    port_tangents: np.ndarray
    delta: float
    obstacles: list
    dbu: float = None


# ---------------------------------------------------------------- conversions


def _points(seq):
    """A contiguous float64 (N, 2) array of a point sequence."""
    return np.ascontiguousarray(np.asarray(seq, dtype=np.float64).reshape(-1, 2))


def _boxes(seq):
    """A contiguous float64 (M, 4) array of boxes, each exactly four numbers."""
    rows = [(float(x0), float(y0), float(x1), float(y1)) for x0, y0, x1, y1 in seq]
    return np.ascontiguousarray(np.asarray(rows, dtype=np.float64).reshape(-1, 4))


def _side_labels():
    """The router's direction labels of the engine's sides E, N, W, S."""
    o = (0.0, 0.0)
    return (_direction(o, (1.0, 0.0)), _direction(o, (0.0, 1.0)), _direction(o, (-1.0, 0.0)), _direction(o, (0.0, -1.0)))


def _segment_tol(dbu):
    """Tolerance of the router's segment test for this database unit."""
    from quillmoth.manhattan_router.graph import _tol

    return _tol(dbu)


def _route_views(graphs, lat, turn_bias, route_to_port, runs):
    """The engine's view of every route graph on the shared lattice: ends moved onto
    lattice nodes, the search rules and turn bias the router's search takes, then
    the least runs the route's bends need (`runs`: port leg, interior run)."""
    from quillmoth.manhattan_router.graph import _bias_of, _lattice_extent, _turn_bias_code

    code = _turn_bias_code(turn_bias)
    pos = lat.positions()
    extent = _lattice_extent(lat) if code else 0.0

    # A route end onto the lattice: the node at the point, else the engine's nearest
    # node; `_shared_view` moves ends onto the shared nodes by the same rule.
    def on_lattice(pt):
        x, y = float(pt[0]), float(pt[1])
        i = lat.find(x, y)
        return (x, y) if i >= 0 else tuple(pos[lat.nearest(x, y)].tolist())

    views = []
    for g in graphs:
        start, end, end_port = on_lattice(g.start), on_lattice(g.end), on_lattice(g.end_port)
        approach = float(g.end_approach_len)
        if route_to_port:
            end, approach = end_port, 0.0
        first = float(g.first_last_min)
        bx, by, bw = _bias_of(code, start, end_port, lat, extent)
        views.append(_engine.NegRouteView(
            start=start, end=end, end_port=end_port, start_dir=_DIR_IDX[g.start_dir], end_dir=_DIR_IDX[g.end_dir],
            first_run=first, min_run=float(g.interior_min), end_min_run=max(0.0, first - approach),
            bias_ref=(bx, by), bias_weight=bw, fit_first=runs[0], fit_interior=runs[1],
            fit_last=max(0.0, runs[0] - approach),
        ))
    return views


def _bend_runs(scene):
    """The least port leg and interior run the bends of a route need: one runway
    (delta) and two. The lattice lines are snapped, so a run may fall up to half a
    snap step short of the length it was laid out for."""
    slack = 0.5 * (float(scene.dbu) if scene.dbu else _SNAP)
    return scene.delta - slack, 2.0 * scene.delta - slack


def _lattice_engine(scene, graphs, cage_margin, behind, lane_mids, cage_layers, cage_step):
    h = [float(v) for g in graphs for v in g.h_lines]
    v = [float(x) for g in graphs for x in g.v_lines]
    return _engine.neg_build_lattice(
        h_lines=np.asarray(h, dtype=np.float64),
        v_lines=np.asarray(v, dtype=np.float64),
        ports=_points(scene.port_centers),
        tangents=_points(scene.port_tangents),
        obstacles=_boxes(scene.obstacles),
        blockers=_boxes(graphs[0].obs_list),
        delta=float(scene.delta),
        cage_margin=None if cage_margin is None else float(cage_margin),
        behind=bool(behind),
        lane_mids=bool(lane_mids),
        cage_layers=None if cage_layers is None else int(cage_layers),
        cage_step=None if cage_step is None else float(cage_step),
        step=float(scene.dbu) if scene.dbu else _SNAP,
        tol=_segment_tol(scene.dbu),
    )


# ------------------------------------------------------- penalized lattice paths


def _route_pen(g, turn_bias, edge_pen, node_chords=None, cross_pen=0.0, blocked_passthrough=frozenset(), turn_pen=0.0):
    dist, prev = _run_dijkstra(
        g,
        turn_bias,
        blocked_passthrough,
        edge_pen=edge_pen,
        node_chords=node_chords,
        cross_pen=cross_pen,
        turn_pen=turn_pen,
    )
    best = _select_end_state(g, dist, turn_bias, turn_pen=turn_pen)
    if best is None:
        return None
    return _reconstruct_path(prev, best, g.start)


def _atomic_edges(path):
    return [_ekey(path[i], path[i + 1]) for i in range(len(path) - 1)]


def _self_intersections(path):
    if len(path) < 2:
        return set()
    labels = _side_labels()
    hits = _engine.neg_self_intersections(_points(path))
    return {(tuple(path[i]), labels[side]) for i, side in hits}


def _repair_self_intersections(g, path, turn_bias, edge_pen, node_chords, cross_pen, max_tries=4, turn_pen=0.0):
    blocked = set()
    for _ in range(max_tries):
        bad = _self_intersections(path)
        if not bad:
            break
        blocked |= bad
        p = _route_pen(
            g,
            turn_bias,
            edge_pen,
            node_chords=node_chords,
            cross_pen=cross_pen,
            blocked_passthrough=frozenset(blocked),
            turn_pen=turn_pen,
        )
        if p is None:
            return path
        path = p
    return path


# ------------------------------------------------- crossings, score, finishing


def _seg_crosses(a1, a2, b1, b2, tol=1e-9):
    return _engine.neg_seg_crosses(
        float(a1[0]), float(a1[1]), float(a2[0]), float(a2[1]),
        float(b1[0]), float(b1[1]), float(b2[0]), float(b2[1]), float(tol),
    )


def _repair_score(path, r, accepted, real_obs, tol=1e-9):
    p = _points([tuple(float(c) for c in pt) for pt in path])
    others = [None if a is None else _points(a) for a in accepted]
    cr, intr = _engine.neg_repair_score(p, r, others, _boxes(real_obs), float(tol))
    return cr, intr


def _finalize_simple(path, g):
    end = g.end_port
    pts = _engine.neg_finalize_simple(_points([tuple(n) for n in path]), float(end[0]), float(end[1]))
    return [tuple(p) for p in pts.tolist()]


# ------------------------------------------------------------- shared lattice


def _per_route_graphs(scene):
    obs = [(float(x0), float(y0), float(x1), float(y1)) for x0, y0, x1, y1 in scene.obstacles]
    return [
        _build_rail_bridge_graph(
            scene.port_centers[r, 0],
            scene.port_centers[r, 1],
            scene.port_tangents[r, 0],
            scene.port_tangents[r, 1],
            scene.delta,
            obs,
            sliding_bias=0.5,
            enforce_min_segment_length=False,
            dbu=scene.dbu,
        )
        for r in range(scene.port_centers.shape[0])
    ]


def build_shared_lattice(scene, cage_margin=None, behind=True, lane_mids=True, cage_layers=None, cage_step=None):
    """The shared lattice of a scene: (H, V, adj, nodes, graphs).

    The lines of every route graph, cage lines behind the ports, lane midlines in
    wide gaps and an outer cage, snapped to `dbu` (or 1 nm); a node at every line
    crossing and at every snapped port centre; an edge between neighbouring nodes
    of a row or column unless an obstacle blocks it. `adj` maps each node to its
    [(neighbour, length)] list (left, right, below, above); `graphs` are the route
    graphs in route order.
    """
    graphs = _per_route_graphs(scene)
    lat = _lattice_engine(scene, graphs, cage_margin, behind, lane_mids, cage_layers, cage_step)
    H = lat.H.tolist()
    V = lat.V.tolist()
    pts = [tuple(p) for p in lat.nodes.tolist()]
    offsets, nbrs, lengths = lat.adjacency()
    entries = [(pts[j], ln) for j, ln in zip(nbrs.tolist(), lengths.tolist())]
    off = offsets.tolist()
    adj = {p: entries[off[i] : off[i + 1]] for i, p in enumerate(pts)}
    return H, V, adj, set(pts), graphs


def _shared_view(g, H, V, adj, nodes):
    order = None

    def on_lattice(pt):
        nonlocal order
        if order is None:
            order = list(nodes)
        return order[_engine.neg_nearest(_points(order), float(pt[0]), float(pt[1]))]

    start = g.start if g.start in adj else on_lattice(g.start)
    end = g.end if g.end in adj else on_lattice(g.end)
    end_port = g.end_port if g.end_port in adj else on_lattice(g.end_port)
    return dataclasses.replace(
        g,
        adj=adj,
        h_lines=H,
        v_lines=V,
        h_bridges=list(g.h_bridges),
        v_bridges=list(g.v_bridges),
        start=start,
        end=end,
        end_port=end_port,
    )


def _port_block_owners(scene, adj, port_clearance=None):
    half = port_clearance if port_clearance is not None else 0.5 * scene.delta
    keys, segs, seen = [], [], set()
    for n, nbs in adj.items():
        for nb, _ in nbs:
            k = _ekey(n, nb)
            if k in seen:
                continue
            seen.add(k)
            keys.append(k)
            segs.append((n[0], n[1], nb[0], nb[1]))
    owners = _engine.neg_port_owners(
        _boxes(segs), _points(scene.port_centers), float(half), _segment_tol(scene.dbu)
    )
    return {k: set(o) for k, o in zip(keys, owners) if o}


# ------------------------------------------------------------ negotiation loop


def route_negotiated(
    scene,
    turn_bias="center",
    iters=20,
    overlap_pen=None,
    node_pen=None,
    hist_weight=None,
    hist_decay=0.5,
    turn_pen=None,
    gauss_seidel=True,
    avoid_ports=True,
    relax_order=None,
    cage_margin=None,
    cage_layers=None,
    port_clearance=None,
    route_to_port=True,
):
    """Negotiate the routes of `scene` on one shared lattice: (skeletons, lattice paths).

    Every route is routed alone first, then re-routed in passes (one route at a
    time in `relax_order` with `gauss_seidel`, all against one snapshot without)
    with `overlap_pen` per other user of an edge, `node_pen` per crossing of another
    route at a node and a history cost on edges that stay shared, until nothing is
    shared and nothing changes or `iters` passes have run. Skeletons are float64
    (K, 2) corner arrays from the start to the end port, with a last short-segment
    repair; a route without a path is None in both lists.
    """
    return _negotiation(
        scene, None, turn_bias, iters, overlap_pen, node_pen, hist_weight, hist_decay, turn_pen, gauss_seidel,
        avoid_ports, relax_order, cage_margin, cage_layers, port_clearance, route_to_port,
    )


def _fit_bends(scene, atomic, **kw):
    """The negotiated lattice paths `atomic` of `scene` (negotiated with the options
    `kw`) with every route whose runs are too short for its bends re-routed with
    runs that fit, wherever that meets the other routes no more: (skeletons, paths)."""
    kw.pop("min_orders", None)
    return _negotiation(scene, atomic, **kw)


def _negotiation(scene, negotiated, turn_bias="center", iters=20, overlap_pen=None, node_pen=None, hist_weight=None,
                 hist_decay=0.5, turn_pen=None, gauss_seidel=True, avoid_ports=True, relax_order=None,
                 cage_margin=None, cage_layers=None, port_clearance=None, route_to_port=True):
    """One engine call on the shared lattice of `scene`: the negotiation, or, given
    the lattice paths of one (`negotiated`), their bends fitted to their runs."""
    delta = scene.delta
    pc = np.asarray(scene.port_centers, dtype=np.float64)
    B = pc.shape[0]
    if B == 0:
        # An empty group has nothing to route (and no extent to take penalties from).
        return [], []
    if node_pen is None:
        span = float(pc[:, :, 0].max() - pc[:, :, 0].min()) + float(pc[:, :, 1].max() - pc[:, :, 1].min())
        node_pen = 4.0 * span if 4.0 * span > 30.0 * delta else 30.0 * delta
    if overlap_pen is None:
        overlap_pen = 2.0 * node_pen
    if hist_weight is None:
        hist_weight = 1.0 * delta
    if turn_pen is None:
        turn_pen = 1.0 * delta
    order = list(range(B)) if relax_order is None else [range(B)[i] for i in relax_order]
    memo = _SEARCH_MEMO.get()
    if memo is None or memo.scene is not scene:
        memo = _SearchMemo(scene)
    lattice_key = (cage_margin, cage_layers, turn_bias, route_to_port)
    if lattice_key not in memo.lattices:
        graphs = _per_route_graphs(scene)
        lat = _lattice_engine(scene, graphs, cage_margin, True, True, cage_layers, None)
        memo.lattices[lattice_key] = graphs, lat, _route_views(graphs, lat, turn_bias, route_to_port, _bend_runs(scene))
    graphs, lat, views = memo.lattices[lattice_key]
    # Routed alone, the first paths depend on the lattice, the port blocks and the turn
    # cost only (and are not searched at all when paths are given).
    first_key = (lattice_key, float(turn_pen), bool(avoid_ports), port_clearance)
    options = _engine.NegotiateOptions(
        iters=int(iters), overlap_pen=float(overlap_pen), node_pen=float(node_pen), hist_weight=float(hist_weight),
        hist_decay=float(hist_decay), turn_pen=float(turn_pen), hist_eps=1e-3 * delta, block_pen=float(BLOCK_PEN),
        gauss_seidel=bool(gauss_seidel), relax_order=order,
    )
    out = _engine.neg_route(
        lat, views, _points(pc), _boxes(graphs[0].obs_list), options,
        avoid_ports=bool(avoid_ports),
        port_half=(float(port_clearance) if port_clearance is not None else 0.5 * delta) if avoid_ports else 0.0,
        delta=float(delta),
        tol=_segment_tol(scene.dbu),
        negotiated=None if negotiated is None else [None if p is None else _points(p) for p in negotiated],
        first=memo.first.get(first_key) if negotiated is None else None,
    )
    if negotiated is None:
        memo.first.setdefault(first_key, out.first)
    paths, skel_pts = out.paths, out.skeletons
    atomic = [None if p is None else [tuple(n) for n in p.tolist()] for p in paths]
    skels = [None if s is None else np.array(s, dtype=np.float64) for s in skel_pts]
    return skels, atomic


def count_crossings_atomic(atomic_paths):
    """(crossings, overlaps) of lattice paths over all route pairs: nodes at which
    two routes cross, and lattice edges that two routes share (None paths add none)."""
    arrays = [None if p is None else _points([tuple(n) for n in p]) for p in atomic_paths]
    cr, ov = _engine.neg_count_crossings(arrays)
    return int(cr), int(ov)


# ------------------------------------------------------------- outer search


class _SearchMemo:
    """What the negotiations of one outer search share: per cage level the lattice
    with the route views, and the first paths (every route routed alone), which do not
    depend on the order of the passes."""

    def __init__(self, scene):
        self.scene = scene
        self.lattices = {}
        self.first = {}


# The memo of the outer search running in this context, if any; a negotiation called on
# its own builds everything afresh.
_SEARCH_MEMO = contextvars.ContextVar("_SEARCH_MEMO", default=None)


def _manhattan_length(skel):
    s = np.asarray(skel, dtype=float)
    if len(s) < 2:
        return 0.0
    return float(np.abs(np.diff(s, axis=0)).sum())


def _count_turns(skel):
    s = np.asarray(skel, dtype=float)
    if len(s) < 3:
        return 0
    seg = np.linalg.norm(np.diff(s, axis=0), axis=1) > 1e-9
    return int(np.count_nonzero(seg[:-1] & seg[1:]))


def _cage_ladder(B):
    return sorted({2, max(2, (B + 1) // 2), max(2, B)})


def _orders_for(B, n_orders, seed):
    base = list(range(B))
    if B <= 4:
        orders = [list(p) for p in itertools.permutations(base)][:n_orders]
        return orders or [base]
    rng = random.Random(seed)
    orders = [base]
    seen = {tuple(base)}
    # There are only B! distinct orders: stop once all of them are collected.
    wanted = min(n_orders, math.factorial(B))
    while len(orders) < wanted:
        o = list(base)
        rng.shuffle(o)
        if tuple(o) not in seen:
            seen.add(tuple(o))
            orders.append(o)
    return orders


def _best_over_orders(scene, orders, min_orders=2, **kw):
    best = None
    for i, order in enumerate(orders):
        if best is not None and i >= min_orders and best[0][0] == 0 and best[0][1] == 0:
            break
        skels, atomic = route_negotiated(scene, relax_order=order, **kw)
        cr, ov = count_crossings_atomic(atomic)
        routed = [s for s in skels if s is not None]
        ln = 0
        turns = 0
        for s in routed:
            ln += _manhattan_length(s)
            turns += _count_turns(s)
        key = (len(skels) - len(routed), cr + ov, cr, ov, turns, ln)
        if best is None or key < best[0]:
            best = (key, skels, atomic, order)
    return best


def route_negotiated_best(port_centers, port_tangents, delta, obstacles=None, *, n_orders=8, seed=0, dbu=None, **kw):
    """The best negotiation over route orders and cage sizes: (skeletons, lattice
    paths, order). Results are compared by (unrouted, crossings + overlaps,
    crossings, overlaps, turns, length); further keywords go to `route_negotiated`
    (`cage_layers` fixes the cage size instead of the ladder)."""
    obs = [tuple(float(v) for v in o) for o in obstacles] if obstacles else []
    scene = _Scene(np.asarray(port_centers, dtype=float), np.asarray(port_tangents, dtype=float), float(delta), obs, dbu=dbu)
    B = scene.port_centers.shape[0]
    orders = _orders_for(B, n_orders, seed)
    level = kw.pop("cage_layers", None)
    levels = [level] if level is not None else _cage_ladder(B)
    best = None
    token = _SEARCH_MEMO.set(_SearchMemo(scene))
    try:
        for lv in levels:
            cand = _best_over_orders(scene, orders, cage_layers=lv, **kw)
            if best is None or cand[0] < best[0]:
                best, best_level = cand, lv
            if cand[0][0] == 0 and cand[0][1] == 0:
                break
        # The search ranks results by their contacts, turns and length; the bends of the
        # winner are then fitted to its runs, which adds no contact.
        skels, atomic = _fit_bends(scene, best[2], relax_order=best[3], cage_layers=best_level, **kw)
    finally:
        _SEARCH_MEMO.reset(token)
    return skels, atomic, best[3]


@_judged("group")
def negotiate_routes(port_centers, port_tangents, delta, obstacles=None, **kw):
    """Skeletons of the best negotiated routing of a group, one per route (None
    where no route was found); see `route_negotiated_best`."""
    return route_negotiated_best(port_centers, port_tangents, delta, obstacles, **kw)[0]
