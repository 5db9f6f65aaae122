"""The single-route router: one Manhattan route between two ports, around boxes.

A route leaves its start port along the start tangent and reaches its end port
travelling against the end tangent. The engine lays a lattice of candidate lines
(port lines, stub lines, obstacle edges pushed out by a clearance, lines just
outside keep-out boxes, channel midlines and a frame), searches it turn-aware (length
plus a bend penalty plus the cost of crossing earlier routes) under the hard rules,
and finishes the route (free middle segments slid by ``sliding_bias``, except for a
bundle member, which keeps beside the members before it). When no route keeps every rule the rules are
relaxed in a fixed ladder and ``info["relaxed"]`` names what was given up.

The lattice functions (``_build_rail_bridge_graph``, ``_run_dijkstra``,
``_select_end_state``, ``_reconstruct_path`` and the direction helpers) expose the
same search on any lattice given as an adjacency mapping, for negotiated routing.
"""

from __future__ import annotations

import dataclasses
import itertools
import math
import operator
from collections import namedtuple
from collections.abc import Mapping

import numpy as np

from quillmoth import _engine

# Box interiors are shrunk by half a database unit (`dbu`), or by half a nanometre
# when none is given: touching within the grid is not meeting, and a float32 port on
# a box edge (rounded by up to a few 1e-5 um) does not count as inside the box.
_TOL_UM = _engine.HALF_DBU_UM
# Tolerance of the self-overlap test: half a database unit of 1 nm.
_OVERLAP_EPS_UM = _engine.HALF_DBU_UM
# One bend costs this many runways of length (at least this many micrometres), so a
# route never buys a bend with a few micrometres of length.
_BEND_PEN_PER_RUNWAY = 4.0
# Crossing or running along an earlier route costs this many bends.
_CROSS_PEN_PER_BEND = 4.0
# Turn bias weight: all bias costs of a route stay below this many micrometres per bend.
_TURN_BIAS_UM = 1e-3

_DIR_LABELS = ("E", "N", "W", "S")
# Sides of a node in counter-clockwise order, so that chords cross when they interleave.
_DIR_IDX = {"E": 0, "N": 1, "W": 2, "S": 3}
_OPP = {"E": "W", "N": "S", "W": "E", "S": "N"}

_TURN_BIAS_CODES = {"none": 0, "center": 1, "start": 2, "end": 3}

_ObstacleFields = namedtuple("_ObstacleFields", ("x_min", "y_min", "x_max", "y_max"))


def _judged(kind):
    """Decorator of a public router: a call from outside the package whose routes are
    faulty (by the engine's verdict) warns at the caller's line, naming the routes and
    their faults. `kind` is "route" (one route, arguments s_pos, e_pos, s_tan, e_tan),
    "bundle" (start_positions, end_positions, start_tangents, end_tangents) or "group"
    (port_centers and port_tangents, a (start, end) pair per route; the result is the
    list of routes). Calls from inside the package are judged by their callers."""
    import functools
    import inspect
    import sys
    import warnings

    def wrap(fn):
        sig = inspect.signature(fn)
        more = next((p.name for p in sig.parameters.values() if p.kind is p.VAR_KEYWORD), None)

        @functools.wraps(fn)
        def judged(*args, **kwargs):
            out = fn(*args, **kwargs)
            if sys._getframe(1).f_globals.get("__name__", "").startswith("quillmoth."):
                return out
            bound = sig.bind(*args, **kwargs)
            bound.apply_defaults()
            a = dict(bound.arguments)
            if more is not None:
                # Options passed on to an inner router (dbu, say) count as the caller's.
                a = {**a.pop(more), **a}
            if kind == "route":
                routes = [out[0]]
                ends = [(a["s_pos"], a["e_pos"], a["s_tan"], a["e_tan"])]
            elif kind == "group":
                pc, pt = np.asarray(a["port_centers"], dtype=float), np.asarray(a["port_tangents"], dtype=float)
                ends = [(pc[i, 0], pc[i, 1], pt[i, 0], pt[i, 1]) for i in range(len(out))]
                routes = list(out)
            else:
                ends = list(zip(a["start_positions"], a["end_positions"], a["start_tangents"], a["end_tangents"]))
                routes = [None] * len(ends) if out[0] is None else list(out[0])
            boxes = [b for key in ("obstacles", "real_obstacles") for b in (a.get(key) or [])]
            notes = _route_faults(routes, ends, boxes, a.get("route_spacing") or 0.0, a.get("dbu"), a.get("delta") or 0.0)
            if kind == "route" and isinstance(out[1], dict) and out[1].get("dropped"):
                notes.append(f"waypoint(s) {sorted(int(k) for k in out[1]['dropped'])} given up")
            if notes:
                warnings.warn(
                    f"{fn.__name__} returned route(s) that still have: {'; '.join(notes)}. They are returned so "
                    "they can be inspected or finetuned.",
                    UserWarning,
                    stacklevel=2,
                )
            return out

        return judged

    return wrap


