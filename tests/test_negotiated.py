import dataclasses
import json
import math
import random

import numpy as np
import pytest

from conftest import SCENES, check_route, routes_faults
from quillmoth import _engine
from quillmoth.manhattan_router import negotiated as neg
from quillmoth.manhattan_router.graph import _DIR_IDX, _OPP, Obstacle, _direction, _ekey



@dataclasses.dataclass
class FakeGraph:
    adj: dict = None
    h_lines: list = dataclasses.field(default_factory=list)
    v_lines: list = dataclasses.field(default_factory=list)
    h_bridges: list = dataclasses.field(default_factory=list)
    v_bridges: list = dataclasses.field(default_factory=list)
    start: tuple = (0.0, 0.0)
    end: tuple = (0.0, 0.0)
    end_port: tuple = (0.0, 0.0)
    end_approach_len: float = 0.0
    obs_list: list = dataclasses.field(default_factory=list)


def scene(ports, tangents, delta=1.0, obstacles=(), dbu=None):
    return neg._Scene(np.asarray(ports, float), np.asarray(tangents, float), float(delta), list(obstacles), dbu=dbu)


@pytest.fixture
def fake_graphs(monkeypatch):
    """Route graphs with given lines, so the lattice arithmetic is seen alone."""

    def use(h=(), v=(), obs=()):
        def graphs(sc):
            return [
                FakeGraph(h_lines=list(h), v_lines=list(v), obs_list=[Obstacle(*o) for o in obs])
                for _ in range(sc.port_centers.shape[0])
            ]

        monkeypatch.setattr(neg, "_per_route_graphs", graphs)

    return use


EAST_WEST = [[1.0, 0.0], [-1.0, 0.0]]


# ---------------------------------------------------------------- the lattice


def test_cage_lines_behind_ports_and_outer_rings(fake_graphs):
    fake_graphs()
    sc = scene([[[0.0, 0.0], [20.0, 0.0]]], [EAST_WEST], delta=1.0)
    H, V, adj, nodes, graphs = neg.build_shared_lattice(sc, lane_mids=False)
    # Two layers 1 and 3 behind each port, along its tangent; the port's own y is a line.
    # Extent x -3 .. 23, so the rings lie 3 and 5 outside it.
    assert V == [-8.0, -6.0, -3.0, -1.0, 21.0, 23.0, 26.0, 28.0]
    assert H == [-5.0, -3.0, 0.0, 3.0, 5.0]
    assert set(adj) == nodes and len(nodes) == len(H) * len(V) + 2  # the ports are off the grid
    assert len(graphs) == 1


@pytest.mark.parametrize("B, layers", [(1, 2), (2, 2), (7, 7)])
def test_cage_layers_default_to_the_route_count(fake_graphs, B, layers):
    fake_graphs()
    ports = [[[0.0, 100.0 * i], [0.0, 100.0 * i + 50.0]] for i in range(B)]
    tangents = [[[0.0, 1.0], [0.0, -1.0]]] * B
    H, V, *_ = neg.build_shared_lattice(scene(ports, tangents, delta=1.0), lane_mids=False)
    behind_first = [y for y in H if -1.0 - 2.0 * (layers - 1) - 1e-9 <= y <= -1.0 + 1e-9]
    assert behind_first == [-1.0 - 2.0 * k for k in reversed(range(layers))]


@pytest.mark.parametrize("gap, mids", [(2.0, []), (10.0, [5.0])])
def test_lane_midlines(fake_graphs, gap, mids):
    fake_graphs(v=[0.0, gap], h=[0.0])
    sc = scene([[[0.0, 0.0], [gap, 0.0]]], [EAST_WEST], delta=1.0)
    _, V, *_ = neg.build_shared_lattice(sc, behind=False)
    assert [x for x in V if 0.0 < x < gap] == mids


@pytest.mark.parametrize(
    "dbu, lines, snapped",
    [
        (1.0, [2.5, 3.5], [2.0, 4.0]),
        (0.5, [0.25, 0.75, 1.25], [0.0, 1.0]),
        (None, [1.0004, 1.0006, -0.0004], [0.0, 1000 * 0.001, 1001 * 0.001]),
        (0, [-0.0002], [0.0]),
    ],
)
def test_snapping_half_to_even_without_negative_zero(fake_graphs, dbu, lines, snapped):
    fake_graphs(v=lines, h=[0.0])
    sc = scene([[[0.0, 0.0], [1.0, 0.0]]], [EAST_WEST], delta=100.0, dbu=dbu)
    _, V, _, nodes, _ = neg.build_shared_lattice(sc, behind=False, lane_mids=False, cage_layers=0)
    assert V == snapped
    assert all(math.copysign(1.0, x) > 0 for n in nodes for x in n if x == 0.0)


def test_blocked_pair_splits_the_row_and_neighbours_come_left_right_below_above(fake_graphs):
    fake_graphs(v=[0.0, 10.0, 20.0], h=[0.0, 10.0, 20.0], obs=[(12.0, 8.0, 18.0, 12.0)])
    sc = scene([[[10.0, 10.0], [10.0, 10.0]]], [EAST_WEST], delta=1.0)
    H, V, adj, nodes, _ = neg.build_shared_lattice(sc, behind=False, lane_mids=False, cage_layers=0)
    assert H == V == [0.0, 10.0, 20.0]
    centre = adj[(10.0, 10.0)]
    assert [n for n, _ in centre] == [(0.0, 10.0), (10.0, 0.0), (10.0, 20.0)]  # right is blocked
    assert all((10.0, 10.0) not in [n for n, _ in adj[k]] for k in [(20.0, 10.0)])
    assert [n for n, _ in adj[(20.0, 10.0)]] == [(20.0, 0.0), (20.0, 20.0)]
    assert adj[(0.0, 0.0)] == [((10.0, 0.0), 10.0), ((0.0, 10.0), 10.0)]
    for n, lst in adj.items():
        assert len(lst) <= 4
        for m, ln in lst:
            assert (n, ln) in adj[m]


