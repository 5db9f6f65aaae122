import copy
import dataclasses
import heapq
import itertools

import numpy as np
import pytest

from conftest import check_route
from quillmoth.manhattan_router.graph import (
    _DIR_IDX,
    _OPP,
    Obstacle,
    _build_rail_bridge_graph,
    _direction,
    _ekey,
    _interleaved_pos,
    _reconstruct_path,
    _run_dijkstra,
    _select_end_state,
)

STEP = {"E": (1, 0), "N": (0, 1), "W": (-1, 0), "S": (0, -1)}


def test_ekey_is_symmetric_and_hashable():
    a, b = (0.0, 1.5), (2.0, 1.5)
    assert _ekey(a, b) == _ekey(b, a)
    assert _ekey(a, b) != _ekey(a, (3.0, 1.5))
    assert len({_ekey(a, b), _ekey(b, a)}) == 1


def test_direction_labels_and_their_opposites():
    o = (1.0, 1.0)
    got = {lab: _direction(o, (o[0] + dx, o[1] + dy)) for lab, (dx, dy) in STEP.items()}
    assert got == {lab: lab for lab in STEP}
    for lab in STEP:
        assert _OPP[_OPP[lab]] == lab and _OPP[lab] != lab
        assert _direction((o[0] + STEP[lab][0], o[1] + STEP[lab][1]), o) == _OPP[lab]
    # Counter-clockwise around a node.
    assert sorted(_DIR_IDX, key=_DIR_IDX.get) == ["E", "N", "W", "S"]


def _chord(a, b):
    return tuple(sorted((_DIR_IDX[a], _DIR_IDX[b])))


@pytest.mark.parametrize(
    "c1, c2, crosses",
    [
        (("E", "W"), ("N", "S"), True),   # straight across straight
        (("E", "N"), ("W", "S"), False),  # two turns in opposite corners
        (("E", "W"), ("N", "W"), False),  # share a side: no crossing
        (("E", "W"), ("S", "N"), True),
        (("E", "S"), ("N", "W"), False),  # turns never separate another chord's sides
        (("N", "E"), ("E", "W"), False),
    ],
)
def test_interleaved_pos_on_the_cyclic_order(c1, c2, crosses):
    a, b = _chord(*c1), _chord(*c2)
    assert bool(_interleaved_pos(*a, *b)) is crosses
    assert bool(_interleaved_pos(*b, *a)) is crosses


# ------------------------------------------------------------- small lattices


def _random_lattice(rng, nx=5, ny=4, keep=0.85):
    xs = np.cumsum(rng.uniform(1.0, 5.0, nx)).round(3).tolist()
    ys = np.cumsum(rng.uniform(1.0, 5.0, ny)).round(3).tolist()
    adj = {(x, y): [] for y in ys for x in xs}
    edges = []
    for y in ys:
        edges += [((a, y), (b, y)) for a, b in itertools.pairwise(xs)]
    for x in xs:
        edges += [((x, a), (x, b)) for a, b in itertools.pairwise(ys)]
    for a, b in edges:
        if rng.random() < keep:
            ln = abs(a[0] - b[0]) + abs(a[1] - b[1])
            adj[a].append((b, ln))
            adj[b].append((a, ln))
    return adj, edges


def _view(adj, start, start_dir, end, end_dir):
    base = _build_rail_bridge_graph(np.zeros(2), np.array([50.0, 0]), np.array([1.0, 0]), np.array([-1.0, 0]),
                                    5.0, [], enforce_min_segment_length=False)
    return dataclasses.replace(base, adj=adj, start=start, end=end, end_port=end, end_approach_len=0.0,
                               start_dir=start_dir, end_dir=end_dir)


def _reference(adj, start, sd, end, ed, edge_pen, chords, cross_pen, blocked, turn_pen):
    """Plain Dijkstra over (node, direction entered) states."""
    best = {}
    heap = [(0.0, 0, start, sd, True)]
    tick = itertools.count(1)
    while heap:
        c, _, n, d, first = heapq.heappop(heap)
        if (n, d, first) in best:
            continue
        best[(n, d, first)] = c
        if n == end and d == ed:
            return c
        for m, ln in adj[n]:
            t = _direction(n, m)
            if not first and t == d and (n, d) in blocked:
                continue
            if first:
                if t != d:
                    continue
                mc = ln + edge_pen.get(_ekey(n, m), 0.0)
            else:
                if t == _OPP[d]:
                    continue
                mc = ln + edge_pen.get(_ekey(n, m), 0.0) + (turn_pen if t != d else 0.0)
                mine = _chord(_OPP[d], t)
                mc += cross_pen * sum(bool(_interleaved_pos(*mine, *o)) for o in chords.get(n, ()))
            heapq.heappush(heap, (c + mc, next(tick), m, t, False))
    return None