def _route_faults(routes, ends, boxes, spacing, dbu, runway=0.0):
    """The verdict's faults of `routes` between their ports `ends` (s_pos, e_pos,
    s_tan, e_tan per route), as phrases naming the routes. `runway` and `spacing` set
    how far a port's device reaches behind it."""
    def rows(k):
        return np.ascontiguousarray(np.array([[e[k], e[k + 1]] for e in ends], dtype=np.float64).reshape(-1, 2, 2))

    pts = [None if r is None else np.ascontiguousarray(np.asarray(r, dtype=np.float64).reshape(-1, 2)) for r in routes]
    box_rows = _boxes_array(boxes, "obstacle", check_order=False) if len(boxes) else None
    v = _engine.judge_routes(pts, rows(0), rows(2), box_rows, box_tol=_tol(dbu), spacing=float(spacing),
                             runway=float(runway))
    notes = []
    for label, test in (
        ("missing", lambda r: r.missing),
        ("off their ports", lambda r: r.off_ports),
        ("off the axes", lambda r: r.oblique),
        ("against a port's direction", lambda r: r.wrong_way),
        ("crossing or running back over themselves", lambda r: r.self_crossings or r.self_overlaps),
        ("through a box", lambda r: len(r.boxes)),
    ):
        bad = [r.route for r in v.routes if not (r.missing and label != "missing") and test(r)]
        if bad:
            notes.append(f"route(s) {bad} {label}")
    for label, test in (
        ("crossing", lambda p: p.crossings),
        ("overlapping", lambda p: p.overlaps),
        ("touching", lambda p: p.touches),
        ("closer than route_spacing", lambda p: p.gap < np.inf),
    ):
        bad = [[p.a, p.b] for p in v.pairs if test(p)]
        if bad:
            notes.append(f"{label} route pair(s) {bad}")
    notes += _behind_notes(v)
    return notes


def _behind_notes(verdict):
    """"route i passes behind route j's port" for every such pair of the verdict."""
    notes = []
    for p in verdict.pairs:
        for n, i, j in ((p.a_behind, p.a, p.b), (p.b_behind, p.b, p.a)):
            if n:
                notes.append(f"route {i} passes behind route {j}'s port" + ("s" if n > 1 else ""))
    return notes


class Obstacle(_ObstacleFields):
    """An axis-parallel box (micrometres); unpacks into x_min, y_min, x_max, y_max."""

    __slots__ = ()

    def __new__(cls, x_min, y_min, x_max, y_max):
        return super().__new__(cls, float(x_min), float(y_min), float(x_max), float(y_max))


# --------------------------------------------------------------------------- input


def _vec2(v, name):
    a = np.asarray(v, dtype=np.float64).reshape(-1)
    if a.shape != (2,):
        raise ValueError(f"{name} must be a 2-vector, got shape {np.shape(v)}")
    if not np.isfinite(a).all():
        raise ValueError(f"{name} must be finite, got ({a[0]!r}, {a[1]!r})")
    return a


def _cardinal(t, name):
    """Direction index of a tangent: its larger component decides (x on a tie)."""
    a = _vec2(t, name)
    if a[0] == 0.0 and a[1] == 0.0:
        raise ValueError(f"{name} must be a non-zero vector, got ({a[0]!r}, {a[1]!r})")
    if abs(a[0]) >= abs(a[1]):
        return 0 if a[0] > 0 else 2
    return 1 if a[1] > 0 else 3