def test_off_grid_port_node_joins_its_row_or_stays_alone(fake_graphs):
    fake_graphs(v=[0.0, 10.0], h=[0.0, 10.0])
    sc = scene([[[5.0, 0.0], [3.0, 7.0]]], [EAST_WEST], delta=1.0)
    _, _, adj, nodes, _ = neg.build_shared_lattice(sc, behind=False, lane_mids=False, cage_layers=0)
    assert [n for n, _ in adj[(5.0, 0.0)]] == [(0.0, 0.0), (10.0, 0.0)]
    assert (3.0, 7.0) in nodes and adj[(3.0, 7.0)] == []
    assert [n for n, _ in adj[(0.0, 0.0)]] == [(5.0, 0.0), (0.0, 10.0)]


# ------------------------------------------------------- views and port blocks


def test_view_snaps_by_manhattan_distance_and_first_node_on_ties():
    g = FakeGraph(start=(0.0, 0.0), end=(0.6, 0.6), end_port=(5.0, 5.0), h_bridges=[1], v_bridges=[2])
    nodes = [(0.6, 0.6), (1.1, 0.0)]
    adj = {n: [] for n in nodes}
    v = neg._shared_view(g, [0.0], [0.0], adj, nodes)
    assert v.start == (1.1, 0.0)  # Manhattan 1.1 beats Euclidean-nearer (0.6, 0.6)
    assert v.end == (0.6, 0.6)  # already a node
    assert v.adj is adj and v.h_bridges == [1] and v.h_bridges is not g.h_bridges
    tie = [(1.0, 0.0), (0.0, 1.0)]
    for order in (tie, tie[::-1]):
        v = neg._shared_view(g, [], [], {n: [] for n in order}, order)
        assert v.start == order[0]
    assert g.start == (0.0, 0.0)


def _square_lattice(shift):
    z = np.zeros((0, 4))
    return _engine.neg_build_lattice(
        h_lines=np.array([0.0, 2.0]) + shift, v_lines=np.array([0.0, 3.0]) + shift,
        ports=np.array([[0.0, 0.0], [3.0, 2.0]]) + shift, tangents=np.array([[1.0, 0.0], [-1.0, 0.0]]),
        obstacles=z, blockers=z, delta=1.0, cage_margin=None, behind=False, lane_mids=False, cage_layers=0,
        cage_step=None, step=1e-3, tol=1e-6,
    )


@pytest.mark.parametrize(
    "shift, point, node",
    [
        (0.0, (1.5, 1.0), (0.0, 0.0)),  # all four corners 2.5 away: the first node
        (0.0, (1.4, 1.9), (0.0, 2.0)),
        (20000.3, (1.4, 1.9), (0.0, 2.0)),
        (20000.3, (2.0, 0.5), (3.0, 0.0)),
        (0.37, (3.0, 2.0), (3.0, 2.0)),  # on a node
    ],
)
def test_lattice_and_bound_lookup_move_a_point_onto_the_same_node(shift, point, node):
    lat = _square_lattice(shift)
    pos = lat.positions()
    x, y = point[0] + shift, point[1] + shift
    by_lattice = lat.nearest(x, y)
    assert pos[by_lattice].tolist() == [node[0] + shift, node[1] + shift]
    assert _engine.neg_nearest(np.ascontiguousarray(pos), x, y) == by_lattice
    assert _engine.neg_nearest(np.zeros((0, 2)), x, y) == -1


@pytest.mark.parametrize("clearance, owners_at_1_5", [(None, set()), (2.0, {0})])
def test_port_block_owners(clearance, owners_at_1_5):
    sc = scene([[[0.0, 0.0], [100.0, 0.0]], [[0.0, 50.0], [100.0, 50.0]]], [EAST_WEST] * 2, delta=2.0)
    a, b, c, d = (-5.0, 0.5), (5.0, 0.5), (-5.0, 1.5), (5.0, 1.5)
    e, f = (95.0, 50.0), (105.0, 50.0)
    adj = {a: [(b, 10.0)], b: [(a, 10.0)], c: [(d, 10.0)], d: [(c, 10.0)], e: [(f, 10.0)], f: [(e, 10.0)]}
    owners = neg._port_block_owners(sc, adj, clearance)
    expect = {_ekey(a, b): {0}, _ekey(e, f): {1}}
    if owners_at_1_5:
        expect[_ekey(c, d)] = owners_at_1_5
    assert owners == expect


def test_port_block_owner_set_holds_every_route_met():
    sc = scene([[[0.0, 0.0], [100.0, 0.0]], [[0.0, 1.0], [100.0, 1.0]]], [EAST_WEST] * 2, delta=4.0)
    a, b = (-5.0, 0.5), (5.0, 0.5)
    assert neg._port_block_owners(sc, {a: [(b, 10.0)], b: [(a, 10.0)]}) == {_ekey(a, b): {0, 1}}
    assert neg._port_block_owners(sc, {a: []}) == {}


# ------------------------------------------------ self-intersection repair


def test_repair_keeps_a_path_without_revisits(monkeypatch):
    monkeypatch.setattr(neg, "_route_pen", lambda *a, **k: pytest.fail("searched"))
    path = [(0.0, 0.0), (1.0, 0.0), (1.0, 1.0)]
    assert neg._repair_self_intersections(None, path, "center", {}, None, 0.0) is path


def test_blocked_passes_accumulate_over_tries(monkeypatch):
    # A loop crossing itself straight at (1, 0), then one at (2, 0), then a clean path.
    loop1 = [(0.0, 0.0), (1.0, 0.0), (2.0, 0.0), (2.0, 1.0), (1.0, 1.0), (1.0, 0.0), (1.0, -1.0)]
    loop2 = [(1.0, 0.0), (2.0, 0.0), (3.0, 0.0), (3.0, 1.0), (2.0, 1.0), (2.0, 0.0), (2.0, -1.0)]
    clean = [(0.0, 0.0), (5.0, 0.0)]
    calls = []

    def fake(g, turn_bias, edge_pen, node_chords=None, cross_pen=0.0, blocked_passthrough=frozenset(), turn_pen=0.0):
        calls.append(blocked_passthrough)
        return [loop2, clean][len(calls) - 1]

    monkeypatch.setattr(neg, "_route_pen", fake)
    out = neg._repair_self_intersections(None, loop1, "center", {}, None, 0.0, turn_pen=2.0)
    assert out == clean and len(calls) == 2
    first = neg._self_intersections(loop1)
    assert {n for n, _ in first} == {(1.0, 0.0)} and len(first) == 4
    assert calls[0] == first
    assert calls[1] == first | neg._self_intersections(loop2)