def _path_cost(path, sd, edge_pen, chords, cross_pen, blocked, turn_pen):
    c, d = 0.0, sd
    for k, (a, b) in enumerate(itertools.pairwise(path)):
        t = _direction(a, b)
        c += abs(a[0] - b[0]) + abs(a[1] - b[1]) + edge_pen.get(_ekey(a, b), 0.0)
        if k == 0:
            assert t == sd
        else:
            assert t != _OPP[d]
            if t == d:
                assert (a, d) not in blocked
            else:
                c += turn_pen
            mine = _chord(_OPP[d], t)
            c += cross_pen * sum(bool(_interleaved_pos(*mine, *o)) for o in chords.get(a, ()))
        d = t
    return c, d


@pytest.mark.parametrize("seed", range(30))
def test_run_dijkstra_matches_a_plain_dijkstra(seed):
    rng = np.random.default_rng(seed)
    adj, edges = _random_lattice(rng)
    nodes = list(adj)
    start, end = nodes[rng.integers(len(nodes))], nodes[rng.integers(len(nodes))]
    sd, ed = rng.choice(list(STEP)), rng.choice(list(STEP))
    present = [(a, b) for a, b in edges if any(m == b for m, _ in adj[a])]
    edge_pen = {_ekey(a, b): float(rng.uniform(0, 6)) for a, b in present if rng.random() < 0.3}
    chords = {n: [tuple(sorted(rng.choice(4, 2, replace=False).tolist()))] for n in nodes if rng.random() < 0.3}
    blocked = frozenset((n, lab) for n in nodes if rng.random() < 0.15 for lab in ("E", "W"))
    cross_pen, turn_pen = float(rng.uniform(0, 8)), float(rng.uniform(0, 4))
    g = _view(adj, start, sd, end, ed)
    before = copy.deepcopy(adj)
    dist, prev = _run_dijkstra(g, None, blocked, edge_pen=edge_pen, node_chords=chords, cross_pen=cross_pen,
                               turn_pen=turn_pen)
    assert adj == before
    want = _reference(adj, start, sd, end, ed, edge_pen, chords, cross_pen, blocked, turn_pen)
    state = _select_end_state(g, dist, None, turn_pen=turn_pen)
    if want is None:
        assert state is None
        return
    assert state is not None
    path = _reconstruct_path(prev, state, g.start)
    assert path[0] == start and path[-1] == end and all(p in adj for p in path)
    for a, b in itertools.pairwise(path):
        assert any(m == b for m, _ in adj[a])
    got, last_dir = _path_cost(path, sd, edge_pen, chords, cross_pen, blocked, turn_pen)
    assert last_dir == ed
    assert got == pytest.approx(want, abs=1e-9)


def _line_with_detour():
    # A straight row y=0 from x=0 to x=30, and a parallel row y=5 joined at every x.
    xs, ys = [0.0, 10.0, 20.0, 30.0], [0.0, 5.0]
    adj = {(x, y): [] for x in xs for y in ys}
    for y in ys:
        for a, b in itertools.pairwise(xs):
            adj[(a, y)].append(((b, y), b - a))
            adj[(b, y)].append(((a, y), b - a))
    for x in xs:
        adj[(x, 0.0)].append(((x, 5.0), 5.0))
        adj[(x, 5.0)].append(((x, 0.0), 5.0))
    return adj


def _route(adj, **kw):
    g = _view(adj, (0.0, 0.0), "E", (30.0, 0.0), "E")
    dist, prev = _run_dijkstra(g, None, kw.pop("blocked", frozenset()), **kw)
    state = _select_end_state(g, dist, None)
    return None if state is None else _reconstruct_path(prev, state, g.start)


def test_blocked_passthrough_and_penalties_steer_the_path():
    adj = _line_with_detour()
    straight = [(0.0, 0.0), (10.0, 0.0), (20.0, 0.0), (30.0, 0.0)]
    over = [(0.0, 0.0), (10.0, 0.0), (10.0, 5.0), (20.0, 5.0), (20.0, 0.0), (30.0, 0.0)]
    assert _route(adj) == straight
    mid = (20.0, 0.0)
    # The straight pass through the middle is forbidden; turning there is not.
    assert _route(adj, blocked=frozenset({(mid, "E"), (mid, "W")})) == over
    # A dear edge, or a chord to cross at the middle node, sends the route over the top.
    assert _route(adj, edge_pen={_ekey((10.0, 0.0), mid): 50.0}) == over
    assert _route(adj, node_chords={mid: [(1, 3)]}, cross_pen=50.0) == over
    assert _route(adj, node_chords={mid: [(1, 3)]}, cross_pen=5.0) == straight
    assert _route(adj, node_chords={mid: [(0, 1)]}, cross_pen=50.0) == straight  # shares a side: no crossing
    # Turns cost: with a high turn cost the straight way wins despite its dear edge.
    assert _route(adj, edge_pen={_ekey((10.0, 0.0), mid): 25.0}, turn_pen=100.0) == straight