def _length(v, name):
    x = float(v)
    if not math.isfinite(x) or x < 0.0:
        raise ValueError(f"{name} must be a finite length >= 0, got {v!r}")
    return x


def _tol(dbu):
    if dbu is None or dbu == 0:
        return _TOL_UM
    d = float(dbu)
    if not math.isfinite(d) or d < 0.0:
        raise ValueError(f"dbu must be a finite size > 0, got {dbu!r}")
    return 0.5 * d


def _boxes_array(boxes, name, check_order):
    """(M, 4) float64 rows from Obstacles or 4-sequences (or an (M, 4) array)."""
    if boxes is None or len(boxes) == 0:
        return np.zeros((0, 4))
    arr = np.asarray(boxes, dtype=np.float64)
    if arr.ndim != 2 or arr.shape[1] != 4:
        raise ValueError(f"{name} must be boxes of four numbers, got shape {arr.shape}")
    finite = np.isfinite(arr).all(axis=1)
    if not finite.all():
        raise ValueError(f"{name} must be finite, got {tuple(arr[np.argmin(finite)].tolist())}")
    if check_order:
        bad = (arr[:, 0] > arr[:, 2]) | (arr[:, 1] > arr[:, 3])
        if bad.any():
            raise ValueError(
                f"{name} must have x_min <= x_max and y_min <= y_max, got {tuple(arr[np.argmax(bad)].tolist())}"
            )
    return np.ascontiguousarray(arr)


def _turn_bias_code(turn_bias):
    """"center" (default): among equal routes, corners nearest the middle of the two
    ports; "start" / "end": nearest that port; None or "none": no preference."""
    if turn_bias is None:
        return 0
    code = _TURN_BIAS_CODES.get(turn_bias) if isinstance(turn_bias, str) else None
    if code is None:
        raise ValueError(f"Unknown turn_bias: {turn_bias!r}")
    return code


def _sliding(sliding_bias):
    x = float(sliding_bias)
    if not 0.0 <= x <= 1.0:
        raise ValueError(f"sliding_bias must lie in [0, 1], got {sliding_bias!r}")
    return x


def _pivots(route_pivots):
    if route_pivots is None:
        return []
    out = []
    for p in route_pivots:
        if p is None:
            continue
        a = np.ascontiguousarray(np.asarray(p, dtype=np.float64).reshape(-1, 2))
        if not np.isfinite(a).all():
            raise ValueError("route_pivots must be finite")
        out.append(a)
    return out


# ----------------------------------------------------------------- box tests


class _ObstacleIndex:
    """Segment queries against a list of boxes (Obstacles or 4-sequences)."""

    __slots__ = ("_index", "_tol")

    def __init__(self, boxes, dbu=None):
        self._index = _engine.BoxIndex(_boxes_array(boxes, "obstacle", check_order=False))
        self._tol = _tol(dbu)

    def __len__(self):
        return len(self._index)

    def extend(self, boxes):
        """Adds boxes to the index without rebuilding it."""
        self._index.insert(_boxes_array(boxes, "obstacle", check_order=False))

    def blocked(self, x0, y0, x1, y1):
        """Does the segment meet the open interior of a box?"""
        return self._index.blocked(float(x0), float(y0), float(x1), float(y1), self._tol)


def _segment_blocked(x0, y0, x1, y1, boxes, dbu=None):
    """Does the segment meet the open interior of one of `boxes`?"""
    tol = _tol(dbu)
    if boxes is None or len(boxes) == 0:
        return False
    if len(boxes) == 1:
        (box,) = boxes
        return _engine.segment_meets_box(float(x0), float(y0), float(x1), float(y1), tuple(map(float, box)), tol)
    return _engine.BoxIndex(_boxes_array(boxes, "obstacle", check_order=False)).blocked(
        float(x0), float(y0), float(x1), float(y1), tol
    )


def _extend_short_segments(route, delta, index):
    """The route with segments too short for their bends lengthened where `index`
    allows: first and last to `delta`, interior ones to 2 `delta`."""
    pts = np.ascontiguousarray(np.asarray(route, dtype=np.float64).reshape(-1, 2))
    if len(pts) < 2:
        return pts.copy()
    if index is None:
        index = _ObstacleIndex([])
    return _engine.extend_short_segments(pts, _length(delta, "delta"), index._index, index._tol)