@pytest.mark.parametrize(
    "earlier, new, merged",
    [
        ([(3, 0b0101)], [(7, 0b1010)], [(3, 0b0101), (7, 0b1010)]),
        ([(7, 0b1010)], [(3, 0b0101)], [(3, 0b0101), (7, 0b1010)]),
        # A node blocked again keeps its own place and the sides of both tries, also
        # when it comes first or last in the new list.
        ([(3, 0b0001)], [(3, 0b0100), (9, 0b0010)], [(3, 0b0101), (9, 0b0010)]),
        ([(2, 0b1000), (9, 0b0001)], [(5, 0b0010), (9, 0b0100)], [(2, 0b1000), (5, 0b0010), (9, 0b0101)]),
        ([], [(4, 0b0011)], [(4, 0b0011)]),
    ],
)
def test_blocked_passes_of_the_engine_tries_accumulate_per_node(earlier, new, merged):
    # As the Python repair's union of (node, side) sets: a try's blocks add to those before.
    assert _engine.neg_merge_pass_blocks(earlier, new) == merged


def test_turning_visits_through_opposite_sides_block_that_axis():
    # In from the west leaving north, later in from the east leaving south.
    path = [(-1.0, 0.0), (0.0, 0.0), (0.0, 1.0), (1.0, 1.0), (1.0, 0.0), (0.0, 0.0), (0.0, -1.0)]
    bad = neg._self_intersections(path)
    assert {n for n, _ in bad} == {(0.0, 0.0)} and len(bad) == 4


def test_repair_returns_the_last_path_when_a_try_finds_nothing(monkeypatch):
    monkeypatch.setattr(neg, "_route_pen", lambda *a, **k: None)
    loop = [(0.0, 0.0), (1.0, 0.0), (2.0, 0.0), (2.0, 1.0), (1.0, 1.0), (1.0, 0.0), (1.0, -1.0)]
    assert neg._repair_self_intersections(None, loop, "center", {}, None, 0.0) is loop
    assert neg._repair_self_intersections(None, loop, "center", {}, None, 0.0, max_tries=0) is loop


# ------------------------------------------------------ crossings and finishing


@pytest.mark.parametrize(
    "paths, expected",
    [
        ([[(-1.0, 0.0), (0.0, 0.0), (1.0, 0.0)], [(0.0, -1.0), (0.0, 0.0), (0.0, 1.0)]], (1, 0)),  # a plus
        ([[(0.0, 0.0), (1.0, 0.0), (2.0, 0.0)], [(3.0, 1.0), (2.0, 1.0), (2.0, 0.0), (1.0, 0.0), (1.0, -1.0)]], (0, 1)),
        ([[(0.0, 0.0), (1.0, 0.0)], [(1.0, 0.0), (0.0, 0.0)], [(0.0, 0.0), (1.0, 0.0)]], (0, 3)),
        ([[(-1.0, 0.0), (0.0, 0.0), (1.0, 0.0)], [(0.0, 1.0), (0.0, 0.0)]], (0, 0)),  # touching at an end
        ([[(-1.0, 0.0), (0.0, 0.0), (0.0, 1.0)], [(1.0, 0.0), (0.0, 0.0), (0.0, -1.0)]], (0, 0)),  # two turns kiss
        ([None, [(0.0, 0.0), (1.0, 0.0)], None], (0, 0)),
        ([], (0, 0)),
    ],
)
def test_count_crossings_atomic(paths, expected):
    assert neg.count_crossings_atomic(paths) == expected


@pytest.mark.parametrize(
    "path, end_port, expected",
    [
        ([(0.0, 0.0), (1.0, 0.0), (2.0, 0.0), (2.0, 1.0)], (2.0, 1.0), [(0.0, 0.0), (2.0, 0.0), (2.0, 1.0)]),
        ([(0.0, 0.0), (1.0, 0.0)], (3.0, 0.0), [(0.0, 0.0), (3.0, 0.0)]),
        ([(5.0, 5.0)], (5.0, 5.0), [(5.0, 5.0), (5.0, 5.0)]),
        ([(0.0, 0.0), (1.0, 4e-7), (2.0, 0.0)], (2.0, 0.0), [(0.0, 0.0), (2.0, 0.0)]),
        ([(0.0, 0.0), (1.0, 0.0), (0.5, 0.0)], (0.5, 0.0), [(0.0, 0.0), (1.0, 0.0), (0.5, 0.0)]),
    ],
)
def test_finalize_simple(path, end_port, expected):
    assert neg._finalize_simple(path, FakeGraph(end_port=end_port)) == expected


@pytest.mark.parametrize(
    "segs, expected",
    [
        (((0, 0), (10, 0), (10, 0), (10, 5)), True),
        (((0, 0), (10, 0), (10 + 2e-9, 0), (10 + 2e-9, 5)), False),
        (((0, 0), (10, 0), (5, 0), (15, 0)), False),
        (((5, -5), (5, 5), (0, 0), (10, 0)), True),
    ],
)
def test_seg_crosses(segs, expected):
    assert bool(neg._seg_crosses(*segs)) is expected


def test_repair_score_counts_contacts_and_intrusions():
    box = (0.0, 0.0, 10.0, 10.0)
    across = [(-5.0, 5.0), (15.0, 5.0)]
    assert neg._repair_score(across, 0, [across], [box]) == (0, 1)
    assert neg._repair_score([(-5.0, 0.0), (15.0, 0.0)], 0, [None], [box]) == (0, 0)  # along a side
    assert neg._repair_score([(-5.0, 5.0), (0.5e-9, 5.0)], 0, [None], [box]) == (0, 0)  # within tol
    other = [(5.0, -5.0), (5.0, 20.0)]
    assert neg._repair_score(across, 0, [None, other, None], []) == (1, 0)
    with pytest.raises(ValueError):
        neg._repair_score(across, 0, [], [(0.0, 0.0, 1.0)])


