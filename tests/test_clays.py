"""The exported refinement programs and the cost terms they are built from."""

import jax
import jax.numpy as jnp
import numpy as np
import pytest
from jax import export

from quillmoth import bends
from quillmoth._optstate import init_adam_state, register_state_types, state_types
from quillmoth.scheduler import COST_NAMES, Scheduler, build_algo_params
from quillmoth_factory import costs
from quillmoth_factory.export import export_programs

BEND = jnp.array([0.5, 0.0], jnp.float32)
EAST_WEST = [[1.0, 0.0], [-1.0, 0.0]]
EAST_SOUTH = [[1.0, 0.0], [0.0, -1.0]]  # end port opens downwards: the route arrives from below


@jax.jit
def _evaluate(P, args):
    terms, aux = costs.cost_terms(P, *args)
    grad = jax.grad(lambda q: jnp.sum(costs.cost_terms(q, *args)[0]))(P)
    return terms, aux, grad


def _padded(routes, k=9):
    """Routes padded to k rows by repeating their end port, as the constrained mode does."""
    return [list(r) + [r[-1]] * (k - len(r)) for r in routes]


# Every case is evaluated at one shape, so the cost program compiles once: the batch is
# filled up with parked routes (straight, evenly spaced, far from everything, in no group,
# each anchored at its own end), the obstacles with zero boxes, the groups with empty rows and the anchors
# with each route's end port.
# `test_parked_routes_cost_nothing` holds the filler to costing nothing in every term.
PAD_ROUTES, PAD_OBSTACLES, PAD_GROUPS, PAD_ANCHORS = 4, 2, 2, 2


def _parked(n):
    return [[[12.5 * j, 1000.0 + 100.0 * i] for j in range(9)] for i in range(n)]


def _terms(routes, tangents=None, *, obstacles=None, anchors=None, groups=None, offsets=None,
           ordering=None, normal=(0.0, 1.0), algo=None, width=0.0, margin=1.0, obs_margin=1.0):
    b = len(routes)
    fill = PAD_ROUTES - b
    assert fill >= 0, f"a case of {b} routes; raise PAD_ROUTES"
    P = jnp.asarray(_padded(routes) + _parked(fill), jnp.float32)
    pt = np.concatenate([np.broadcast_to(tangents or EAST_WEST, (b, 2, 2)),
                         np.broadcast_to(EAST_WEST, (fill, 2, 2))])
    order = np.zeros((PAD_ROUTES, PAD_ROUTES))
    if ordering is not None:
        order[:b, :b] = ordering
    boxes = np.zeros((PAD_OBSTACLES, 2, 2))
    if obstacles is not None:
        boxes[: len(obstacles)] = obstacles
    mask = np.zeros((PAD_GROUPS, PAD_ROUTES))
    given = np.ones((1, b)) if groups is None else np.asarray(groups, float)
    mask[: len(given), :b] = given
    offs = np.zeros(PAD_ROUTES)
    if offsets is not None:
        offs[:b] = offsets
    anchor = np.repeat(np.asarray(P[:, -1:]), PAD_ANCHORS, axis=1)
    if anchors is not None:
        given = np.asarray(anchors, float)
        anchor[:b, : given.shape[1]] = given
    f32 = lambda a: jnp.asarray(a, jnp.float32)  # noqa: E731
    args = (f32(pt), f32(order), f32(normal), f32(boxes), f32(mask), f32(offs), f32(anchor),
            algo or build_algo_params(min_radius=5.0), BEND,
            jnp.float32(width), jnp.float32(margin), jnp.float32(obs_margin))
    terms, aux, grad = _evaluate(P, args)
    aux = {"route_lengths": aux["route_lengths"][:b], "length_mismatch": aux["length_mismatch"]}
    return dict(zip(COST_NAMES, np.asarray(terms, np.float64))), aux, np.asarray(grad)[:b]