def _overlap_passthrough_pairs(sk, eps=_OVERLAP_EPS_UM):
    """(i, j) segment pairs of one route that run along each other or touch away from
    a shared corner; empty for a route that keeps clear of itself."""
    pts = np.ascontiguousarray(np.asarray(sk, dtype=np.float64).reshape(-1, 2))
    return _engine.self_overlap_pairs(pts, float(eps))


# --------------------------------------------------------------- lattice helpers


def _ekey(a, b):
    """Key of the edge between two nodes, the same for both directions."""
    a, b = tuple(a), tuple(b)
    return (a, b) if a <= b else (b, a)


def _direction(a, b):
    """Label ("E", "N", "W" or "S") of the axis step from node a to node b."""
    dx, dy = b[0] - a[0], b[1] - a[1]
    if dx == 0 and dy == 0:
        raise ValueError(f"no step from {tuple(a)} to itself")
    if abs(dx) >= abs(dy):
        return "E" if dx > 0 else "W"
    return "N" if dy > 0 else "S"


def _interleaved_pos(a0, a1, b0, b1):
    """Do chords (a0, a1) and (b0, b1) of one node (side indices, lower first) cross?"""
    return (a0 < b0 < a1 < b1) or (b0 < a0 < b1 < a1)


class _LatticeAdj(Mapping):
    """Adjacency of an engine lattice as a mapping node -> [(neighbour, length)];
    built on first access (neighbours in the order W, E, S, N)."""

    __slots__ = ("_lat", "_dict")

    def __init__(self, lat):
        self._lat = lat
        self._dict = None

    def _mapping(self):
        if self._dict is None:
            keys = list(map(tuple, self._lat.positions().tolist()))
            nbr = self._lat.neighbours()[:, [2, 0, 3, 1]].tolist()
            lens = self._lat.lengths()[:, [2, 0, 3, 1]].tolist()
            self._dict = {
                k: [(keys[j], ln) for j, ln in zip(row, lrow) if j >= 0] for k, row, lrow in zip(keys, nbr, lens)
            }
        return self._dict

    def __getitem__(self, node):
        return self._mapping()[node]

    def __iter__(self):
        return iter(self._mapping())

    def __len__(self):
        return len(self._lat)

    def __contains__(self, node):
        try:
            x, y = node
        except (TypeError, ValueError):
            return False
        return bool(self._lat.find(np.array([[x, y]], dtype=np.float64))[0] >= 0)

    def __eq__(self, other):
        return self is other or (isinstance(other, Mapping) and dict(self.items()) == dict(other.items()))

    __hash__ = None


def _lattice_of(g):
    """(engine lattice, node keys or None) for the adjacency of route graph `g`.

    A plain mapping is converted once per graph record and kept on the record (not
    a field: copies and comparisons do not see it), since negotiated routing searches
    one view many times; a changed `adj` or a different node count converts anew."""
    adj = g.adj
    if isinstance(adj, _LatticeAdj):
        return adj._lat, None
    held = g.__dict__.get("_lattice_cache")
    if held is not None and held[0] is adj and len(held[2]) == len(adj):
        return held[1], held[2]
    keys = list(adj)
    pos = np.ascontiguousarray(np.asarray(keys, dtype=np.float64).reshape(-1, 2))
    empty = np.zeros(0, dtype=np.int32)
    nodes = _engine.Lattice.from_edges(pos, empty, empty)
    counts = np.fromiter(map(len, adj.values()), dtype=np.int64, count=len(keys))
    entries = list(itertools.chain.from_iterable(adj.values()))
    if entries:
        nbs = next(zip(*entries))
        b = nodes.find(np.ascontiguousarray(np.asarray(nbs, dtype=np.float64).reshape(-1, 2)))
        if (b < 0).any():
            raise ValueError(f"neighbour {nbs[int(np.argmin(b))]} is not a node of the lattice")
        a = np.repeat(np.arange(len(keys), dtype=np.int32), counts)
        lat = _engine.Lattice.from_edges(pos, a, b.astype(np.int32))
    else:
        lat = nodes
    g.__dict__["_lattice_cache"] = (adj, lat, keys)
    return lat, keys


