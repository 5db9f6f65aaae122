"""Negotiated routing speed on the bench scenes, and the engine against a plain
Python version of the same lattice search.

For each scene: one negotiation (`route_negotiated`), then the whole search of
`route_negotiated_best` (every order and cage level it tries), each with the
shared lattice size, the number of lattice searches and of states they settled, the
total time, the engine's time per search and the states settled per second
(Mstates/s; the time includes each search's pass for its penalty bound, whose
states are not counted there but in a column of their own), and the result counted on the
lattice paths (the result key) and on the returned skeletons. Then, on the smallest
scene, one negotiation written out on the module's Python pieces with the search in
plain Python (`py_route_pen`), checked path for path against the engine, and the
ratio of the time per search.

    .venv/bin/python bench/negotiated.py [--quick]
    .venv/bin/python bench/negotiated.py --scenes [--repeat N] [--no-whole] [NAME ...]

--scenes times one negotiation and the whole search on large64 and the fuzz
seeds 29 and 128 (or the named scenes: a bench scene's name, or fuzzSEED), the
fastest of N runs (default 3; the whole search runs once), with a digest of the
lattice paths and the searches' state counts, which an engine change that keeps the
results must leave as they are; --no-whole leaves the whole search out.
"""

import hashlib
import heapq
import json
import sys
from pathlib import Path
import time

import numpy as np

from quillmoth import _engine
from quillmoth.manhattan_router import negotiated as neg
from quillmoth.manhattan_router.graph import _DIR_IDX, _bias_of, _direction, _turn_bias_code

from _scenes import SCENES  # noqa: E402

# The pure-Python reference loop lives with the tests that check the engine against it.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
RUNWAY_PER_RADIUS = 1.4162503480911255  # Euler bend, p 0.5


class _Counting:
    """The engine module with `neg_route` counted: lattice sizes, searches, states."""

    def __init__(self):
        self.calls = self.searches = self.settled = self.pass_settled = 0
        self.nodes = self.edges = 0
        self.engine_s = 0.0
        self.search_s = 0.0

    def __getattr__(self, name):
        return getattr(_engine, name)

    def neg_route(self, lat, *args, **kw):
        t = time.perf_counter()
        out = _engine.neg_route(lat, *args, **kw)
        self.engine_s += time.perf_counter() - t
        self.calls += 1
        self.nodes = max(self.nodes, len(lat))
        self.edges = max(self.edges, lat.n_edges)
        self.searches += out.searches
        self.settled += out.settled
        self.pass_settled += out.pass_settled
        self.search_s += out.seconds
        return out


def load(name):
    d = json.loads((SCENES / f"{name}.json").read_text())
    pc = np.asarray(d["port_centers"], dtype=float)
    pt = np.asarray(d["port_tangents"], dtype=float)
    delta = float(d["min_radius"]) * RUNWAY_PER_RADIUS
    return pc, pt, delta, d["obstacles"] or None


def load_any(name):
    """A bench scene by name, or fuzzSEED for a random scene of the shared bench."""
    if not name.startswith("fuzz"):
        return load(name)
    sys.path.insert(0, str(SCENES.parent))
    from fuzz_scenes import scene

    s = scene(int(name[4:]))
    return (np.asarray(s["pc"], dtype=float), np.asarray(s["pt"], dtype=float), float(s["delta"]),
            [tuple(map(float, b)) for b in s["obstacles"]] or None)


def digest(atomic):
    """A short digest of lattice paths (node coordinates, routes in order)."""
    h = hashlib.sha256()
    for p in atomic:
        h.update(b"none" if p is None else np.asarray(p, dtype=float).tobytes())
        h.update(b"|")
    return h.hexdigest()[:16]