def test_parked_routes_cost_nothing():
    values, aux, grad = _terms([])
    assert all(v == 0.0 for v in values.values()), values
    assert np.all(np.isfinite(grad)) and grad.shape == (0, 9, 2)


L_ROUTE = [[[0, 0], [20, 0], [40, 0], [40, 20], [40, 40]]]
STRAIGHT = [[[0, 0], [25, 0], [50, 0], [75, 0], [100, 0]]]
TWO_APART = lambda gap: [[[0, 0], [30, 0], [60, 0], [100, 0]], [[0, gap], [30, gap], [60, gap], [100, gap]]]

# (term, zero case, non-zero case): each a (routes, tangents, keyword arguments) triple.
CASES = [
    ("non_manhattan", (L_ROUTE, EAST_SOUTH, {}),
     ([[[0, 0], [20, 0], [30, 10], [40, 20], [40, 40]]], EAST_SOUTH, {})),
    # A 90-degree Euler bend at radius 5 needs about 7.1 µm of run on each side.
    ("bending", ([[[0, 0], [10, 0], [10, 20], [20, 20], [28, 20]]], None, {}),
     ([[[0, 0], [10, 0], [10, 5], [20, 5], [28, 5]]], None, {})),
    # A collinear pivot close to a bend does not split the run it lies on.
    ("bending", ([[[0, 0], [10, 0], [12, 0], [12, 20], [30, 20]]], None, {}),
     ([[[0, 0], [5, 0], [5, 20], [30, 20], [31, 20]]], None, {})),
    ("uniformity", (STRAIGHT, None, {}),
     ([[[0, 0], [5, 0], [50, 0], [75, 0], [100, 0]]], None, {})),
    ("lengthening", (STRAIGHT, None, {}), ([[[0, 0], [30, 0], [30, 30], [70, 30], [70, 0], [100, 0]]], None, {})),
    # Legs of 12 µm hold radius 5 but not the target radius 10.
    ("radius_mismatch", ([[[0, 0], [12, 0], [12, 12], [12, 24]]], EAST_SOUTH,
                         {"algo": build_algo_params(min_radius=5.0, target_radius=8.0)}),
     ([[[0, 0], [12, 0], [12, 12], [12, 24]]], EAST_SOUTH,
      {"algo": build_algo_params(min_radius=5.0, target_radius=10.0)})),
    ("min_radius_violation", ([[[0, 0], [12, 0], [12, 12], [12, 24]]], EAST_SOUTH,
                              {"algo": build_algo_params(min_radius=5.0, target_radius=10.0)}),
     ([[[0, 0], [5, 0], [5, 12], [5, 24]]], EAST_SOUTH, {})),
    ("anchor_proximity", (STRAIGHT, None, {"anchors": [[[50, 4], [10, 0]]],
                                           "algo": build_algo_params(anchor_tolerance=5.0)}),
     (STRAIGHT, None, {"anchors": [[[50, 10]]], "algo": build_algo_params(anchor_tolerance=5.0)})),
    ("route_collision", (TWO_APART(50.0), None, {}), (TWO_APART(0.5), None, {})),
    ("route_collision", (TWO_APART(3.0), None, {"width": 1.0, "margin": 1.0}),
     # crossing routes collide however far apart their endpoints are
     ([[[0, 0], [50, 0], [50, 40], [100, 40]], [[0, 40], [40, 40], [40, 0], [100, 0]]], None, {})),
    ("route_ordering", (TWO_APART(10.0), None, {"ordering": [[0, -1], [1, 0]]}),
     ([[[0, 0], [30, 0], [30, 20], [100, 20]], [[0, 10], [40, 10], [40, 0], [100, 0]]], None,
      {"ordering": [[0, -1], [1, 0]]})),
    ("obstacle_collision", (STRAIGHT, None, {"obstacles": [[[40, 2], [60, 10]]]}),
     (STRAIGHT, None, {"obstacles": [[[40, -5], [60, 5]], [[0, 0], [0, 0]]]})),
    ("obstacle_collision", ([[[-10, 0], [0, 0], [10, 0]]], None, {}),  # the zero box is no obstacle
     (STRAIGHT, None, {"obstacles": [[[40, 0.5], [60, 10]]]})),  # within the margin
    # Ports on the edge of their device boxes: leaving them costs nothing, entering them does.
    ("obstacle_collision", ([[[0, 0], [20, 0], [80, 0], [100, 0]]], None,
                            {"obstacles": [[[-30, -10], [0, 10]], [[100, -10], [130, 10]]]}),
     ([[[0, 0], [20, 0], [80, 0], [100, 0]]], [[-1.0, 0.0], [1.0, 0.0]],
      {"obstacles": [[[0, -10], [30, 10]], [[100, -10], [130, 10]]]})),
    ("length_matching", (TWO_APART(10.0), None, {}),
     ([[[0, 0], [100, 0]], [[0, 10], [30, 10], [30, 30], [70, 30], [70, 10], [100, 10]]], None, {})),
    ("length_matching", (TWO_APART(10.0), None, {"groups": [[1, 0], [0, 1]]}),
     (TWO_APART(10.0), None, {"offsets": [0.0, 5.0]})),
    ("port_straightening", (L_ROUTE, EAST_SOUTH, {}),
     ([[[0, 0], [-10, 0], [-10, 20], [40, 20], [40, 40]]], EAST_SOUTH, {})),
]