@dataclasses.dataclass
class _RailBridgeGraph:
    """The route graph of one route: its lattice and the ends of the search.

    `start` is the start port centre, left along `start_dir`; the search ends at
    `end` arriving along `end_dir`; `end_approach_len` is the straight run from `end`
    to `end_port` that follows. `first_last_min` and `interior_min` are the least
    first/last and interior segment lengths (0.0 when not enforced). `h_bridges` and
    `v_bridges` are the straight port runs (start stub, end approach) as point pairs.
    """

    adj: Mapping
    h_lines: list
    v_lines: list
    h_bridges: list
    v_bridges: list
    start: tuple
    end: tuple
    end_port: tuple
    end_approach_len: float
    obs_list: list
    start_dir: str = "E"
    end_dir: str = "W"
    first_last_min: float = 0.0
    interior_min: float = 0.0


def _route_problem(s, e, sd, ed, delta, interior_min, tol, obs, keep, pivots, turn_bias, sliding, room=(-1.0, -1.0),
                   end_room=(-1.0, -1.0), legs_by_side=False):
    bend_pen = _BEND_PEN_PER_RUNWAY * max(delta, 0.5 * interior_min, 1.0)
    return _engine.RouteProblem(
        s=(float(s[0]), float(s[1])), e=(float(e[0]), float(e[1])), s_dir=sd, e_dir=ed, delta=delta,
        min_interior=interior_min, tol=tol, obstacles=obs, keepouts=keep, pivots=pivots, bend_pen=bend_pen,
        cross_pen=_CROSS_PEN_PER_BEND * bend_pen, turn_bias=turn_bias, sliding_bias=sliding,
        room_left=room[0], room_right=room[1], end_room_left=end_room[0], end_room_right=end_room[1],
        legs_by_side=bool(legs_by_side),
    )


def _room_beside(later_left, later_right, route_spacing, tol, names=("later_left", "later_right")):
    """(left, right) micrometres that the bundle's members still to route need beside
    the route, each a spacing and the keep-out lines' clearance; (-1, -1) unknown."""
    if later_left is None and later_right is None:
        return (-1.0, -1.0)
    pitch = _length(route_spacing, "route_spacing") + 16.0 * tol
    counts = []
    for v, name in zip((later_left, later_right), names):
        n = 0 if v is None else operator.index(v)
        if n < 0:
            raise ValueError(f"{name} must be a count >= 0, got {v!r}")
        counts.append(n * pitch)
    return tuple(counts)


def _build_rail_bridge_graph(s, e, s_tan, e_tan, delta, obstacles, sliding_bias=0.5,
                             enforce_min_segment_length=True, dbu=None):
    """The route graph of one route: its own lattice without edges through `obstacles`."""
    sv, ev = _vec2(s, "s"), _vec2(e, "e")
    sd, ed = _cardinal(s_tan, "s_tan"), _cardinal(e_tan, "e_tan")
    delta = _length(delta, "delta")
    tol = _tol(dbu)
    obs = _boxes_array(obstacles, "obstacle", check_order=True)
    interior = 2.0 * delta if enforce_min_segment_length else 0.0
    prob = _route_problem(sv, ev, sd, ed, delta, interior, tol, obs, np.zeros((0, 4)), [], 1, _sliding(sliding_bias))
    lat = prob.lattice(True)
    start = (float(sv[0]), float(sv[1]))
    end_port = (float(ev[0]), float(ev[1]))
    step = ((1.0, 0.0), (0.0, 1.0), (-1.0, 0.0), (0.0, -1.0))
    s_stub = (start[0] + step[sd][0] * delta, start[1] + step[sd][1] * delta)
    # The end stub's node: a stub line within rounding of another line is that line.
    e_stub = tuple(lat.positions()[prob.e_stub].tolist())
    bridges = [(start, s_stub), (e_stub, end_port)]
    return _RailBridgeGraph(
        adj=_LatticeAdj(lat),
        h_lines=list(prob.h_lines),
        v_lines=list(prob.v_lines),
        h_bridges=[b for b, d in zip(bridges, (sd, ed)) if d in (0, 2)],
        v_bridges=[b for b, d in zip(bridges, (sd, ed)) if d in (1, 3)],
        start=start,
        end=e_stub,
        end_port=end_port,
        end_approach_len=delta,
        obs_list=list(itertools.starmap(Obstacle, obs.tolist())),
        start_dir=_DIR_LABELS[sd],
        end_dir=_DIR_LABELS[(ed + 2) % 4],
        first_last_min=delta if enforce_min_segment_length else 0.0,
        interior_min=interior,
    )