# ------------------------------------------------------------- outer search


def test_orders_for_small_groups():
    assert neg._orders_for(2, 8, 0) == [[0, 1], [1, 0]]
    assert neg._orders_for(4, 8, 0) == [
        [0, 1, 2, 3], [0, 1, 3, 2], [0, 2, 1, 3], [0, 2, 3, 1],
        [0, 3, 1, 2], [0, 3, 2, 1], [1, 0, 2, 3], [1, 0, 3, 2],
    ]
    assert neg._orders_for(3, 0, 0) == [[0, 1, 2]]
    assert neg._orders_for(0, 8, 0) == [[]]


def test_orders_for_large_groups_follow_the_seeded_shuffle():
    rng = random.Random(7)
    expect, seen = [list(range(6))], {tuple(range(6))}
    while len(expect) < 5:
        o = list(range(6))
        rng.shuffle(o)
        if tuple(o) not in seen:
            seen.add(tuple(o))
            expect.append(o)
    assert neg._orders_for(6, 5, 7) == expect
    assert neg._orders_for(6, 5, 7) == expect
    assert neg._orders_for(5, -3, 0) == [[0, 1, 2, 3, 4]]


def test_orders_for_stops_once_every_order_is_seen():
    orders = neg._orders_for(5, 1000, 0)
    assert len(orders) == 120 and len({tuple(o) for o in orders}) == 120


@pytest.mark.parametrize("B, ladder", [(1, [2]), (2, [2]), (3, [2, 3]), (4, [2, 4]), (5, [2, 3, 5]), (6, [2, 3, 6]), (7, [2, 4, 7])])
def test_cage_ladder(B, ladder):
    assert neg._cage_ladder(B) == ladder


def test_skeleton_measures():
    assert neg._count_turns([(0, 0), (0, 0), (5, 0), (5, 5)]) == 1
    assert neg._count_turns([(0, 0), (1, 0), (2, 0)]) == 1
    assert neg._manhattan_length([(0, 0), (3, 0), (3, -4)]) == 7.0


def test_relax_order_cannot_be_given():
    with pytest.raises(TypeError):
        neg.negotiate_routes([[[0, 0], [50, 0]]], [EAST_WEST], 5.0, relax_order=[0])


def test_empty_group_gives_an_empty_list():
    assert neg.negotiate_routes(np.zeros((0, 2, 2)), np.zeros((0, 2, 2)), 5.0) == []
    assert neg.route_negotiated_best([], [], 5.0) == ([], [], [])


# ------------------------------------------------------------------ end to end

LB_PORTS = [[[0.0, 0.0], [60.0, -50.0]], [[0.0, 10.0], [70.0, -50.0]]]
LB_TANGENTS = [[[1.0, 0.0], [0.0, 1.0]], [[1.0, 0.0], [0.0, 1.0]]]


def test_nested_l_bundle_routes_clean_and_repeatably():
    skels, atomic, order = neg.route_negotiated_best(LB_PORTS, LB_TANGENTS, 5.0)
    assert len(skels) == 2 and order in ([0, 1], [1, 0])
    for sk, (s, e), (st, et) in zip(skels, LB_PORTS, LB_TANGENTS):
        assert isinstance(sk, np.ndarray) and sk.dtype == np.float64
        check_route(sk, s, e, st, et, delta=5.0)
    assert neg.count_crossings_atomic(atomic) == (0, 0)
    assert all(isinstance(n, tuple) and all(type(c) is float for c in n) for p in atomic for n in p)
    again = neg.negotiate_routes(LB_PORTS, LB_TANGENTS, 5.0)
    assert all(np.array_equal(a, b) for a, b in zip(skels, again))


@pytest.mark.parametrize("gauss_seidel", [True, False])
def test_both_passes_untangle_the_nested_l_bundle(gauss_seidel):
    sc = neg._Scene(np.asarray(LB_PORTS), np.asarray(LB_TANGENTS), 5.0, [])
    skels, atomic = neg.route_negotiated(sc, gauss_seidel=gauss_seidel, relax_order=[1, 0])
    assert neg.count_crossings_atomic(atomic) == (0, 0)
    for sk, (s, e), (st, et) in zip(skels, LB_PORTS, LB_TANGENTS):
        check_route(sk, s, e, st, et, delta=5.0)
    assert [tuple(p) for p in skels[0]][0] == atomic[0][0]


@pytest.mark.parametrize(
    "name, layers",
    # channel4 repairs a route that crosses itself: the repair's blocks must reach the
    # packed lines for its search and leave them before the next.
    [("swap4", 2), ("obstacles16", 2), ("obstacles16", 16), ("uturn6", 6), ("channel4", 2)],
)
def test_packed_pass_is_the_same_search(monkeypatch, name, layers):
    # The bound's pass reads penalties, chords and blocks packed per node, kept in step
    # with the search's arrays as routes move; reading the arrays must give the same
    # paths from the same number of states, crossings and repairs included.
    d = json.loads((SCENES / f"{name}.json").read_text())
    sc = neg._Scene(np.asarray(d["port_centers"], float), np.asarray(d["port_tangents"], float), 5.0,
                    [tuple(map(float, b)) for b in d["obstacles"]])
    runs = {}
    route = neg._engine.neg_route
    for packed in (True, False):
        def counted(*a, **kw):
            out = route(*a, packed_pass=packed, **kw)
            runs[packed] = (out.paths, out.searches, out.settled, out.pass_settled)
            return out
        monkeypatch.setattr(neg._engine, "neg_route", counted)
        neg.route_negotiated(sc, cage_layers=layers, relax_order=list(range(len(d["port_centers"])))[::-1])
    (p1, n1, s1, q1), (p0, n0, s0, q0) = runs[True], runs[False]
    assert (n1, s1, q1) == (n0, s0, q0)
    assert all((a is None and b is None) or np.array_equal(a, b) for a, b in zip(p1, p0))