@pytest.mark.parametrize("term, zero, nonzero", CASES, ids=[c[0] for c in CASES])
def test_term_is_zero_exactly_when_its_condition_holds(term, zero, nonzero):
    for case, expect_zero in ((zero, True), (nonzero, False)):
        routes, tangents, kw = case
        values, _, jac = _terms(routes, tangents, **kw)
        assert np.all(np.isfinite(jac))
        if expect_zero:
            assert values[term] == 0.0, (term, values[term])
        else:
            assert values[term] > 1e-3, (term, values[term])


DEGENERATE = [
    # coincident pivots at a corner and on a run, a zero-length port segment
    [[0, 0], [0, 0], [20, 0], [20, 0], [20, 0], [20, 15], [20, 30], [40, 30], [40, 30]],
    # every pivot on the start port
    [[0, 10], [0, 10], [0, 10], [0, 10], [0, 10], [0, 10], [0, 10], [0, 10], [50, 10]],
    # a spike that turns back on itself, and a route of zero length
    [[0, 20], [30, 20], [10, 20], [10, 20], [40, 20], [40, 20], [40, 20], [40, 20], [40, 20]],
    [[5, 5]] * 9,
]


def test_gradients_finite_on_degenerate_routes():
    every = {"obstacles": [[[10, -5], [15, 35]]], "anchors": [[[20, 0]]] * 4,
             "ordering": [[0, 1, -1, 0], [-1, 0, 1, 1], [1, -1, 0, 0], [0, -1, 0, 0]],
             "groups": [[1, 1, 0, 0], [0, 0, 1, 1]], "offsets": [0.0, 1.0, 2.0, 0.0]}
    values, aux, jac = _terms(DEGENERATE, EAST_SOUTH, **every)
    assert all(np.isfinite(v) for v in values.values())
    assert np.all(np.isfinite(jac))
    assert np.all(np.isfinite(np.asarray(aux["route_lengths"])))