class _DijkstraTables:
    """What `_run_dijkstra` found: distances and predecessors of every state, held by
    the engine; read through `_select_end_state` and `_reconstruct_path`."""

    __slots__ = ("search", "lattice", "keys", "end", "end_dir")

    def __init__(self, search, lattice, keys, end, end_dir):
        self.search, self.lattice, self.keys, self.end, self.end_dir = search, lattice, keys, end, end_dir

    @property
    def settled(self):
        return self.search.settled

    def nodes(self, ids):
        if len(ids) == 0:
            return []
        if self.keys is not None:
            got = operator.itemgetter(*ids.tolist())(self.keys)
            return [got] if len(ids) == 1 else list(got)
        return list(map(tuple, self.lattice.positions()[ids].tolist()))


def _lattice_extent(lat):
    """Width plus height of the lattice's nodes (0.0 without nodes)."""
    pos = lat.positions()
    return float(np.ptp(pos[:, 0]) + np.ptp(pos[:, 1])) if len(pos) else 0.0


def _bias_of(code, start, end_port, lat, extent=None):
    """(x, y, weight) of the turn bias; `extent` of `lat` when the caller has it (many
    routes on one lattice), else taken from its nodes."""
    if code == 0:
        return 0.0, 0.0, 0.0
    ref = {1: ((start[0] + end_port[0]) / 2, (start[1] + end_port[1]) / 2), 2: start, 3: end_port}[code]
    if extent is None:
        extent = _lattice_extent(lat)
    return float(ref[0]), float(ref[1]), _TURN_BIAS_UM / max(extent, 1.0)


def _run_dijkstra(g, turn_bias, blocked_passthrough, edge_pen=None, node_chords=None, cross_pen=0.0, turn_pen=0.0):
    """Turn-aware search on `g.adj` from `g.start` (leaving along `g.start_dir`) to
    `g.end` (arriving along `g.end_dir`): length + `edge_pen` per edge key +
    `cross_pen` per crossed chord of `node_chords` + `turn_pen` per turn, never going
    straight through a (node, label) of `blocked_passthrough` while travelling that
    way. Returns the (distance, predecessor) tables; the lattice is not changed."""
    lat, keys = _lattice_of(g)
    ends = lat.find(np.array([g.start, g.end], dtype=np.float64).reshape(2, 2))
    if ends[0] < 0:
        raise ValueError(f"start {tuple(g.start)} is not a node of the lattice")
    i32 = np.int32
    no_ints = np.zeros(0, dtype=i32)
    pen_slots, pen_vals = no_ints, np.zeros(0)
    if edge_pen:
        k = np.asarray(list(edge_pen.keys()), dtype=np.float64).reshape(-1, 2, 2)
        v = np.fromiter(edge_pen.values(), dtype=np.float64, count=len(k))
        a = lat.find(np.ascontiguousarray(k[:, 0]))
        b = lat.find(np.ascontiguousarray(k[:, 1]))
        dx, dy = k[:, 1, 0] - k[:, 0, 0], k[:, 1, 1] - k[:, 0, 1]
        d = np.where(np.abs(dx) >= np.abs(dy), np.where(dx > 0, 0, 2), np.where(dy > 0, 1, 3))
        ok = (a >= 0) & (b >= 0)
        nbr = lat.neighbours()
        ok[ok] &= nbr[a[ok], d[ok]] == b[ok]
        pen_slots = np.concatenate([4 * a[ok] + d[ok], 4 * b[ok] + (d[ok] + 2) % 4]).astype(i32)
        pen_vals = np.concatenate([v[ok], v[ok]])
    chord_nodes, chord_pairs = no_ints, np.zeros((0, 2), dtype=np.int8)
    if node_chords and cross_pen:
        counts = np.fromiter(map(len, node_chords.values()), dtype=np.int64, count=len(node_chords))
        ids = lat.find(np.ascontiguousarray(np.asarray(list(node_chords.keys()), dtype=np.float64).reshape(-1, 2)))
        ids = np.repeat(ids, counts)
        pairs = np.asarray(list(itertools.chain.from_iterable(node_chords.values())), dtype=np.int8).reshape(-1, 2)
        keep = ids >= 0
        chord_nodes, chord_pairs = ids[keep].astype(i32), np.ascontiguousarray(pairs[keep])
    blocked = no_ints
    if blocked_passthrough:
        nodes, labels = zip(*blocked_passthrough)
        ids = lat.find(np.ascontiguousarray(np.asarray(nodes, dtype=np.float64).reshape(-1, 2)))
        dirs = np.fromiter(map(_DIR_IDX.__getitem__, labels), dtype=np.int64, count=len(labels))
        blocked = (4 * ids[ids >= 0] + dirs[ids >= 0]).astype(i32)
    first = float(g.first_last_min)
    bx, by, bw = _bias_of(_turn_bias_code(turn_bias), g.start, g.end_port, lat)
    search = _engine.lattice_search(
        lat, start=int(ends[0]), start_dir=_DIR_IDX[g.start_dir], end=int(ends[1]), end_dir=_DIR_IDX[g.end_dir],
        first_run=first, min_run=float(g.interior_min), end_min_run=max(0.0, first - float(g.end_approach_len)),
        turn_pen=float(turn_pen), pen_slots=pen_slots, pen_values=pen_vals, blocked_slots=blocked,
        chord_nodes=chord_nodes, chord_pairs=chord_pairs, cross_pen=float(cross_pen), bias_x=bx, bias_y=by,
        bias_weight=bw,
    )
    tables = _DijkstraTables(search, lat, keys, tuple(g.end), g.end_dir)
    return tables, tables