@pytest.mark.parametrize("shift", [0.0, 0.37, 20000.3])
@pytest.mark.parametrize(
    "ports, tangents",
    [
        ([[[0, 0], [200, 0]]], [[[1, 0], [-1, 0]]]),
        ([[[0, 0], [200, 50]]], [[[1, 0], [-1, 0]]]),
        ([[[0, 0], [200, 50]]], [[[0, 1], [0, -1]]]),
        ([[[0, 0], [200, 0]], [[0, 40], [200, 40]]], [[[1, 0], [-1, 0]], [[1, 0], [-1, 0]]]),
    ],
)
def test_bound_pass_of_a_free_route_walks_to_its_start(monkeypatch, ports, tangents, shift):
    # Nothing in the way: every state's penalty is 0, so the bound's pass may stop as
    # soon as it reaches the start, whichever way the walk leaves the start's node. A
    # pass that goes on floods the whole lattice at that value.
    sc = scene(np.asarray(ports, float) + [shift, -shift], tangents, 5.0)
    seen = []
    route = neg._engine.neg_route

    def counted(*a, **kw):
        out = route(*a, **kw)
        seen.append((len(a[0]), out.searches, out.pass_settled, sum(len(p) for p in out.paths)))
        return out

    monkeypatch.setattr(neg._engine, "neg_route", counted)
    _, atomic = neg.route_negotiated(sc, cage_layers=2)
    assert neg.count_crossings_atomic(atomic) == (0, 0)
    [(nodes, searches, pass_states, path_nodes)] = seen
    assert searches == 2 * len(ports)
    assert 0 < pass_states <= 2 * path_nodes < nodes


def test_swap4_routes_keep_the_single_route_rules():
    # The reversed end order is untangled behind the end ports. The lattice paths
    # carry no least segment lengths, and the last repair cannot lengthen the packed
    # detours' short interior segments, so only the first and last runs are checked
    # for length, to within the snap step of the lattice lines.
    d = json.loads((SCENES / "swap4.json").read_text())
    delta = 5.0 * 1.4162503480911255
    skels, atomic, _ = neg.route_negotiated_best(d["port_centers"], d["port_tangents"], delta, d["obstacles"])
    assert len(skels) == 4 and neg.count_crossings_atomic(atomic) == (0, 0)
    for sk, (s, e), (st, et) in zip(skels, d["port_centers"], d["port_tangents"]):
        check_route(sk, s, e, st, et, delta=delta, min_lengths=False)
        runs = np.abs(np.diff(sk, axis=0)).sum(axis=1)
        assert runs[0] >= delta - neg._SNAP and runs[-1] >= delta - neg._SNAP


NORTH, SOUTH, EAST = [0.0, 1.0], [0.0, -1.0], [1.0, 0.0]


@pytest.mark.parametrize(
    "ports, tangents",
    [
        # One route alone: the negotiation's lattice path jogs by a single lane twice.
        ([[[30.0, 55.0], [40.0, 10.0]]], [[NORTH, SOUTH]]),
        # Two and three routes with room beside each other for runs that fit.
        ([[[20.0, 35.0], [35.0, 55.0]], [[30.0, 5.0], [55.0, 0.0]]], [[NORTH, SOUTH], EAST_WEST]),
        (
            [[[15.0, 55.0], [20.0, 30.0]], [[30.0, 55.0], [35.0, 15.0]], [[0.0, 20.0], [20.0, 35.0]]],
            [[NORTH, SOUTH], [NORTH, SOUTH], [SOUTH, [-1.0, 0.0]]],
        ),
    ],
)
@pytest.mark.parametrize("shift", [0.0, 0.37, 20000.3])
def test_bends_fit_their_runs_where_there_is_room(ports, tangents, shift):
    # Port legs of at least one runway and interior runs of at least two, with no
    # crossing or overlap paid for them; ports are snapped to the 1 nm lattice.
    pc = np.asarray(ports) + shift
    skels, atomic, _ = neg.route_negotiated_best(pc, tangents, 5.0)
    assert neg.count_crossings_atomic(atomic) == (0, 0)
    assert routes_faults(skels, pc, tangents, delta=5.0, end_tol=5e-4) == []
    for sk, p in zip(skels, atomic):
        assert np.array_equal(sk[0], p[0])


def test_bends_stay_short_where_fitting_them_would_cross():
    # The middle routes of the nested U-turns leave their ports between the legs of
    # their neighbours, 10 apart: runs that fit would cross them, so the jogs stay
    # and the bundle stays clean.
    d = json.loads((SCENES / "uturn6.json").read_text())
    delta = 5.0 * 1.4162503480911255
    skels, atomic, _ = neg.route_negotiated_best(d["port_centers"], d["port_tangents"], delta)
    assert neg.count_crossings_atomic(atomic) == (0, 0)
    assert routes_faults(skels, d["port_centers"], d["port_tangents"], min_lengths=False, end_tol=5e-4) == []
    assert routes_faults(skels, d["port_centers"], d["port_tangents"], delta=delta - 5e-4, end_tol=5e-4) != []


def test_enclosed_port_gives_none_for_that_route_only():
    ports = [[[0.0, 0.0], [200.0, 0.0]], [[0.0, 40.0], [200.0, 40.0]]]
    tangents = [EAST_WEST, EAST_WEST]
    box = (190.0, 30.0, 210.0, 50.0)  # around the end port of route 1
    skels = neg.negotiate_routes(ports, tangents, 5.0, [box])
    assert skels[1] is None
    check_route(skels[0], *ports[0], *tangents[0], delta=5.0, boxes=[box])


# ------------------------------------- the engine loop against the Python pieces