def test_corner_over_coincident_pivots_counts_once():
    # The same L drawn with and without a doubled corner pivot costs the same.
    plain = [[[0, 0], [10, 0], [20, 0], [20, 10], [20, 30]]]
    doubled = [[[0, 0], [10, 0], [20, 0], [20, 0], [20, 10], [20, 30]]]
    a, aux_a, _ = _terms(plain, EAST_SOUTH)
    b, aux_b, _ = _terms(doubled, EAST_SOUTH)
    for name in ("bending", "min_radius_violation", "lengthening"):
        assert a[name] == pytest.approx(b[name], abs=1e-5)
    np.testing.assert_allclose(aux_a["route_lengths"], aux_b["route_lengths"], rtol=1e-6)
    # Drawn length of an L of 20 + 30 µm: the bend replaces two runways by its arc.
    model = bends.BendModel.resolve()
    expected = 50.0 + 5.0 * (model.length_90 - 2 * model.runway_90)
    assert float(aux_a["route_lengths"][0]) == pytest.approx(expected, rel=1e-5)


# ----------------------------------------------------------------------------- the clays


@pytest.fixture(scope="module")
def clays(tmp_path_factory):
    out = tmp_path_factory.mktemp("clays")
    written = export_programs(out)
    register_state_types()
    # Compiled once per shape: the tests that share a shape share the program.
    return {name: _Clay(export.deserialize(path.read_bytes())) for name, path in written.items()}


class _Clay:
    def __init__(self, exported):
        self._call = jax.jit(exported.call)

    def call(self, *args):
        # Host copies: a step's outputs are placed on the device, and a placed argument would
        # make the next call compile the same program again.
        return self._call(*jax.tree.map(np.asarray, args))


def _free_params(pc, pt, internal):
    sh = jnp.abs(pt[:, 0, 0]) > jnp.abs(pt[:, 0, 1])
    eh = jnp.abs(pt[:, 1, 0]) > jnp.abs(pt[:, 1, 1])
    ds = jnp.where(sh, internal[:, 0, 0] - pc[:, 0, 0], internal[:, 0, 1] - pc[:, 0, 1])
    de = jnp.where(eh, pc[:, 1, 0] - internal[:, -1, 0], pc[:, 1, 1] - internal[:, -1, 1])
    return ds, internal[:, 1:-1], de


def _common(pc, weights, n_obstacles=1, n_groups=1, n_anchors=1):
    b = pc.shape[0]
    return dict(
        ordering=jnp.zeros((b, b)), normal=jnp.array([0.0, 1.0]),
        obstacles=jnp.zeros((n_obstacles, 2, 2)), mask=jnp.ones((n_groups, b)),
        offsets=jnp.zeros(b), weights=weights, lr=jnp.float32(0.5),
        algo=build_algo_params(min_radius=5.0), anchors=jnp.broadcast_to(pc[:, 1:], (b, n_anchors, 2)),
    )


def _call_free(clay, params, state, pc, pt, c):
    return clay.call(params, state, jnp.float32(0.0), pc, pt, c["ordering"], c["normal"],
                     c["obstacles"], c["mask"], c["offsets"], c["weights"], c["lr"], c["algo"], BEND,
                     c["anchors"])


def _l_batch(b, n):
    """b L-shaped routes with n internal pivots each, nested so that they do not collide."""
    pc, internal = [], []
    for i in range(b):
        y0, x1 = 10.0 * i, 100.0 - 10.0 * i
        pc.append([[0.0, y0], [x1, 100.0]])
        xs = np.linspace(15.0, x1, n - 1)
        internal.append([[x, y0] for x in xs] + [[x1, 60.0]])
    pc = jnp.asarray(pc, jnp.float32)
    pt = jnp.asarray(np.broadcast_to(EAST_SOUTH, (b, 2, 2)) * [[1, 1], [1, -1]], jnp.float32)
    return pc, pt, jnp.asarray(internal, jnp.float32)