def scene_table(names, repeat, whole=True):
    counting = _Counting()
    neg._engine = counting
    print(f"{'scene':<10} {'what':<14} {'routes':>6} {'searches':>9} {'states settled':>14} {'pass states':>12} "
          f"{'best s':>8} {'engine s':>9}   digest            result")
    try:
        for name in names:
            pc, pt, delta, obstacles = load_any(name)
            runs = (("negotiation", repeat, lambda: neg.route_negotiated(
                        neg._Scene(pc, pt, delta, [tuple(map(float, o)) for o in obstacles or []]), cage_layers=2)),
                    ("whole search", 1, lambda: neg.route_negotiated_best(pc, pt, delta, obstacles)[:2]))
            for what, n, call in runs[: 2 if whole else 1]:
                best = best_engine = None
                for _ in range(n):
                    counting.__init__()
                    t = time.perf_counter()
                    skels, atomic = call()
                    dt = time.perf_counter() - t
                    best = dt if best is None else min(best, dt)
                    best_engine = counting.engine_s if best_engine is None else min(best_engine, counting.engine_s)
                cr, ov = neg.count_crossings_atomic(atomic)
                print(f"{name:<10} {what:<14} {len(pc):>6} {counting.searches:>9} {counting.settled:>14} "
                      f"{counting.pass_settled:>12} {best:>8.3f} {best_engine:>9.3f}   {digest(atomic)}  "
                      f"unrouted {sum(s is None for s in skels)} cr {cr} ov {ov}", flush=True)
    finally:
        neg._engine = _engine


def skeleton_contacts(skels, tol=1e-9):
    """(crossings, overlaps, touching route pairs) of the returned skeletons: a
    crossing is a perpendicular pair of segments of two routes meeting strictly
    inside both, an overlap a collinear pair sharing more than `tol` of length, and
    a route pair touches when any two of their segments meet at all (corners
    included)."""
    segs = []
    for r, sk in enumerate(skels):
        if sk is None:
            continue
        p = np.asarray(sk, dtype=float)
        for a, b in zip(p[:-1], p[1:]):
            if np.abs(b - a).sum() > tol:
                segs.append((r, a, b, abs(a[1] - b[1]) < tol))
    cr = ov = 0
    touching = set()
    for i, (ri, a1, a2, hi) in enumerate(segs):
        for rj, b1, b2, hj in segs[i + 1 :]:
            if ri == rj:
                continue
            lo1, hi1 = np.minimum(a1, a2), np.maximum(a1, a2)
            lo2, hi2 = np.minimum(b1, b2), np.maximum(b1, b2)
            if not ((lo1 <= hi2 + tol).all() and (lo2 <= hi1 + tol).all()):
                continue
            touching.add((ri, rj))
            if hi == hj:
                k = 1 if hi else 0  # the coordinate that is constant along both
                if abs(a1[k] - b1[k]) < tol:
                    ov += min(hi1[1 - k], hi2[1 - k]) - max(lo1[1 - k], lo2[1 - k]) > tol
                continue
            h1, h2, v1, v2 = (a1, a2, b1, b2) if hi else (b1, b2, a1, a2)
            x, y = v1[0], h1[1]
            cr += (min(h1[0], h2[0]) + tol < x < max(h1[0], h2[0]) - tol
                   and min(v1[1], v2[1]) + tol < y < max(v1[1], v2[1]) - tol)
    return int(cr), int(ov), len(touching)


def _min_turns(p, d, t, a):
    """Least turns from travelling d at p to arriving at t travelling a."""
    ux, uy = t[0] - p[0], t[1] - p[1]
    dx, dy = ((ux, uy), (uy, -ux), (-ux, -uy), (-uy, ux))[d]
    rel = (a - d) & 3
    if rel == 0:
        return 0 if (dy == 0 and dx >= 0) else (2 if dx > 0 else 4)
    if rel == 2:
        return 2 if dy != 0 else 4
    if rel == 1:
        return 1 if (dy > 0 and dx >= 0) else 3
    return 1 if (dy < 0 and dx >= 0) else 3


class _PyLattice:
    """A view's adjacency as flat slot lists (4 per node, sides E, N, W, S)."""

    def __init__(self, adj):
        self.keys = list(adj)
        self.ids = {k: i for i, k in enumerate(self.keys)}
        n = len(self.keys)
        self.nbr = [-1] * (4 * n)
        self.length = [0.0] * (4 * n)
        for i, k in enumerate(self.keys):
            for m, ln in adj[k]:
                d = _DIR_IDX[_direction(k, m)]
                self.nbr[4 * i + d] = self.ids[m]
                self.length[4 * i + d] = ln
        self._pos = np.asarray(self.keys, dtype=float).reshape(-1, 2)

    def positions(self):
        return self._pos


_py_lattices = {}