def _select_end_state(g, dist, turn_bias, turn_pen=0.0):
    """The state in which the search reached `g.end`, or None when it did not."""
    if not dist.search.reached:
        return None
    return (dist.end, dist.end_dir)


def _reconstruct_path(prev, state, start):
    """Lattice nodes from the start to the node of `state`, one edge apart."""
    if state == (prev.end, prev.end_dir):
        ids = prev.search.path(-1)
    else:
        node, label = state
        nid = int(prev.lattice.find(np.array([node], dtype=np.float64).reshape(1, 2))[0])
        ids = prev.search.path(4 * nid + _DIR_IDX[label]) if nid >= 0 else np.zeros(0, dtype=np.int32)
    return prev.nodes(ids)


# --------------------------------------------------------------------- router


def _phrase(names):
    if len(names) <= 1:
        return "".join(names)
    return ", ".join(names[:-1]) + " and " + names[-1]


def _pinned(route, start, end):
    """`route` as a new float64 (K, 2) array whose first and last corners are exactly
    `start` and `end`.

    A search ends on its ports only up to the rounding of its lattice, and whatever
    returns or judges a route wants the caller's own port centres there, bit for bit.
    This is no landing: the end points move, whatever the distance, and their legs'
    far corners stay put, so a route that ends off its ports comes back with an
    oblique end leg for the verdict to name rather than being mended here."""
    r = np.array(route, dtype=np.float64).reshape(-1, 2)
    if len(r) >= 2:
        r[0], r[-1] = start, end
    return r