@pytest.mark.parametrize("b, n, m, g, a", [(2, 4, 1, 1, 1), (3, 6, 2, 3, 2)])
def test_free_step_runs_for_any_size(clays, b, n, m, g, a):
    pc, pt, internal = _l_batch(b, n)
    weights = Scheduler(**{name: 1.0 for name in COST_NAMES}).resolve(0)["cost_weights"]
    params = _free_params(pc, pt, internal)
    state = init_adam_state(params)
    new_params, new_state, loss, metrics = _call_free(
        clays["step_fn"], params, state, pc, pt, _common(pc, weights, m, g, a))
    assert jax.tree.structure(new_params) == jax.tree.structure(params)
    assert jax.tree.structure(new_state) == jax.tree.structure(state)
    assert isinstance(new_state[0], state_types()[0]) and int(new_state[0].count) == 1
    assert np.isfinite(float(loss))
    assert metrics["pivots"].shape == (b, n + 2, 2)
    np.testing.assert_allclose(metrics["pivots"][:, 0], pc[:, 0])
    np.testing.assert_allclose(metrics["pivots"][:, -1], pc[:, 1])
    np.testing.assert_allclose(metrics["pivots"][:, 1:-1], internal, atol=1e-5)
    total = sum(float(metrics[name]) * float(weights[i]) for i, name in enumerate(COST_NAMES))
    assert float(loss) == pytest.approx(total, rel=1e-5)
    assert metrics["route_lengths"].shape == (b,) and metrics["length_mismatch"].shape == ()


def test_one_step_reduces_length_mismatch_loss(clays):
    # The second route is 20 µm shorter; only the matching cost is on.
    pc = jnp.asarray([[[0, 0], [100, 60]], [[0, 10], [90, 60]]], jnp.float32)
    pt = jnp.asarray([[[1, 0], [0, -1]]] * 2, jnp.float32)
    internal = jnp.asarray([[[20, 0], [60, 0], [100, 0], [100, 30]],
                            [[20, 10], [50, 10], [90, 10], [90, 30]]], jnp.float32)
    weights = Scheduler(length_matching=1.0).resolve(0)["cost_weights"]
    c = _common(pc, weights)
    params = _free_params(pc, pt, internal)
    state = init_adam_state(params)
    params1, state1, loss0, m0 = _call_free(clays["step_fn"], params, state, pc, pt, c)
    _, _, loss1, m1 = _call_free(clays["step_fn"], params1, state1, pc, pt, c)
    # A 20 µm shortfall, charged linearly beyond the rounded corner at 0.1 µm.
    assert float(m0["length_matching"]) == pytest.approx(20.0 - 0.05, rel=1e-4)
    assert float(loss1) < float(loss0)
    assert float(m1["length_mismatch"]) < float(m0["length_mismatch"])


def _rail_topo(routes, k_max):
    b = len(routes)
    corners = np.zeros((b, k_max, 2), np.float32)
    horiz = np.zeros((b, k_max - 1), bool)
    free = np.zeros((b, k_max - 1), bool)
    last = np.zeros(b, np.int32)
    for i, r in enumerate(routes):
        r = np.asarray(r, np.float32)
        corners[i, : len(r)], corners[i, len(r):] = r, r[-1]
        horiz[i, : len(r) - 1] = np.abs(np.diff(r, axis=0)[:, 0]) > np.abs(np.diff(r, axis=0)[:, 1])
        free[i, 1 : len(r) - 2] = True
        last[i] = len(r) - 1
    rail0 = np.where(horiz, corners[:, :-1, 1], corners[:, :-1, 0])
    return [jnp.asarray(x) for x in (corners, horiz, rail0, free, last)]