def py_route_pen(g, turn_bias, edge_pen, node_chords=None, cross_pen=0.0, blocked_passthrough=frozenset(),
                 turn_pen=0.0):
    """`_route_pen` in plain Python: the engine's turn-aware A* over (node,
    direction) states with the same costs, lower bound and tie rule, for the views
    of negotiated routing (no least run lengths)."""
    assert g.first_last_min == 0.0 and g.interior_min == 0.0
    lat = _py_lattices.get(id(g.adj))
    if lat is None:
        lat = _py_lattices[id(g.adj)] = _PyLattice(g.adj)
    keys, ids, nbr, length = lat.keys, lat.ids, lat.nbr, lat.length
    n = len(keys)
    pen = [0.0] * (4 * n)
    for (a, b), v in (edge_pen or {}).items():
        d = _DIR_IDX[_direction(a, b)]
        pen[4 * ids[a] + d] += v
        pen[4 * ids[b] + ((d + 2) & 3)] += v
    chords = {}
    if node_chords and cross_pen:
        chords = {ids[k]: v for k, v in node_chords.items()}
    blocked = {4 * ids[k] + _DIR_IDX[lab] for k, lab in blocked_passthrough}
    bx, by, bw = _bias_of(_turn_bias_code(turn_bias), g.start, g.end_port, lat)
    start, end = ids[tuple(g.start)], ids[tuple(g.end)]
    start_dir, end_dir = _DIR_IDX[g.start_dir], _DIR_IDX[g.end_dir]
    terminal = 4 * n
    tx, ty = keys[end]
    dist, prev, heap = {}, {}, []

    def bound(state):
        if state == terminal:
            return 0.0
        x, y = keys[state >> 2]
        return abs(tx - x) + abs(ty - y) + turn_pen * _min_turns((x, y), state & 3, (tx, ty), end_dir)

    def chord_cost(node, a, b):
        if node not in chords:
            return 0.0
        a0, a1 = min(a, b), max(a, b)
        return cross_pen * sum((a0 < b0 < a1 < b1) or (b0 < a0 < b1 < a1) for b0, b1 in chords[node])

    def relax(state, cost, frm):
        if cost < dist.get(state, 1e300):
            dist[state] = cost
            prev[state] = frm
            heapq.heappush(heap, (cost + bound(state), -cost, state))

    def run(frm, node, d, cost):
        slot = 4 * node + d
        nb = nbr[slot]
        if nb < 0:
            return
        cost += length[slot] + pen[slot]
        if nb == end and d == end_dir:
            relax(terminal, cost, frm)
        relax(4 * nb + d, cost, frm)

    start_state = 4 * start + start_dir
    dist[start_state] = 0.0
    prev[start_state] = -1
    if start == end and start_dir == end_dir:
        relax(terminal, 0.0, start_state)
    run(start_state, start, start_dir, 0.0)
    while heap:
        _, neg_cost, s = heapq.heappop(heap)
        cost = -neg_cost
        if cost > dist[s]:
            continue
        if s == terminal:
            break
        node, d = s >> 2, s & 3
        if node == end and d == end_dir:
            relax(terminal, cost, s)
        slot = 4 * node + d
        if nbr[slot] >= 0 and slot not in blocked:
            relax(4 * nbr[slot] + d, cost + (length[slot] + pen[slot]) + chord_cost(node, (d + 2) & 3, d), s)
        x, y = keys[node]
        bend = turn_pen + bw * (abs(x - bx) + abs(y - by))
        for t in ((d + 1) & 3, (d + 3) & 3):
            run(s, node, t, cost + bend + chord_cost(node, (d + 2) & 3, t))
    if terminal not in dist:
        return None
    chain = []
    s = terminal
    while s >= 0:
        chain.append(s)
        s = prev[s]
    chain.reverse()
    out = [chain[0] >> 2]
    for s in chain[1:]:
        node = end if s == terminal else s >> 2
        if node != out[-1]:
            out.append(node)
    return [keys[i] for i in out]


def negotiate_on_python_pieces(sc, route_pen):
    """`route_negotiated`'s lattice paths with the defaults, written out on the
    module's Python pieces (the tests' reference loop) with the given `_route_pen`:
    (paths, searches, seconds in the searches)."""
    from test_negotiated import negotiate_in_python

    timing = [0, 0.0]

    def search(*a, **k):
        t = time.perf_counter()
        out = route_pen(*a, **k)
        timing[0] += 1
        timing[1] += time.perf_counter() - t
        return out

    saved = neg._route_pen
    neg._route_pen = search  # the loop and its repair search through the module-level name
    try:
        paths = negotiate_in_python(sc)
    finally:
        neg._route_pen = saved
    return paths, timing[0], timing[1]


