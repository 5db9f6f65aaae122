"""Negotiated routing speed on the bench scenes, and the engine against a plain
Python version of the same lattice search.

For each scene: one negotiation (`route_negotiated`), then the whole search of
`route_negotiated_best` (every order and cage level it tries), each with the
shared lattice size, the number of lattice searches, the total time, the engine's
time per search and the states settled per second, and the result counted on the
lattice paths (the result key) and on the returned skeletons. Then, on the smallest
scene, the first-path searches of one negotiation (each route alone, kept off the
other routes' port clearances) by `_py_search` below, checked path for path against
the engine, and the ratio of the time per search.
"""

import heapq
import json
import pathlib
import sys
import time

import numpy as np

from quillmoth import _engine
from quillmoth.manhattan_router import negotiated as neg

# The shared folder lies beside the repository (or further up for a work tree).
SCENES = next(
    (p / "shared" / "bench" / "scenes" for p in pathlib.Path(__file__).resolve().parents
     if (p / "shared" / "bench" / "scenes").is_dir()),
    None,
)
RUNWAY_PER_RADIUS = 1.4162503480911255  # Euler bend, p 0.5


class _Counting:
    """The engine module with `neg_route` counted: lattice sizes, searches, states."""

    def __init__(self):
        self.calls = self.searches = self.settled = 0
        self.nodes = self.edges = 0
        self.engine_s = 0.0
        self.search_s = 0.0

    def __getattr__(self, name):
        return getattr(_engine, name)

    def neg_route(self, lat, *args):
        t = time.perf_counter()
        out = _engine.neg_route(lat, *args)
        self.engine_s += time.perf_counter() - t
        self.calls += 1
        self.nodes = max(self.nodes, len(lat))
        self.edges = max(self.edges, lat.n_edges)
        self.searches += out[2]
        self.settled += out[3]
        self.search_s += out[4]
        return out


def load(name):
    d = json.loads((SCENES / f"{name}.json").read_text())
    pc = np.asarray(d["port_centers"], dtype=float)
    pt = np.asarray(d["port_tangents"], dtype=float)
    delta = float(d["min_radius"]) * RUNWAY_PER_RADIUS
    return pc, pt, delta, d["obstacles"] or None


def skeleton_contacts(skels, tol=1e-9):
    """(crossings, overlaps) between the returned skeletons of different routes: a
    crossing is a perpendicular pair meeting strictly inside both segments, an
    overlap a collinear pair sharing more than `tol` of length."""
    segs = []
    for r, sk in enumerate(skels):
        if sk is None:
            continue
        p = np.asarray(sk, dtype=float)
        for a, b in zip(p[:-1], p[1:]):
            if np.abs(b - a).sum() > tol:
                segs.append((r, a, b, abs(a[1] - b[1]) < tol))
    cr = ov = 0
    for i, (ri, a1, a2, hi) in enumerate(segs):
        for rj, b1, b2, hj in segs[i + 1 :]:
            if ri == rj:
                continue
            if hi == hj:
                k = 1 if hi else 0  # the coordinate that is constant along both
                if abs(a1[k] - b1[k]) < tol:
                    lo = max(min(a1[1 - k], a2[1 - k]), min(b1[1 - k], b2[1 - k]))
                    hi_ = min(max(a1[1 - k], a2[1 - k]), max(b1[1 - k], b2[1 - k]))
                    ov += hi_ - lo > tol
                continue
            h1, h2, v1, v2 = (a1, a2, b1, b2) if hi else (b1, b2, a1, a2)
            x, y = v1[0], h1[1]
            cr += (min(h1[0], h2[0]) + tol < x < max(h1[0], h2[0]) - tol
                   and min(v1[1], v2[1]) + tol < y < max(v1[1], v2[1]) - tol)
    return cr, ov


# ------------------------------------------------- the plain Python search


def _py_search(pos, nbr, length, start, start_dir, end, end_dir, edge_pen, turn_pen, bias_ref, bias_weight):
    """Turn-aware Dijkstra over (node, direction) states, no reversals: the
    engine's search without run lengths, chords or blocked passes (first paths need
    none of them). Returns the node ids of the cheapest route, or None."""
    n = len(pos)
    terminal = 4 * n
    dist = {}
    prev = {}
    start_state = 4 * start + start_dir
    dist[start_state] = 0.0
    prev[start_state] = -1
    heap = []

    def relax(state, cost, frm):
        if cost < dist.get(state, 1e300):
            dist[state] = cost
            prev[state] = frm
            heapq.heappush(heap, (cost, state))

    def run(frm, node, d, cost):
        # A straight run of one edge (first paths set no least run lengths).
        slot = 4 * node + d
        nb = nbr[slot]
        if nb < 0:
            return
        cost += length[slot] + edge_pen[slot]
        if nb == end and d == end_dir:
            relax(terminal, cost, frm)
        relax(4 * nb + d, cost, frm)

    if start == end and start_dir == end_dir:
        relax(terminal, 0.0, start_state)
    run(start_state, start, start_dir, 0.0)
    while heap:
        cost, s = heapq.heappop(heap)
        if cost > dist[s]:
            continue
        if s == terminal:
            break
        node, d = s >> 2, s & 3
        if node == end and d == end_dir:
            relax(terminal, cost, s)
        slot = 4 * node + d
        if nbr[slot] >= 0:
            relax(4 * nbr[slot] + d, cost + (length[slot] + edge_pen[slot]), s)
        x, y = pos[node]
        bend = turn_pen + bias_weight * (abs(x - bias_ref[0]) + abs(y - bias_ref[1]))
        for t in ((d + 1) & 3, (d + 3) & 3):
            run(s, node, t, cost + bend)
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
    return out