@pytest.mark.parametrize("k_max", [5, 7])
def test_manhattan_step_runs_and_lengthens_the_short_route(clays, k_max):
    # Route 1 has a U whose depth (rail of segment 2) can grow to match route 0.
    routes = [[[0, 0], [20, 0], [20, 40], [60, 40], [60, 0], [100, 0]],
              [[0, 60], [30, 60], [30, 80], [70, 80], [70, 60], [100, 60]]]
    routes = routes if k_max >= 6 else [r[:2] + [[r[1][0], r[-1][1] + 5], [r[-1][0], r[-1][1] + 5]] + r[-1:] for r in routes]
    corners, horiz, rail0, free, last = _rail_topo(routes, k_max)
    pc = jnp.stack([corners[:, 0], corners[jnp.arange(2), last]], axis=1)
    pt = jnp.asarray([EAST_WEST] * 2, jnp.float32)
    weights = Scheduler(length_matching=1.0).resolve(0)["cost_weights"]
    c = _common(pc, weights)
    state = init_adam_state(rail0)
    out = clays["step_fn_manhattan"].call(
        rail0, state, jnp.float32(0.0), pc, pt, c["ordering"], c["normal"], c["obstacles"],
        c["mask"], c["offsets"], weights, c["lr"], c["algo"], BEND, jnp.float32(0.0),
        jnp.float32(1.0), jnp.float32(1.0), corners, horiz, rail0, free, last, c["anchors"])
    new_rails, new_state, loss, metrics = out
    assert new_rails.shape == rail0.shape and float(metrics["non_manhattan"]) == 0.0
    np.testing.assert_allclose(metrics["pivots"], corners)
    moved = np.asarray(new_rails - rail0)
    assert np.all(moved[~np.asarray(free)] == 0.0)
    if k_max == 7:
        # Deepening the U of the shorter route lengthens it: its rail moves away from y = 60.
        assert moved[1, 2] > 0.0 and float(loss) > 0.0


@pytest.mark.parametrize("b, k, pad", [(1, 5, 0), (3, 8, 3)])
def test_backbones_draw_through_the_ports(clays, b, k, pad):
    pc, pt, internal = _l_batch(b, k - 2)
    # Trailing repeats of the end port, as the constrained mode pads its corners.
    pivots = jnp.concatenate([pc[:, :1], internal] + [pc[:, 1:]] * (1 + pad), axis=1)
    spec = clays["generate_backbones"].call(pivots, BEND)
    assert set(spec) >= {"pivots", "straight_lengths", "bend_radii", "bend_angles", "start_pos",
                         "start_angle", "valid_corners", "norms", "factors"}
    assert all(np.asarray(v).shape[0] == b for v in spec.values())
    np.testing.assert_array_equal(np.asarray(spec["valid_corners"]).sum(axis=1), 1)
    angles = np.asarray(spec["bend_angles"])[np.asarray(spec["valid_corners"])]
    np.testing.assert_allclose(angles, 90.0, atol=1e-4)
    drawn = bends.attach_smooth_paths({k_: np.asarray(v) for k_, v in spec.items()},
                                      bends.BendModel.resolve(), 16)
    ends = drawn["smooth_path"][:, -1]
    np.testing.assert_allclose(ends, np.asarray(pc[:, 1]), atol=1e-3)


def test_snap_costs_near_right_angles_as_right_angles():
    # A corner 2 degrees short of a right angle: with a 3-degree snap its bend is costed as a
    # quarter turn, without it as the 88-degree bend it is.
    turn = np.deg2rad(88.0)
    route = [[[0, 0], [20, 0], [20 + 30 * np.cos(turn), 30 * np.sin(turn)]]]
    polyline = 20.0 + 30.0
    model = bends.BendModel.resolve()
    for snap, angle in ((3.0, 90.0), (0.0, 88.0)):
        algo = build_algo_params(min_radius=5.0, lifted_90_snap=snap)
        _, aux, _ = _terms(route, EAST_SOUTH, algo=algo)
        expected = polyline + 5.0 * (float(model.length(angle)) - 2 * float(model.runway(angle)))
        assert float(aux["route_lengths"][0]) == pytest.approx(expected, rel=1e-5)


def test_pivots_closer_than_the_threshold_are_one_point():
    # The corner is split over two pivots 1e-3 apart: with the default threshold (1e-4) that is
    # a 1 nm segment between two 45-degree bends whose runways cannot fit; with a threshold of
    # 1e-2 the two pivots are one corner and the runs hold it.
    split = [[[0, 0], [20, 0], [20 + 7e-4, 7e-4], [20 + 7e-4, 20]]]
    tight, _, _ = _terms(split, EAST_SOUTH, algo=build_algo_params(collinear_threshold=1e-4))
    loose, _, _ = _terms(split, EAST_SOUTH, algo=build_algo_params(collinear_threshold=1e-2))
    assert tight["bending"] > 1.0
    assert loose["bending"] == 0.0