@_judged("route")
def rail_bridge_v2(s_pos, e_pos, s_tan, e_tan, delta=10.0, obstacles=None, turn_bias="center", sliding_bias=0.5,
                   real_obstacles=None, route_skeletons=None, route_spacing=3.0, route_pivots=(), bend_delta=None,
                   dbu=None, min_segment_retry=True, relax_for_self_contact=False, enforce_min_segment_length=True,
                   later_left=None, later_right=None, end_later_left=None, end_later_right=None,
                   legs_by_side=False):
    """Route one connection; returns (skeleton, info).

    The skeleton is a float64 (K, 2) array of corners from `s_pos` to `e_pos`. Hard
    rules, while they can be met: first and last segments at least `delta` (a
    `bend_delta` below `delta` lets a leg that finds no room be one `bend_delta`
    long, at the cost of a crossing), interior segments at least 2 × (`bend_delta` or
    `delta`) (`enforce_min_segment_length`), no segment through the interior of an
    obstacle (`obstacles` and `real_obstacles`) or a keep-out box (`route_skeletons`).
    Crossing an earlier route of `route_pivots` costs like several bends. An earlier
    route that leaves and arrives as this one does, from and to the same port rows, is
    a member of the same bundle: the route keeps beside such members where it can,
    never passes behind their ports while keep-out boxes hold, and its free middle
    segments stay where the search put them. Otherwise the ladder relaxes minimum
    segment lengths (unless `min_segment_retry` is false), then keep-out boxes, then
    obstacles, and ends with a simple shape between the port stubs; `info["relaxed"]`
    names what was relaxed (None when nothing was). With `relax_for_self_contact` a
    route that crosses or touches itself does not count as meeting the rules.
    `route_spacing` is accepted for the callers' sake: keep-out boxes come widened.
    `turn_bias`: see `_turn_bias_code`; `sliding_bias` in [0, 1] places each free
    middle segment between its limits. `later_left` and `later_right` count a bundle
    member's fellow members still to route on its left and right of travel (up to a
    finished one): each end leg then wants one `bend_delta` plus the room of those on
    the wider side, or with `legs_by_side` of those on the side its bend turns to
    (inside the bend), rather than all of `delta`; `end_later_left` and
    `end_later_right` count them at the end port where that differs (members sharing
    the end row but not the start side), as left and right of travel there. The info
    dict holds "relaxed", "nodes" (lattice size) and "settled" (search states settled
    over all tries).
    """
    s, e = _vec2(s_pos, "s_pos"), _vec2(e_pos, "e_pos")
    sd, ed = _cardinal(s_tan, "s_tan"), _cardinal(e_tan, "e_tan")
    delta = _length(delta, "delta")
    bd = delta if bend_delta is None else _length(bend_delta, "bend_delta")
    tol = _tol(dbu)
    code = _turn_bias_code(turn_bias)
    sliding = _sliding(sliding_bias)
    obs = _boxes_array(obstacles, "obstacle", check_order=True)
    if real_obstacles is not None and real_obstacles is not obstacles and len(real_obstacles):
        obs = np.concatenate([obs, _boxes_array(real_obstacles, "obstacle", check_order=True)])
    keep = _boxes_array(route_skeletons, "keep-out box", check_order=True)
    pivots = _pivots(route_pivots)
    enforce = bool(enforce_min_segment_length)
    room = _room_beside(later_left, later_right, route_spacing, tol)
    end_room = _room_beside(end_later_left, end_later_right, route_spacing, tol, ("end_later_left", "end_later_right"))
    prob = _route_problem(s, e, sd, ed, delta, 2.0 * bd if enforce else 0.0, tol, obs, keep, pivots, code, sliding, room,
                          end_room, legs_by_side)

    # Rungs: (what is relaxed, min lengths, keep-outs, obstacles).
    shorten = [False] if not enforce else ([True, False] if min_segment_retry else [True])
    rungs = []
    for boxes_off in range(3):
        if boxes_off == 1 and len(keep) == 0:
            continue
        if boxes_off == 2 and len(obs) == 0:
            continue
        for ml in shorten:
            names = [] if ml or not enforce else ["minimum segment lengths"]
            names += [["keep-out boxes"], ["keep-out boxes", "obstacles"]][boxes_off - 1] if boxes_off else []
            if boxes_off == 2 and len(keep) == 0:
                names.remove("keep-out boxes")
            rungs.append((names, ml, boxes_off < 1, boxes_off < 2))
    settled = 0
    for names, ml, use_keep, use_obs in rungs:
        tried = prob.route(min_lengths=ml, keepouts=use_keep, obstacles=use_obs, pivots=True,
                           no_self_contact=bool(relax_for_self_contact))
        sk = tried.skeleton
        settled += tried.settled
        if sk is not None:
            return _pinned(sk, s, e), {"relaxed": _phrase(names) or None, "nodes": prob.nodes, "settled": settled}
    names = (["minimum segment lengths"] if enforce else []) + (["keep-out boxes"] if len(keep) else [])
    names += ["obstacles"] if len(obs) else []
    info = {"relaxed": _phrase(names) or "minimum segment lengths", "nodes": prob.nodes, "settled": settled}
    return _pinned(prob.fallback(), s, e), info