def python_first_paths(pc, pt, delta, obstacles):
    """First paths of one negotiation by `_py_search`: (paths, seconds)."""
    obs = [tuple(map(float, o)) for o in obstacles] if obstacles else []
    sc = neg._Scene(pc, pt, delta, obs)
    graphs = neg._per_route_graphs(sc)
    lat = neg._lattice_engine(sc, graphs, None, True, True, None, None)
    views = neg._view_rows(graphs, lat, "center", True)
    pos = [tuple(p) for p in lat.positions().tolist()]
    n = len(pos)
    offsets, nbrs, lengths = lat.adjacency()
    nbr = [-1] * (4 * n)
    length = [0.0] * (4 * n)
    for i in range(n):
        for k in range(offsets[i], offsets[i + 1]):
            j = int(nbrs[k])
            dx, dy = pos[j][0] - pos[i][0], pos[j][1] - pos[i][1]
            d = (0 if dx > 0 else 2) if dx != 0 else (1 if dy > 0 else 3)
            nbr[4 * i + d] = j
            length[4 * i + d] = float(lengths[k])
    adj = {pos[i]: [] for i in range(n)}
    for i in range(n):
        for d in range(4):
            if nbr[4 * i + d] >= 0:
                adj[pos[i]].append((pos[nbr[4 * i + d]], length[4 * i + d]))
    owners = neg._port_block_owners(sc, adj)
    ids = {p: i for i, p in enumerate(pos)}
    paths = []
    t0 = time.perf_counter()
    for r, v in enumerate(views):
        pen = [0.0] * (4 * n)
        for (a, b), who in owners.items():
            if who - {r}:
                ia, ib = ids[a], ids[b]
                for d in range(4):
                    if nbr[4 * ia + d] == ib:
                        pen[4 * ia + d] = neg.BLOCK_PEN
                    if nbr[4 * ib + d] == ia:
                        pen[4 * ib + d] = neg.BLOCK_PEN
        p = _py_search(
            pos, nbr, length, ids[(v[0], v[1])], int(v[6]), ids[(v[2], v[3])], int(v[7]),
            pen, 1.0 * delta, (v[11], v[12]), v[13],
        )
        paths.append(None if p is None else [pos[i] for i in p])
    return paths, time.perf_counter() - t0


def _row(label, B, counting, total, key):
    ms = 1e3 * counting.search_s / max(counting.searches, 1)
    rate = counting.settled / max(counting.search_s, 1e-12) / 1e6
    print(f"{label:<12} {B:>6} {counting.nodes:>8} {counting.edges:>8} {counting.calls:>5} {counting.searches:>9} "
          f"{total:>8.2f} {ms:>10.3f} {rate:>10.2f}   {key}", flush=True)
    return ms


HEADER = (f"{'scene':<12} {'routes':>6} {'nodes':>8} {'edges':>8} {'runs':>5} {'searches':>9} "
          f"{'total s':>8} {'ms/search':>10} {'Mstates/s':>10}   result on the lattice paths")


def main():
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
            scr, sov = skeleton_contacts(skels)
            _row(name, len(pc), counting, total,
                 f"unrouted {sum(s is None for s in skels)} cr {cr} ov {ov} (skeletons: cr {scr} ov {sov})")

        full = ("swap4", "lbundle8", "obstacles16") + (("large64",) if "--full" in sys.argv else ())
        print("\nThe whole search of route_negotiated_best (orders x cage ladder, early stops;"
              " large64 with --full, some minutes):")
        print(HEADER)
        for name in full:
            pc, pt, delta, obstacles = load(name)
            counting.__init__()
            t = time.perf_counter()
            skels, atomic, order = neg.route_negotiated_best(pc, pt, delta, obstacles)
            total = time.perf_counter() - t
            cr, ov = neg.count_crossings_atomic(atomic)
            scr, sov = skeleton_contacts(skels)
            _row(name, len(pc), counting, total,
                 f"unrouted {sum(s is None for s in skels)} cr {cr} ov {ov} (skeletons: cr {scr} ov {sov})")

        pc, pt, delta, obstacles = load("swap4")
        py_paths, py_s = python_first_paths(pc, pt, delta, obstacles)
        counting.__init__()
        _, engine_paths = neg.route_negotiated(neg._Scene(pc, pt, delta, []), iters=0)
    finally:
        neg._engine = _engine
    same = py_paths == engine_paths
    py_ms = 1e3 * py_s / len(py_paths)
    eng_ms = 1e3 * counting.search_s / counting.searches
    call_ms = 1e3 * counting.engine_s / counting.searches
    print(f"\nswap4 first paths: pure Python {py_ms:.3f} ms/search, engine {eng_ms:.3f} ms/search "
          f"(ratio {py_ms / eng_ms:.0f}x; the whole engine call, lattice and finishing included, "
          f"{call_ms:.3f} ms/search, ratio {py_ms / call_ms:.0f}x), same paths: {same}")
    if not same:
        raise SystemExit("the Python search and the engine disagree")


if __name__ == "__main__":
    main()