_collision = jax.jit(costs._route_collision)
_collision_and_grad = jax.jit(jax.value_and_grad(costs._route_collision))


@pytest.mark.parametrize("n", [3, 4, 5])
def test_each_pair_of_routes_is_charged_once(n):
    # Only the first and the last route are close; every batch size charges that pair once.
    # The term alone, at the batch's own size: the pair visit is what depends on it.
    def batch(k):
        ys = [0.0] + [100.0 * (i + 1) for i in range(k - 2)] + [0.5]
        return jnp.asarray([[[0, y], [50, y], [100, y]] for y in ys], jnp.float32)

    pair = float(_collision(batch(2), jnp.float32(1.0)))
    many = float(_collision(batch(n), jnp.float32(1.0)))
    assert pair > 0.0
    assert many == pytest.approx(pair, rel=1e-6)


def test_matching_holds_the_start_target_in_the_constrained_mode():
    # Route 0 started with a 40 µm U (the group's longest, 140 µm) and has since flattened to
    # 100 µm; route 1 is 100 µm. Against the starting routes both fall 40 µm short, and the
    # longest starting route is not pulled shorter.
    flat = [[[0, 0], [30, 0], [30, 0], [70, 0], [70, 0], [100, 0]],
            [[0, 10], [30, 10], [30, 10], [70, 10], [70, 10], [100, 10]]]
    start = [[[0, 0], [30, 0], [30, 20], [70, 20], [70, 0], [100, 0]], flat[1]]
    P = jnp.asarray(_padded(flat), jnp.float32)
    S = jnp.asarray(_padded(start), jnp.float32)
    drawn = jax.jit(lambda R: costs.drawn_lengths(costs.route_geometry(R, BEND, build_algo_params()), 0.0))
    lengths, ref = drawn(P), drawn(S)
    mask, offsets = jnp.ones((1, 2)), jnp.zeros(2)
    gap, worst = costs.length_gaps(lengths, mask, offsets, ref)
    np.testing.assert_allclose(gap[0], [40.0, 40.0], atol=1e-4)
    assert float(worst) == pytest.approx(0.0, abs=1e-6)  # the routes match each other
    pull = jax.grad(lambda L: jnp.sum(costs._huber(costs.length_gaps(L, mask, offsets, ref)[0], 0.1)))
    np.testing.assert_allclose(pull(ref), [0.0, -1.0], atol=1e-6)  # the longest at its start
    # A route alone in its group is not held to its starting length.
    alone, _ = costs.length_gaps(lengths, jnp.asarray([[1.0, 0.0], [0.0, 1.0]]), offsets, ref)
    np.testing.assert_allclose(alone, 0.0)
    # Without the starting routes the target follows the current longest.
    gap_free, _ = costs.length_gaps(lengths, mask, offsets)
    np.testing.assert_allclose(gap_free[0], [0.0, 0.0], atol=1e-4)


# ----------------------------------------------------------------------------- route collision

CLEARANCE = 3.0