def _row(label, B, counting, total, key):
    ms = 1e3 * counting.search_s / max(counting.searches, 1)
    rate = counting.settled / max(counting.search_s, 1e-12) / 1e6
    print(f"{label:<12} {B:>6} {counting.nodes:>8} {counting.edges:>8} {counting.calls:>5} {counting.searches:>9} "
          f"{counting.settled:>13} {counting.pass_settled:>13} {total:>8.2f} {ms:>10.3f} {rate:>10.2f}   {key}", flush=True)
    return ms


HEADER = (f"{'scene':<12} {'routes':>6} {'nodes':>8} {'edges':>8} {'runs':>5} {'searches':>9} {'states settled':>13} {'pass states':>13} "
          f"{'total s':>8} {'ms/search':>10} {'Mstates/s':>10}   result on the lattice paths")


def main():
    if "--scenes" in sys.argv:
        args = [a for a in sys.argv[1:] if a not in ("--scenes", "--no-whole")]
        repeat = 3
        if "--repeat" in args:
            k = args.index("--repeat")
            repeat = int(args[k + 1])
            del args[k : k + 2]
        scene_table(args or ["large64", "fuzz29", "fuzz128"], repeat, whole="--no-whole" not in sys.argv)
        return
    counting = _Counting()
    neg._engine = counting
    try:
        print("One negotiation per scene (identity order, 2 cage layers, 20 iterations at most):")
        print(HEADER)
        for name in ("swap4", "lbundle8", "obstacles16", "large64"):
            pc, pt, delta, obstacles = load(name)
            sc = neg._Scene(pc, pt, delta, [tuple(map(float, o)) for o in obstacles or []])
            counting.__init__()
            t = time.perf_counter()
            skels, atomic = neg.route_negotiated(sc, cage_layers=2)
            total = time.perf_counter() - t
            cr, ov = neg.count_crossings_atomic(atomic)
            scr, sov, touch = skeleton_contacts(skels)
            _row(name, len(pc), counting, total,
                 f"unrouted {sum(s is None for s in skels)} cr {cr} ov {ov} "
                 f"(skeletons: cr {scr} ov {sov}, touching pairs {touch})")

        full = ("swap4", "lbundle8", "obstacles16") + (() if "--quick" in sys.argv else ("large64",))
        print("\nThe whole search of route_negotiated_best (orders x cage ladder, early stops;"
              " large64, some minutes, left out with --quick):")
        print(HEADER)
        for name in full:
            pc, pt, delta, obstacles = load(name)
            counting.__init__()
            t = time.perf_counter()
            skels, atomic, order = neg.route_negotiated_best(pc, pt, delta, obstacles)
            total = time.perf_counter() - t
            cr, ov = neg.count_crossings_atomic(atomic)
            scr, sov, touch = skeleton_contacts(skels)
            _row(name, len(pc), counting, total,
                 f"unrouted {sum(s is None for s in skels)} cr {cr} ov {ov} "
                 f"(skeletons: cr {scr} ov {sov}, touching pairs {touch})")

        pc, pt, delta, obstacles = load("swap4")
        sc = neg._Scene(pc, pt, delta, [])
        py_paths, py_n, py_s = negotiate_on_python_pieces(sc, py_route_pen)
        counting.__init__()
        _, engine_paths = neg.route_negotiated(sc)
    finally:
        neg._engine = _engine
    same = py_paths == engine_paths and py_n == counting.searches
    py_ms = 1e3 * py_s / py_n
    eng_ms = 1e3 * counting.search_s / counting.searches
    call_ms = 1e3 * counting.engine_s / counting.searches
    print(f"\nswap4, one negotiation ({py_n} searches): pure Python {py_ms:.3f} ms/search, engine {eng_ms:.4f} "
          f"ms/search, ratio {py_ms / eng_ms:.0f}x (the whole engine call, lattice and finishing included: "
          f"{call_ms:.4f} ms/search, ratio {py_ms / call_ms:.0f}x); same paths and searches: {same}")
    if not same:
        raise SystemExit("the Python search and the engine disagree")


if __name__ == "__main__":
    main()