def negotiate_in_python(sc, iters=20, gauss_seidel=True, relax_order=None, hist_decay=0.5, avoid_ports=True,
                        route_to_port=True):
    """The negotiation loop written out on the module's Python pieces."""
    delta = sc.delta
    pc = sc.port_centers
    span = float(np.ptp(pc[:, :, 0])) + float(np.ptp(pc[:, :, 1]))
    node_pen = 4.0 * span if 4.0 * span > 30.0 * delta else 30.0 * delta
    overlap_pen, hist_weight, turn_pen = 2.0 * node_pen, delta, delta
    H, V, adj, nodes, graphs = neg.build_shared_lattice(sc)
    views = [neg._shared_view(g, H, V, adj, nodes) for g in graphs]
    if route_to_port:
        views = [dataclasses.replace(v, end=v.end_port, end_approach_len=0.0) for v in views]
    owners = neg._port_block_owners(sc, adj) if avoid_ports else {}
    B = len(views)

    def occupancy(exclude=None):
        users, chords = {}, {}
        for r, p in enumerate(paths):
            if p is None or r == exclude:
                continue
            for k in neg._atomic_edges(p):
                users.setdefault(k, set()).add(r)
            for k in range(1, len(p) - 1):
                i0 = _DIR_IDX[_OPP[_direction(p[k - 1], p[k])]]
                i1 = _DIR_IDX[_direction(p[k], p[k + 1])]
                if i0 != i1:
                    chords.setdefault(p[k], []).append((min(i0, i1), max(i0, i1)))
        return users, chords

    def penalties(r, users):
        pen = dict(hist)
        for k, o in owners.items():
            if o - {r}:
                pen[k] = pen.get(k, 0.0) + neg.BLOCK_PEN
        for k, u in users.items():
            if u - {r}:
                pen[k] = pen.get(k, 0.0) + overlap_pen * len(u - {r})
        return pen

    port_pen = [{k: neg.BLOCK_PEN for k, o in owners.items() if o - {r}} for r in range(B)]
    paths = [neg._route_pen(v, "center", port_pen[r], turn_pen=turn_pen) for r, v in enumerate(views)]
    hist = {}
    for _ in range(iters):
        changed = 0
        if hist_decay != 1.0:
            hist = {k: h * hist_decay for k, h in hist.items() if h * hist_decay > 1e-3 * delta}
        if gauss_seidel:
            for r in range(B) if relax_order is None else relax_order:
                users, chords = occupancy(exclude=r)
                pen = penalties(r, users)
                p = neg._route_pen(views[r], "center", pen, node_chords=chords, cross_pen=node_pen, turn_pen=turn_pen)
                if p is not None:
                    p = neg._repair_self_intersections(views[r], p, "center", pen, chords, node_pen, turn_pen=turn_pen)
                    changed += p != paths[r]
                    paths[r] = p
        else:
            users, chords = occupancy()
            new = list(paths)
            for r in range(B):
                p = neg._route_pen(views[r], "center", penalties(r, users), node_chords=chords, cross_pen=node_pen,
                                   turn_pen=turn_pen)
                if p is not None:
                    changed += p != paths[r]
                    new[r] = p
            paths = new
        users, _ = occupancy()
        ov = 0
        for k, u in users.items():
            if len(u) >= 2:
                ov += len(u) - 1
                hist[k] = hist.get(k, 0.0) + hist_weight * (len(u) - 1)
        if ov == 0 and changed == 0:
            break
    return paths


CROSSING3 = (
    [[[0.0, 0.0], [120.0, 40.0]], [[0.0, 20.0], [120.0, 0.0]], [[30.0, -40.0], [60.0, 60.0]]],
    [EAST_WEST, EAST_WEST, [[0.0, 1.0], [0.0, -1.0]]],
)


@pytest.mark.parametrize(
    "ports, tangents, kw",
    [
        (LB_PORTS, LB_TANGENTS, {}),
        (*CROSSING3, {}),
        (*CROSSING3, {"relax_order": [2, 0, 1]}),
        (*CROSSING3, {"gauss_seidel": False}),
        (*CROSSING3, {"iters": 3, "hist_decay": 1.0}),
        (*CROSSING3, {"avoid_ports": False}),
        (*CROSSING3, {"route_to_port": False, "iters": 0}),
        ("swap4", None, {}),
        # Scenes whose negotiation repairs a route that crosses itself.
        ([[[0.0, 20.0], [40.0, 50.0]], [[20.0, 40.0], [60.0, 40.0]]], [[[0.0, 1.0], [0.0, -1.0]]] * 2, {}),
        (
            [[[20.0, 60.0], [20.0, 50.0]], [[50.0, 20.0], [0.0, 50.0]], [[20.0, 30.0], [30.0, 70.0]],
             [[70.0, 0.0], [10.0, 20.0]]],
            [[[0.0, -1.0], [-1.0, 0.0]], [[-1.0, 0.0], [0.0, 1.0]], [[-1.0, 0.0], [0.0, 1.0]], [[0.0, 1.0], [1.0, 0.0]]],
            {},
        ),
    ],
)
def test_engine_loop_matches_the_python_pieces(ports, tangents, kw):
    if ports == "swap4":
        d = json.loads((SCENES / "swap4.json").read_text())
        ports, tangents = d["port_centers"], d["port_tangents"]
    sc = neg._Scene(np.asarray(ports, float), np.asarray(tangents, float), 5.0, [])
    skels, atomic = neg.route_negotiated(sc, **kw)
    assert atomic == negotiate_in_python(sc, **kw)
    for sk, p, (s, e) in zip(skels, atomic, sc.port_centers):
        assert tuple(sk[0]) == p[0] and tuple(sk[-1]) == tuple(e)


@pytest.mark.parametrize(
    "ports, delta, obstacles",
    [
        ([[[0.0, math.nan], [50.0, 0.0]]], 5.0, None),
        ([[[0.0, 0.0], [50.0, 0.0]]], math.inf, None),
        ([[[0.0, 0.0], [50.0, 0.0]]], 5.0, [(1.0, 2.0, 3.0)]),
        ([[[0.0, 0.0], [50.0, 0.0]]], 5.0, [(0.0, 0.0, math.nan, 1.0)]),
    ],
)
def test_bad_input_raises_value_error(ports, delta, obstacles):
    with pytest.raises(ValueError):
        neg.negotiate_routes(ports, [EAST_WEST], delta, obstacles)


# ----------------------------------------------- the outer search, on made-up results


