"""The search's penalty bound: the least penalty still to pay, added to its guide.

It must never make a route dearer than the cheapest one (the plain Dijkstra search
is the reference), and where penalties wall a route in it must keep the search from
flooding everything cheaper than the wall.
"""

import numpy as np
import pytest

from quillmoth import _engine

E, N, W, S = range(4)


def grid(nx, ny, rng, shift=0.0, drop=0.0):
    """Irregular grid lattice: node (i, j) has id j * nx + i; a share `drop` of edges is missing."""
    xs = shift + np.cumsum(rng.uniform(0.5, 3.0, nx))
    ys = shift + np.cumsum(rng.uniform(0.5, 3.0, ny))
    pos = np.array([(x, y) for y in ys for x in xs], dtype=np.float64)
    a, b = [], []
    for j in range(ny):
        for i in range(nx):
            k = j * nx + i
            for other, ok in ((k + 1, i + 1 < nx), (k + nx, j + 1 < ny)):
                if ok and rng.random() >= drop:
                    a.append(k)
                    b.append(other)
    lat = _engine.Lattice.from_edges(pos, np.array(a, np.int32), np.array(b, np.int32))
    return lat, a, b


def slots_of(a, b):
    """Both slots of every edge, as the search numbers them (4 * node + direction)."""
    out = []
    for u, v in zip(a, b):
        d = E if v == u + 1 else N
        out.append((4 * u + d, 4 * v + d + 2))
    return out


# A query's fields in the order the tables here list them.
QUERY = ("start", "start_dir", "end", "end_dir", "first_run", "min_run", "end_min_run", "turn_pen", "pen_slots",
         "pen_values", "blocked_slots", "chord_nodes", "chord_pairs", "cross_pen", "bias_x", "bias_y", "bias_weight")


def search(lat, q, **kw):
    assert len(q) == len(QUERY)
    return _engine.lattice_search(lat, **dict(zip(QUERY, q)), **kw)