def _all_pairs_collision(P, clearance):
    """The collision cost summed over every segment of every route against every segment of
    every later route: gap = segment distance, negated for a proper crossing."""
    def d2(p, a, b):
        d = b - a
        l2 = jnp.sum(d * d, -1)
        t = jnp.where(l2 > 0, jnp.sum((p - a) * d, -1) / jnp.where(l2 > 0, l2, 1.0), 0.0)
        r = p - a - jnp.clip(t, 0.0, 1.0)[..., None] * d
        return jnp.sum(r * r, -1)

    def side(a, b, p):
        u, v = b - a, p - a
        return u[..., 0] * v[..., 1] - u[..., 1] * v[..., 0]

    a1, b1 = P[:, None, :-1, None], P[:, None, 1:, None]
    a2, b2 = P[None, :, None, :-1], P[None, :, None, 1:]
    sq = jnp.minimum(jnp.minimum(d2(a1, a2, b2), d2(b1, a2, b2)),
                     jnp.minimum(d2(a2, a1, b1), d2(b2, a1, b1)))
    crossing = ((side(a1, b1, a2) * side(a1, b1, b2) < 0) & (side(a2, b2, a1) * side(a2, b2, b1) < 0))
    dist = jnp.where(sq > 0, jnp.sqrt(jnp.where(sq > 0, sq, 1.0)), 0.0)
    over = jax.nn.relu(clearance - jnp.where(crossing, -dist, dist))
    cost = jnp.where(over < 0.1, 5.0 * over * over, over - 0.05)
    later = np.arange(P.shape[0])[:, None] < np.arange(P.shape[0])[None, :]
    return jnp.sum(jnp.where(later[:, :, None, None], cost, 0.0))


_reference_and_grad = jax.jit(jax.value_and_grad(_all_pairs_collision), static_argnums=1)


def _jittered(n, seed):
    """n random 8-segment routes inside a 20 µm square: nearly every pair of segments meets."""
    rng = np.random.default_rng(seed)
    return rng.uniform(0.0, 20.0, (n, 9, 2)).tolist()


COLLISION_SCENES = {
    # 50 µm apart: nothing to charge.
    "far": TWO_APART(50.0) + [[[0, 100], [100, 100], [100, 150], [100, 200]]],
    # Parallel runs 1.5 µm apart, and a third route crossing both.
    "near": TWO_APART(1.5) + [[[50, -20], [50, 0], [50, 20], [50, 40]]],
    # Route 1 runs exactly the clearance above route 0 and route 2 ends exactly the clearance
    # past route 0's end (both free); route 3 runs 0.1 µm inside it; routes 4 and 5 are
    # diagonals whose boxes overlap though they are 7 µm apart.
    "boundary": [[[0, 0], [20, 0], [40, 0], [60, 0]], [[0, 3], [30, 3], [60, 3]],
                 [[63, -20], [63, 0], [63, 20]], [[0, -2.9], [30, -2.9], [60, -2.9]],
                 [[0, -40], [20, -60], [40, -80]], [[10, -40], [30, -60], [50, -80]]],
    # More pairs that meet than one pass of the pair visit holds; odd and even route counts.
    "dense7": _jittered(7, 0),
    "dense6": _jittered(6, 1),
}


# Off the float32 grid too, but for the scene that sits exactly at the clearance.
@pytest.mark.parametrize("name, shift", [(name, 0.0) for name in COLLISION_SCENES]
                         + [(name, 20000.3) for name in COLLISION_SCENES if name != "boundary"])
def test_route_collision_skips_only_pairs_that_cannot_meet(name, shift):
    P = jnp.asarray(np.asarray(_padded(COLLISION_SCENES[name]), np.float64) + shift, jnp.float32)
    value, grad = _collision_and_grad(P, jnp.float32(CLEARANCE))
    want, want_grad = _reference_and_grad(P, CLEARANCE)
    assert (float(want) > 0.0) == (name != "far")
    assert float(value) == pytest.approx(float(want), rel=1e-5, abs=1e-6)
    np.testing.assert_allclose(np.asarray(grad), np.asarray(want_grad),
                               atol=1e-5 * max(1.0, float(np.abs(want_grad).max())))
    if name == "boundary":
        # At the clearance the cost and its pull are exactly zero.
        np.testing.assert_array_equal(np.asarray(grad)[[1, 2, 4, 5]], 0.0)
        assert np.abs(np.asarray(grad)[3]).max() > 0.0