@pytest.fixture
def outcomes(monkeypatch):
    """Replaces the negotiation by a table of results, so that the outer search's
    stops, levels and key are seen alone. `use(table, B)` takes a function of (level,
    position of the order) giving (crossings, overlaps, skeleton list; None for an
    unrouted route) and returns the list of (level, position, other keywords) of the
    calls made."""

    def use(table, B):
        calls = []
        orders = neg._orders_for(B, 8, 0)

        made = {}

        def fake(scene, relax_order=None, cage_layers=None, **kw):
            i = orders.index(relax_order)
            calls.append((cage_layers, i, kw))
            cr, ov, skels = table(cage_layers, i)
            atomic = [("counts", cr, ov)]
            made[id(atomic)] = skels, atomic
            return skels, atomic

        monkeypatch.setattr(neg, "route_negotiated", fake)
        monkeypatch.setattr(neg, "count_crossings_atomic", lambda atomic: atomic[0][1:])
        # The table's winner has no lattice to fit bends on: it is returned as it is.
        monkeypatch.setattr(neg, "_fit_bends", lambda scene, atomic, **kw: made[id(atomic)])
        return calls

    return use


def straight(B, length=10.0):
    return [np.array([[0.0, 10.0 * r], [length, 10.0 * r]]) for r in range(B)]


def search(B, **kw):
    pc = [[[0.0, 10.0 * r], [50.0, 10.0 * r]] for r in range(B)]
    return neg.route_negotiated_best(pc, [EAST_WEST] * B, 5.0, **kw)


CLEAN = (0, 0)
DIRTY = (1, 0)


@pytest.mark.parametrize(
    "B, kw, counts, routed",
    [
        # The first two orders are always routed, then a clean best ends the level; a
        # clean level ends the ladder.
        (3, {}, {}, [(2, 0), (2, 1)]),
        (2, {}, {}, [(2, 0), (2, 1)]),
        (3, {"min_orders": 3}, {}, [(2, 0), (2, 1), (2, 2)]),
        (3, {"min_orders": 1}, {}, [(2, 0)]),
        # A dirty best does not stop the level: the first clean result does.
        (3, {}, {(2, 0): DIRTY, (2, 1): DIRTY}, [(2, 0), (2, 1), (2, 2)]),
        # No clean result at level 2: every order there, then level 3 until it is clean.
        (3, {}, {(2, i): DIRTY for i in range(6)}, [(2, i) for i in range(6)] + [(3, 0), (3, 1)]),
        # A given cage size replaces the ladder; None is the same as not giving it.
        (3, {"cage_layers": 4}, {(4, i): DIRTY for i in range(6)}, [(4, i) for i in range(6)]),
        (3, {"cage_layers": None}, {}, [(2, 0), (2, 1)]),
    ],
)
def test_outer_search_stops(outcomes, B, kw, counts, routed):
    calls = outcomes(lambda lv, i: (*counts.get((lv, i), CLEAN), straight(B)), B)
    search(B, **kw)
    assert [(lv, i) for lv, i, _ in calls] == routed
    # Every other keyword reaches each negotiation unchanged; the search's own do not.
    assert all(rest == {} for _, _, rest in calls)


def test_outer_search_passes_other_keywords_on(outcomes):
    calls = outcomes(lambda lv, i: (0, 0, straight(2)), 2)
    search(2, iters=3, turn_pen=1.5)
    assert [rest for _, _, rest in calls] == [{"iters": 3, "turn_pen": 1.5}] * 2


TURNED = [np.array([[0.0, 0.0], [5.0, 0.0], [5.0, 5.0], [10.0, 5.0]])]  # 2 turns, length 15
LONG = [np.array([[0.0, 0.0], [20.0, 0.0]])]  # no turn, length 20
SHORT = [np.array([[0.0, 0.0], [12.0, 0.0]])]  # no turn, length 12


@pytest.mark.parametrize(
    "first, second, winner",
    [
        # Fewer unrouted routes win whatever the crossings.
        ((0, 0, [None, LONG[0]]), (3, 2, LONG * 2), 1),
        # Crossings plus overlaps decide before crossings alone ...
        ((0, 2, LONG), (1, 0, LONG), 1),
        # ... and at equal sums fewer crossings win.
        ((1, 1, LONG), (0, 2, LONG), 1),
        # Fewer turns win before length, and at equal turns the shorter wins.
        ((1, 0, LONG), (1, 0, TURNED), 0),
        ((1, 0, LONG), (1, 0, SHORT), 1),
        # Equal keys keep the earlier order.
        ((1, 0, LONG), (1, 0, [LONG[0].copy()]), 0),
    ],
)
def test_result_key(outcomes, first, second, winner):
    outcomes(lambda lv, i: (first, second)[i], 2)
    skels, atomic, order = search(2, cage_layers=2)
    assert order == [[0, 1], [1, 0]][winner]
    assert atomic[0][1:] == (first, second)[winner][:2]


RAISED = [LONG[0] + [0.0, 5.0]]  # as LONG, 5 higher: the same key


@pytest.mark.parametrize(
    "B, by_level, winner",
    [
        # Equal keys at levels 2 and 3: the smaller level stays.
        (3, {2: LONG, 3: RAISED}, LONG),
        # A better key at a later level replaces the best so far.
        (5, {2: LONG, 3: RAISED, 5: SHORT}, SHORT),
    ],
)
def test_levels_keep_the_earlier_of_equal_results(outcomes, B, by_level, winner):
    calls = outcomes(lambda lv, i: (1, 0, by_level[lv]) if i == 0 else (2, 0, LONG), B)
    skels, _, _ = search(B)
    assert sorted({lv for lv, _, _ in calls}) == sorted(by_level)
    assert np.array_equal(skels[0], winner[0])