def random_query(rng, nx, ny, a, b, dense):
    n = nx * ny
    edge_slots = slots_of(a, b)
    k = int(len(edge_slots) * (0.6 if dense else 0.15))
    pick = rng.choice(len(edge_slots), size=k, replace=False)
    pen_slots, pen_vals = [], []
    for e in pick:
        v = float(rng.choice([0.25, 1.0, 7.5, 40.0]))
        # Both slots of an edge, not always alike: the bound must hold for either way.
        pen_slots += list(edge_slots[e])
        pen_vals += [v, v if rng.random() < 0.7 else float(rng.uniform(0, 50))]
    chord_nodes = rng.choice(n, size=n // (2 if dense else 5), replace=True).astype(np.int32)
    chord_pairs = np.array([(0, 2) if rng.random() < 0.5 else (1, 3) for _ in chord_nodes], dtype=np.int8)
    chord_pairs = chord_pairs.reshape(-1, 2)
    blocked = rng.choice(4 * n, size=n // 8, replace=False).astype(np.int32)
    start, end = rng.choice(n, size=2, replace=False)
    return (
        int(start), int(rng.integers(4)), int(end), int(rng.integers(4)),
        float(rng.choice([0.0, 1.0, 3.0])), float(rng.choice([0.0, 1.5, 4.0])), float(rng.choice([0.0, 2.0, 6.0])),
        float(rng.choice([0.0, 2.0, 10.0])),
        np.array(pen_slots, np.int32), np.array(pen_vals, np.float64), blocked,
        chord_nodes, np.ascontiguousarray(chord_pairs), float(rng.choice([3.0, 25.0])),
        0.0, 0.0, 0.0,
    )


@pytest.mark.parametrize("seed", range(24))
@pytest.mark.parametrize("shift", [0.0, 0.37, 20000.3])
def test_bound_finds_a_cheapest_route(seed, shift):
    rng = np.random.default_rng(seed)
    nx, ny = int(rng.integers(4, 14)), int(rng.integers(4, 14))
    lat, a, b = grid(nx, ny, rng, shift=shift, drop=0.1 if seed % 3 else 0.0)
    for dense in (False, True):
        q = random_query(rng, nx, ny, a, b, dense)
        plain = search(lat, q, heuristic=False)
        guided = search(lat, q, penalty_bound=True)
        assert guided.reached == plain.reached
        if plain.reached:
            assert guided.cost == pytest.approx(plain.cost, rel=1e-12, abs=1e-9)
            # ... and a route with it, from the start to the end.
            path = guided.path()
            assert path[0] == q[0] and path[-1] == q[2]
        # A known route lets the bound's pass stop sooner, at the value it would reach
        # anyway, and the search leave out states dearer than the route; a hint that is
        # no such route is ignored. Either way the search is the same one.
        hints = [np.array(rng.choice(nx * ny, size=6), np.int32)]
        if plain.reached:
            route = np.array(plain.path(), np.int32)
            hints += [route, route[::-1].copy(), route[:-1].copy()]
        # Routes to the end that arrive from another side do not reach the target state.
        for other in {0, 1, 2, 3} - {q[3]}:
            elsewhere = search(lat, q[:3] + (other,) + q[4:], heuristic=False)
            if elsewhere.reached:
                hints.append(np.array(elsewhere.path(), np.int32))
        for hint in hints:
            hinted = search(lat, q, penalty_bound=True, known_route=hint)
            assert (hinted.reached, hinted.settled) == (guided.reached, guided.settled)
            if guided.reached:
                assert hinted.cost == guided.cost
        # A block on the start's own way out does not hold back its first run, with a
        # hint or without.
        q_out = q[:10] + (np.append(q[10], 4 * q[0] + q[1]).astype(np.int32),) + q[11:]
        guided_out = search(lat, q_out, penalty_bound=True)
        assert (guided_out.reached, guided_out.cost) == (guided.reached, guided.cost)
        for hint in hints:
            hinted = search(lat, q_out, penalty_bound=True, known_route=hint)
            assert (hinted.reached, hinted.settled) == (guided_out.reached, guided_out.settled)
        # A route found without the least runs and blocked passes, or the one step from
        # the start to the end, may be cheaper than any the search may take: the search
        # must still find the same cheapest one.
        loose = search(lat, q[:4] + (0.0, 0.0, 0.0) + q[7:10] + (np.zeros(0, np.int32),) + q[11:], heuristic=False)
        for hint in [np.array([q[0], q[2]], np.int32)] + ([np.array(loose.path(), np.int32)] if loose.reached else []):
            hinted = search(lat, q, penalty_bound=True, known_route=hint)
            assert hinted.reached == guided.reached
            assert hinted.settled >= guided.settled
            if guided.reached:
                assert hinted.cost == guided.cost
                assert np.array_equal(hinted.path(), guided.path())


@pytest.mark.parametrize("seed", range(24))
def test_chords_counted_and_packed_search_alike(seed):
    # Negotiated routing gives chords as counts per node and the bound's pass its
    # inputs packed per node; either must be the same search as the chord lists.
    rng = np.random.default_rng(1000 + seed)
    nx, ny = int(rng.integers(4, 14)), int(rng.integers(4, 14))
    lat, a, b = grid(nx, ny, rng, shift=0.37, drop=0.1 if seed % 3 else 0.0)
    for dense in (False, True):
        q = random_query(rng, nx, ny, a, b, dense)
        hints = [None]
        plain = search(lat, q, heuristic=False)
        if plain.reached:
            hints.append(np.array(plain.path(), np.int32))
        for hint in hints:
            ref = search(lat, q, penalty_bound=True, known_route=hint)
            for form in (dict(counted_chords=True), dict(counted_chords=True, packed=True), dict(packed=True)):
                got = search(lat, q, penalty_bound=True, known_route=hint, **form)
                assert (got.reached, got.settled) == (ref.reached, ref.settled), form
                if ref.reached:
                    assert got.cost == ref.cost
                    assert np.array_equal(got.path(), ref.path())


def field(shift, nx=60, ny=40, pitch=2.0):
    """A regular grid lattice, node (i, j) at id j * nx + i."""
    pos = np.array([(shift + pitch * i, shift + pitch * j) for j in range(ny) for i in range(nx)], dtype=np.float64)
    a, b = [], []
    for j in range(ny):
        for i in range(nx):
            k = j * nx + i
            if i + 1 < nx:
                a.append(k), b.append(k + 1)
            if j + 1 < ny:
                a.append(k), b.append(k + nx)
    return _engine.Lattice.from_edges(pos, np.array(a, np.int32), np.array(b, np.int32))


def wall_scene(nx=60, ny=40):
    """Another route runs up column 30: its edges cost as an overlap, its nodes as a
    crossing for a pass along x. The route must cross it once."""
    col = 30
    nodes = [j * nx + col for j in range(ny)]
    pen_slots, pen_vals = [], []
    for j in range(ny - 1):
        k = j * nx + col
        pen_slots += [4 * k + N, 4 * (k + nx) + S]
        pen_vals += [150.0, 150.0]  # dearer than crossing it
    return (20 * nx + 5, E, 20 * nx + 55, E, pen_slots, pen_vals, nodes, [(1, 3)] * ny, 100.0 + 100.0)


def gap_scene(nx=60, ny=40):
    """The wall of `wall_scene` with a gap on the route's row, where it crosses for free,
    but with the straight pass through the gap blocked (as when the route crossed
    itself there): it must cross the wall a row off."""
    col, row = 30, 20
    start, sdir, end, edir, pen_slots, pen_vals, nodes, chords, _ = wall_scene(nx, ny)
    gap = row * nx + col
    keep = [k for k, v in enumerate(nodes) if v != gap]
    # A row up and back down, four turns, one crossing.
    cost = 100.0 + 4.0 + 4.0 + 100.0
    return (start, sdir, end, edir, pen_slots, pen_vals, [nodes[k] for k in keep], [chords[k] for k in keep],
            cost, [4 * gap + E])


def clearance_scene(nx=60, ny=40):
    """The route must reach its end travelling west, and every way out of the node east
    of the end costs 150 (another port's clearance): the same line from the west is free
    but leads the wrong way."""
    k = 20 * nx + 56
    # Round to the east side of the end: 100 along, a row up and back, one column past
    # the end and back, four turns.
    return (20 * nx + 5, E, 20 * nx + 55, W, [4 * k + d for d in range(4)], [150.0] * 4, [], [],
            100.0 + 4.0 + 4.0 + 4.0 + 150.0)


@pytest.mark.parametrize("shift", [0.0, 0.37, 20000.3])
@pytest.mark.parametrize("scene", [wall_scene, gap_scene, clearance_scene])
def test_bound_keeps_a_walled_search_small(scene, shift):
    lat = field(shift)
    start, sdir, end, edir, pen_slots, pen_vals, nodes, chords, cost, *blocked = scene()
    q = (
        start, sdir, end, edir, 0.0, 0.0, 0.0, 1.0,
        np.array(pen_slots, np.int32), np.array(pen_vals, np.float64), np.array(blocked[0] if blocked else [], np.int32),
        np.array(nodes, np.int32), np.array(chords, np.int8).reshape(-1, 2), 100.0, 0.0, 0.0, 0.0,
    )
    l1 = search(lat, q)
    bounded = search(lat, q, penalty_bound=True)
    assert bounded.cost == pytest.approx(l1.cost) == pytest.approx(cost)
    # Without the bound, every state cheaper than the penalty is settled first.
    assert l1.settled > 2000
    assert bounded.settled < l1.settled / 10
    # A known route the search may not take (straight on along the start's row, through
    # a blocked pass) tells the bound nothing.
    row = np.arange(start, end + 1, dtype=np.int32)
    assert search(lat, q, penalty_bound=True, known_route=row).settled == bounded.settled


def at(i, j, n=7):
    return j * n + i


# Every route out of column 0 pays 30, so the bound is settled beyond the start's
# value everywhere the route can go cheaper than that.
BARRIER = [s for j in range(7) for s in (4 * at(0, j) + E, 4 * at(1, j) + W)]


@pytest.mark.parametrize("shift", [0.0, 0.37, 20000.3])
@pytest.mark.parametrize(
    "case, start, end, pen_slots, pen_vals, chord_nodes, chord_pairs, cost",
    [
        # Another route passes straight up through the corner of the only one-turn
        # route: turning there meets none of its sides, so it costs no crossing.
        ("turn at a crossing", (at(0, 1), E), (at(5, 5), N), BARRIER, [30.0] * 14, [at(5, 1)], [(1, 3)],
         9.0 + 1.0 + 30.0),
        # Edges that cost only when travelled west: the route goes east along them.
        ("one-way penalty", (at(0, 3), E), (at(6, 3), E),
         BARRIER + [4 * at(i + 1, 3) + W for i in range(1, 6)], [30.0] * 14 + [50.0] * 5, [], [], 6.0 + 30.0),
    ],
)
def test_bound_counts_what_the_search_pays(case, start, end, pen_slots, pen_vals, chord_nodes, chord_pairs, cost,
                                           shift):
    lat = field(shift, 7, 7, pitch=1.0)
    q = (
        start[0], start[1], end[0], end[1], 0.0, 0.0, 0.0, 1.0,
        np.array(pen_slots, np.int32), np.array(pen_vals, np.float64), np.zeros(0, np.int32),
        np.array(chord_nodes, np.int32), np.array(chord_pairs, np.int8).reshape(-1, 2), 25.0, 0.0, 0.0, 0.0,
    )
    assert search(lat, q, heuristic=False).cost == pytest.approx(cost)
    assert search(lat, q, penalty_bound=True).cost == pytest.approx(cost)