def test_unreachable_end_gives_no_state():
    adj = _line_with_detour()
    g = _view(adj, (0.0, 0.0), "E", (30.0, 0.0), "W")  # arriving westwards at the east end: impossible
    dist, _ = _run_dijkstra(g, None, frozenset())
    assert _select_end_state(g, dist, None) is None


# ---------------------------------------------------------------- route graph


def test_route_graph_record_and_its_own_search():
    s, e = np.array([0.0, 0.0]), np.array([200.0, 80.0])
    boxes = [(60, -40, 120, 30), Obstacle(140, 40, 170, 200)]
    g = _build_rail_bridge_graph(s, e, np.array([1.0, 0]), np.array([-1.0, 0]), 10.0, boxes)
    assert g.start == (0.0, 0.0) and g.end_port == (200.0, 80.0) and g.end_approach_len == 10.0
    assert g.obs_list == [Obstacle(60, -40, 120, 30), Obstacle(140, 40, 170, 200)]
    assert all(isinstance(o, Obstacle) for o in g.obs_list)
    assert g.h_lines == sorted(g.h_lines) and 0.0 in g.h_lines and 80.0 in g.h_lines
    assert g.start in g.adj and g.end in g.adj and g.end_port in g.adj
    for node in (g.start, g.end):
        labels = [_direction(node, nb) for nb, _ in g.adj[node]]
        assert labels == [d for d in "WESN" if d in labels]  # left, right, below, above
        assert all(ln == abs(nb[0] - node[0]) + abs(nb[1] - node[1]) and nb in g.adj for nb, ln in g.adj[node])
    fields = {"adj": {}, "h_lines": [1.0], "v_lines": [2.0], "h_bridges": [], "v_bridges": [], "start": (1.0, 2.0),
              "end": (3.0, 4.0), "end_port": (5.0, 6.0), "end_approach_len": 0.0, "obs_list": []}
    for name, value in fields.items():
        assert getattr(dataclasses.replace(g, **{name: value}), name) == value
    for view in (g, dataclasses.replace(g, end=g.end_port, end_approach_len=0.0)):
        dist, prev = _run_dijkstra(view, "center", frozenset())
        state = _select_end_state(view, dist, "center")
        path = _reconstruct_path(prev, state, view.start)
        assert path[0] == g.start and path[-1] == view.end
        pts = path if path[-1] == g.end_port else path + [g.end_port]
        corners = [pts[0]] + [b for a, b, c in zip(pts, pts[1:], pts[2:]) if _direction(a, b) != _direction(b, c)]
        check_route(np.array(corners + [pts[-1]]), s, e, (1, 0), (-1, 0), delta=10.0, boxes=boxes)


def _corners(path):
    return np.array([path[0]] + [b for a, b, c in zip(path, path[1:], path[2:])
                                 if _direction(a, b) != _direction(b, c)] + [path[-1]])


def test_route_graph_enforces_runs_only_when_asked():
    # Facing ports 6 apart sideways: two bends need 20 between them, so only without
    # the rule may the search take the 6 micrometre jog.
    s, e = np.array([0.0, 0.0]), np.array([100.0, 6.0])
    for enforce in (True, False):
        g = _build_rail_bridge_graph(s, e, np.array([1.0, 0]), np.array([-1.0, 0]), 10.0, [],
                                     enforce_min_segment_length=enforce)
        view = dataclasses.replace(g, end=g.end_port, end_approach_len=0.0)
        dist, prev = _run_dijkstra(view, None, frozenset(), turn_pen=1.0)
        corners = _corners(_reconstruct_path(prev, _select_end_state(view, dist, None), view.start))
        if enforce:
            check_route(corners, s, e, (1, 0), (-1, 0), delta=10.0)
        else:
            assert len(corners) == 4 and corners[2, 1] - corners[1, 1] == 6.0


def test_route_graph_keeps_end_runs_longer_than_the_interior_rule():
    # A bundle member's first and last legs may have to be longer than two bends need
    # (room for the members routed after it). Ports 60 apart across the route: legs of
    # 30 meet in the middle; legs of 40 need a way round, never a shorter last leg.
    s, e = np.array([0.0, 0.0]), np.array([60.0, 60.0])
    g = _build_rail_bridge_graph(s, e, np.array([1.0, 0]), np.array([-1.0, 0]), 10.0, [])
    for legs, bends in ((30.0, 2), (40.0, 4)):
        view = dataclasses.replace(g, end=g.end_port, end_approach_len=0.0, first_last_min=legs, interior_min=10.0)
        dist, prev = _run_dijkstra(view, None, frozenset(), turn_pen=1.0)
        corners = _corners(_reconstruct_path(prev, _select_end_state(view, dist, None), view.start))
        check_route(corners, s, e, (1, 0), (-1, 0), delta=legs, interior_min=10.0)
        assert len(corners) == bends + 2