@pytest.mark.parametrize("shift", [0.0, 0.37, 20000.3])
def test_outer_search_routes_each_route_alone_once_per_level(monkeypatch, shift):
    # channel4 stays dirty: all 8 orders of both cage levels (2 and 4) run, and then the
    # winner's bends are fitted. The orders after a level's first start from its first
    # paths, handed back as points; each negotiation must end as it does routed afresh,
    # having spared exactly one search per route.
    d = json.loads((SCENES / "channel4.json").read_text())
    d["port_centers"] = (np.asarray(d["port_centers"], float) + shift).tolist()
    d["obstacles"] = [[v + shift for v in b] for b in d["obstacles"]]
    route = neg._engine.neg_route
    calls = []

    def recorded(*args, **kw):
        out = route(*args, **kw)
        calls.append(((args, kw), out))
        return out

    monkeypatch.setattr(neg._engine, "neg_route", recorded)
    delta = d["min_radius"] * 1.4162503480911255
    neg.route_negotiated_best(d["port_centers"], d["port_tangents"], delta, d["obstacles"])
    *negotiations, fitting = calls
    (_, fit_kw), _ = fitting
    assert len(negotiations) == 16 and fit_kw["negotiated"] is not None and fit_kw["first"] is None
    lattices = []
    for (args, kw), out in negotiations:
        fresh = route(*args, **{**kw, "first": None})
        assert [np.asarray(p).tolist() for p in out.paths] == [np.asarray(p).tolist() for p in fresh.paths]
        assert [np.asarray(p).tolist() for p in out.skeletons] == [np.asarray(p).tolist() for p in fresh.skeletons]
        reused = args[0] in lattices
        assert (kw["first"] is not None) == reused
        assert fresh.searches - out.searches == (4 if reused else 0)
        lattices.append(args[0])
    assert len({id(lat) for lat in lattices}) == 2 and fitting[0][0][0] in lattices
    # Outside an outer search nothing is kept from one negotiation to the next.
    sc = neg._Scene(np.asarray(d["port_centers"], float), np.asarray(d["port_tangents"], float), delta,
                    [tuple(map(float, b)) for b in d["obstacles"]])
    calls.clear()
    neg.route_negotiated(sc)
    neg.route_negotiated(sc, relax_order=[3, 2, 1, 0])
    assert [kw["first"] for (_, kw), _ in calls] == [None, None] and calls[0][0][0][0] is not calls[1][0][0][0]


class _Recording:
    """The engine module with the arguments of each negotiation recorded."""

    def __init__(self, engine):
        self._engine, self.calls = engine, []

    def __getattr__(self, name):
        return getattr(self._engine, name)

    def neg_route(self, *args, **kw):
        self.calls.append((args, kw))
        return self._engine.neg_route(*args, **kw)


@pytest.mark.parametrize(
    "delta, kw, expect",
    [
        # Port span 70 + 60 = 130: 4 x 130 = 520 beats 30 x delta = 150 ...
        (5.0, {}, {"overlap_pen": 1040.0, "node_pen": 520.0, "hist_weight": 5.0, "turn_pen": 5.0}),
        # ... but not 30 x 20 = 600.
        (20.0, {}, {"overlap_pen": 1200.0, "node_pen": 600.0, "hist_weight": 20.0, "turn_pen": 20.0}),
        (5.0, {"node_pen": 10.0}, {"overlap_pen": 20.0, "node_pen": 10.0, "turn_pen": 5.0}),
        (5.0, {"turn_pen": 0.0, "hist_weight": 1.0, "overlap_pen": 3.0},
         {"overlap_pen": 3.0, "node_pen": 520.0, "turn_pen": 0.0, "hist_weight": 1.0}),
    ],
)
def test_negotiation_costs_default_to_the_scene(monkeypatch, delta, kw, expect):
    rec = _Recording(neg._engine)
    monkeypatch.setattr(neg, "_engine", rec)
    sc = neg._Scene(np.asarray(LB_PORTS), np.asarray(LB_TANGENTS), delta, [])
    neg.route_negotiated(sc, **kw)
    [((_, _, _, _, options), _)] = rec.calls
    given = {k: getattr(options, k) for k in ("overlap_pen", "node_pen", "hist_weight", "hist_decay", "turn_pen")}
    assert {k: given[k] for k in expect} == expect


def _with_options(options, **change):
    names = ("iters", "overlap_pen", "node_pen", "hist_weight", "hist_decay", "turn_pen", "hist_eps", "block_pen",
             "gauss_seidel", "relax_order")
    return neg._engine.NegotiateOptions(**{k: change.get(k, getattr(options, k)) for k in names})


@pytest.mark.parametrize(
    "change, error, message",
    [
        # A route index past the group would be read out of bounds.
        (lambda a: {**a, "options": _with_options(a["options"], relax_order=[0, 2])}, IndexError, "relax_order"),
        (lambda a: {**a, "options": _with_options(a["options"], relax_order=[-1, 0])}, IndexError, "relax_order"),
        # One port short of two per route.
        (lambda a: {**a, "ports": np.ascontiguousarray(a["ports"][:-1])}, ValueError, "two ports per route"),
        # Lattice paths to fit, one route's missing.
        (lambda a: {**a, "negotiated": a["negotiated"][:1]}, ValueError, "one lattice path per route"),
    ],
)
def test_negotiation_call_rejects_inputs_that_do_not_fit_the_group(monkeypatch, change, error, message):
    rec = _Recording(neg._engine)
    monkeypatch.setattr(neg, "_engine", rec)
    sc = neg._Scene(np.asarray(LB_PORTS), np.asarray(LB_TANGENTS), 5.0, [])
    _, atomic = neg.route_negotiated(sc)
    [((lat, views, ports, obs, options), kw)] = rec.calls
    args = {"lattice": lat, "views": views, "ports": ports, "obs_list": obs, "options": options, **kw,
            "negotiated": [np.asarray(p, float) for p in atomic]}
    # The call as recorded, handed the negotiation's own paths, fits them and keeps them.
    out = neg._engine.neg_route(**args)
    assert [np.asarray(p).tolist() for p in out.paths] == [np.asarray(p).tolist() for p in args["negotiated"]]
    with pytest.raises(error, match=message):
        neg._engine.neg_route(**change(args))


def test_turn_cost_changes_the_route():
    # The cost per turn is what keeps the nested L bundle from a staircase: without it
    # the negotiation ends elsewhere; the single search's own default is no turn cost.
    sc = neg._Scene(np.asarray(LB_PORTS), np.asarray(LB_TANGENTS), 5.0, [])
    default = neg.route_negotiated(sc)[1]
    assert default == neg.route_negotiated(sc, turn_pen=5.0)[1] != neg.route_negotiated(sc, turn_pen=0.0)[1]
    H, V, adj, nodes, graphs = neg.build_shared_lattice(sc)
    view = neg._shared_view(graphs[0], H, V, adj, nodes)
    alone = neg._route_pen(view, "center", {})
    assert alone == neg._route_pen(view, "center", {}, turn_pen=0.0) != neg._route_pen(view, "center", {}, turn_pen=5.0)
