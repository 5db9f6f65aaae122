import inspect
import subprocess
import sys
from types import SimpleNamespace as Port

import jax.numpy as jnp
import numpy as np
import pytest

from quillmoth import pairsort as ps
from quillmoth.pairsort import pairsort, sort_ports_gdsfactory

# --------------------------------------------------------------------------- pairsort

STARTS = [(0, 0), (0, 10), (0, 20)]
ENDS = [(50, 100), (50, 110), (50, 120)]


def bundle(starts, ends, start_tan, end_tan):
    centers = np.array([[s, e] for s, e in zip(starts, ends)], dtype=float)
    tangents = np.array([[start_tan, end_tan]] * len(starts), dtype=float)
    return centers, tangents


@pytest.mark.parametrize(
    "start_tan, end_tan, start_perm, end_perm",
    [
        ((1, 0), (1, 0), [0, 1, 2], [2, 1, 0]),  # bundle turns back: end side reversed
        ((1, 0), (-1, 0), [0, 1, 2], [0, 1, 2]),  # rows face each other
        ((1, 0), (0, 1), [0, 1, 2], [0, 1, 2]),  # one turn
        ((-1, 0), (1, 0), [2, 1, 0], [2, 1, 0]),  # normal points to -y
        ((-1, 0), (-1, 0), [2, 1, 0], [0, 1, 2]),
        ((3, 0), (0.5, 0), [0, 1, 2], [2, 1, 0]),  # tangents need not be unit length
    ],
)
def test_pairsort_orders_by_normal(start_tan, end_tan, start_perm, end_perm):
    c, t = bundle(STARTS, ENDS, start_tan, end_tan)
    sp, ep = pairsort(c, t)
    assert sp.tolist() == start_perm
    assert ep.tolist() == end_perm


def test_pairsort_scrambled_input_pairs_by_position():
    # Routes given out of order: pairing must still join the k-th lowest start
    # to the k-th lowest end for facing rows.
    starts = [(0, 20), (0, 0), (0, 10)]
    ends = [(80, 5), (80, 25), (80, -5)]
    c, t = bundle(starts, ends, (1, 0), (-1, 0))
    sp, ep = pairsort(c, t)
    assert sp.tolist() == [1, 2, 0]
    assert ep.tolist() == [2, 0, 1]
    c, t = bundle(starts, ends, (1, 0), (1, 0))
    assert pairsort(c, t)[1].tolist() == [1, 0, 2]


def _l_routes_cross(c, sp, ep):
    """Whether the one-turn routes of the pairing cross: start (0, y_a) east to x_a,
    then along y to the end row; a's run meets b's leg strictly inside both."""
    ys, xs, row = c[sp, 0, 1], c[ep, 1, 0], c[0, 1, 1]
    for a in range(len(sp)):
        for b in range(len(sp)):
            lo, hi = sorted((ys[b], row))
            if a != b and c[0, 0, 0] < xs[b] < xs[a] and lo < ys[a] < hi:
                return True
    return False


@pytest.mark.parametrize("n", [4, 24, 40])
@pytest.mark.parametrize("row", [500.0, -500.0])
@pytest.mark.parametrize("shift", [0.0, 0.37, 20000.3])
def test_pairsort_nests_a_bundle_turning_onto_a_row(n, row, shift):
    # The end row is level across the bundle, so every end ties on the normal; above
    # 16 ports the sort leaves ties in no useful order.
    rng = np.random.default_rng(n)
    order = rng.permutation(n)
    c = np.array([[[0.0, 6.0 * i], [100.0 + 6.0 * j, row]] for i, j in zip(range(n), order)]) + shift
    t = np.array([[[1.0, 0.0], [0.0, -1.0 if row > 0 else 1.0]]] * n)
    sp, ep = pairsort(c, t)
    assert sorted(sp.tolist()) == sorted(ep.tolist()) == list(range(n))
    assert not _l_routes_cross(c, sp, ep)


@pytest.mark.parametrize("row, end_tangent", [(400.0, -1.0), (400.0, 1.0), (-400.0, 1.0), (-400.0, -1.0)])
def test_pairsort_pairing_of_a_row_routes_clean(row, end_tangent):
    # A row facing the starts and one facing away (reached round its corner): the
    # pairing must let every member route without meeting another.
    import warnings

    from conftest import check_routes
    from quillmoth.initialization import build_skeletons

    n, shift = 20, 0.37
    order = np.random.default_rng(3).permutation(n)
    c = np.array([[[0.0, 5.0 * i], [600.0 + 5.0 * j, row]] for i, j in zip(range(n), order)]) + shift
    t = np.array([[[1.0, 0.0], [0.0, end_tangent]]] * n)
    sp, ep = pairsort(c, t)
    pc = np.stack([c[sp, 0], c[ep, 1]], axis=1)
    pt = np.stack([t[sp, 0], t[ep, 1]], axis=1)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a faulty result warns
        skels = build_skeletons(pc, pt, 7.08, route_spacing=3.0, iterative_bundle_routing=True)
    check_routes(skels, pc, pt, delta=7.08, spacing=3.0, tol=1e-6)


@pytest.mark.parametrize("dot, end_perm", [(0.51, [2, 1, 0]), (0.49, [0, 1, 2])])
def test_pairsort_same_direction_threshold(dot, end_perm):
    # The end row counts as facing alike only within 60 degrees of the start row.
    c, t = bundle(STARTS, ENDS, (1, 0), (dot, np.sqrt(1 - dot**2)))
    assert pairsort(c, t)[1].tolist() == end_perm


def test_pairsort_mean_weighs_longer_tangents():
    # Start tangents (0, 1) and (3, 0): the weighted mean gives the normal
    # (-1, 3) and the order [1, 0]; averaging unit tangents would give [0, 1].
    c = np.array([[[0, 0], [9, 9]], [[-2, -1], [9, 9]]], dtype=float)
    t = np.array([[[0, 1], [-1, 0]], [[3, 0], [-1, 0]]], dtype=float)
    assert pairsort(c, t)[0].tolist() == [1, 0]


def test_pairsort_zero_mean_tangent_is_finite():
    c = np.array([[[0, 0], [50, 0]], [[0, 10], [50, 10]]], dtype=float)
    t = np.array([[[1, 0], [-1, 0]], [[-1, 0], [1, 0]]], dtype=float)
    sp, ep = pairsort(c, t)
    assert sorted(sp.tolist()) == [0, 1] and sorted(ep.tolist()) == [0, 1]


@pytest.mark.parametrize("n", [0, 1])
def test_pairsort_trivial_batches(n):
    # Other dimensions are never looked at, whatever the tangents hold.
    c = np.zeros((n, 2, 2))
    t = np.full((n, 2, 2), np.nan)
    sp, ep = pairsort(c, t)
    assert isinstance(sp, np.ndarray) and sp.dtype.kind == "i" and sp.tolist() == list(range(n))
    assert isinstance(ep, np.ndarray) and ep.dtype.kind == "i" and ep.tolist() == list(range(n))
    assert sp is not ep
    assert pairsort(np.zeros((n, 7)), "ignored")[0].tolist() == list(range(n))


def test_pairsort_jax_and_integer_input():
    c, t = bundle(STARTS, ENDS, (1, 0), (1, 0))
    jc, jt = jnp.asarray(c, dtype=jnp.float32), jnp.asarray(t, dtype=jnp.float32)
    before = np.asarray(jc).copy()
    sp, ep = pairsort(port_centers=jc, port_tangents=jt)
    assert type(sp) is np.ndarray and type(ep) is np.ndarray
    assert sp.tolist() == [0, 1, 2] and ep.tolist() == [2, 1, 0]
    np.testing.assert_array_equal(np.asarray(jc), before)
    sp, ep = pairsort(c.astype(int).tolist(), t.astype(int))
    assert sp.tolist() == [0, 1, 2] and ep.tolist() == [2, 1, 0]


def test_pairsort_leaves_arguments_unchanged():
    c, t = bundle(STARTS, ENDS, (3, 0), (2, 0))
    c0, t0 = c.copy(), t.copy()
    pairsort(c, t)
    np.testing.assert_array_equal(c, c0)
    np.testing.assert_array_equal(t, t0)


@pytest.mark.parametrize(
    "call",
    [
        lambda: pairsort(np.zeros((3, 2, 2))),
        lambda: pairsort(np.zeros((3, 2, 2)), np.zeros((3, 2, 2)), 1),
        lambda: pairsort(port_centers=np.zeros((3, 2, 2)), tangents=np.zeros((3, 2, 2))),
    ],
)
def test_pairsort_argument_errors(call):
    with pytest.raises(TypeError):
        call()


def test_pairsort_bad_shape_fails():
    with pytest.raises(IndexError):
        pairsort(np.zeros((3, 2)), np.zeros((3, 2)))


# --------------------------------------------------------------- sort_ports_gdsfactory


def P(x, y, o, name=None):
    return Port(center=(x, y), orientation=o, name=name)


def xy(ports):
    return [tuple(p.center) for p in ports]


def test_facing_rows_pair_in_order():
    start = [P(0, 10, 0), P(0, 0, 0)]
    end = [P(100, 0, 180), P(100, 10, 180)]
    s, e = sort_ports_gdsfactory(start, end)
    assert xy(s) == [(0, 0), (0, 10)]
    assert xy(e) == [(100, 0), (100, 10)]


def test_same_facing_end_row_is_reversed():
    start = [P(0, 0, 0), P(0, 10, 0)]
    end = [P(0, 100, 0), P(0, 110, 0)]
    s, e = sort_ports_gdsfactory(start, end)
    assert xy(s) == [(0, 0), (0, 10)]
    assert xy(e) == [(0, 110), (0, 100)]


def test_mixed_start_sides():
    a, b, c = P(10, 0, 0, "A"), P(0, 10, 90, "B"), P(0, -10, 270, "C")
    end = [P(100, 10, 180), P(100, 0, 180), P(100, 5, 180)]
    s, e = sort_ports_gdsfactory([a, b, c], end)
    assert [p.name for p in s] == ["C", "A", "B"]
    assert xy(e) == [(100, 0), (100, 5), (100, 10)]
    assert all(x is y for x, y in zip(s, [c, a, b]))


@pytest.mark.parametrize(
    "end_o, start_xy, start_side",
    [
        # end side 0: start side 0 when the start box lies at smaller x
        (0, (-50, 0), 0),
        (0, (50, 0), 2),
        (0, (0, 0), 2),  # zero offset: opposite side
        (90, (0, -50), 1),
        (90, (0, 50), 3),
        (180, (50, 0), 2),
        (180, (-50, 0), 0),
        (270, (0, 50), 3),
        (270, (0, -50), 1),
        (270, (0, 0), 1),
    ],
)
def test_start_side_from_offset(end_o, start_xy, start_side):
    # Start ports on all four sides around start_xy, one each; the target side
    # shows in which bank leads (the one just before it, counter-clockwise).
    x0, y0 = start_xy
    start = [P(x0 + 1, y0, 0), P(x0, y0 + 1, 90), P(x0 - 1, y0, 180), P(x0, y0 - 1, 270)]
    end = [P(0, 0, end_o) for _ in range(4)]
    s, _ = sort_ports_gdsfactory(start, end)
    expected_sides = [(start_side - 1) % 4, start_side, (start_side + 1) % 4, (start_side + 2) % 4]
    assert [ps._port_angle(p) for p in s] == expected_sides


def test_only_first_end_port_sets_end_side():
    # Most end ports face -x, but the first faces +y: the tour is banks 0, 1,
    # 2, 3 reversed (a target side of 2 would put the +x port first instead).
    end = [P(100, 0, 90), P(120, 20, 0), P(100, 5, 180), P(100, 10, 180)]
    start = [P(0, i, 0) for i in range(4)]
    _, e = sort_ports_gdsfactory(start, end)
    assert xy(e) == [(100, 5), (100, 10), (100, 0), (120, 20)]


@pytest.mark.parametrize(
    "orientation, side",
    [(0, 0), (89.9, 1), (45, 0), (135, 2), (225, 2), (315, 0), (-90, 3), (360, 0), (450, 1),
     (-45, 0), ("180", 2), (np.float32(270.0), 3)],
)
def test_port_angle_rounds_half_to_even(orientation, side):
    assert ps._port_angle(Port(orientation=orientation)) == side


@pytest.mark.parametrize(
    "side, centers, expected",
    [
        (0, [(0, 5), (1, -5), (2, 0)], [(1, -5), (2, 0), (0, 5)]),
        (90, [(5, 0), (-5, 1), (0, 2)], [(5, 0), (0, 2), (-5, 1)]),
        (180, [(0, 5), (1, -5), (2, 0)], [(0, 5), (2, 0), (1, -5)]),
        (270, [(5, 0), (-5, 1), (0, 2)], [(-5, 1), (0, 2), (5, 0)]),
    ],
)
def test_bank_sort_keys(side, centers, expected):
    assert xy(ps._sort_port_bank([P(x, y, side) for x, y in centers])) == expected


def test_equal_keys_keep_input_order():
    start = [P(0, 0, 0, "s0"), P(-5, 0, 0, "s1"), P(3, 0, 0, "s2")]
    end = [P(100, 0, 180, "e0"), P(105, 0, 180, "e1"), P(110, 0, 180, "e2")]
    s, e = sort_ports_gdsfactory(start, end)
    assert [p.name for p in s] == ["s0", "s1", "s2"]
    assert [p.name for p in e] == ["e2", "e1", "e0"]


def test_sort_like_kfactory_tour_and_reverse():
    ports = [P(0, 0, 180, "w"), P(0, 0, 90, "n"), P(0, 0, 270, "s"), P(0, 0, 0, "e")]
    names = lambda ps_: [p.name for p in ps_]  # noqa: E731
    assert names(ps._sort_ports_like_kfactory(ports, 0, clockwise=True)) == ["s", "e", "n", "w"]
    assert names(ps._sort_ports_like_kfactory(ports, 2, clockwise=True)) == ["n", "w", "s", "e"]
    assert names(ps._sort_ports_like_kfactory(ports, 0, clockwise=0)) == ["w", "n", "e", "s"]
    with pytest.raises(TypeError):
        ps._sort_ports_like_kfactory(ports, 0, True)


def test_port_bbox_centre():
    assert ps._port_bbox([P(0, 4, 0), P(10, -2, 0), P(3, 1, 0)]) == (5.0, 1.0)


def test_inputs_unchanged_and_results_new():
    start = [P(0, 10, 0), P(0, 0, 0)]
    end = [P(100, 0, 180), P(100, 10, 180)]
    s0, e0 = list(start), list(end)
    s, e = sort_ports_gdsfactory(start, end)
    assert start == s0 and end == e0
    assert s is not start and e is not end
    assert set(map(id, s)) == set(map(id, start))


@pytest.mark.parametrize("n", [0, 1])
def test_short_lists_are_copied_unread(n):
    start, end = [object()] * n, [object()] * n
    s, e = sort_ports_gdsfactory(start, end)
    assert s == start and e == end and s is not start and e is not end


@pytest.mark.parametrize("n_start, n_end", [(2, 3), (0, 1), (1, 0)])
def test_unequal_lengths(n_start, n_end):
    with pytest.raises(ValueError, match=r"^start_ports and end_ports must have equal length$"):
        sort_ports_gdsfactory([object()] * n_start, [object()] * n_end)


GOOD = [P(0, 0, 0), P(0, 10, 0), P(0, 20, 0)]
GOOD_END = [P(100, 0, 180), P(100, 10, 180), P(100, 20, 180)]


@pytest.mark.parametrize(
    "bad, exc, what",
    [
        (Port(center=(0, 5), orientation=None), TypeError, "orientation None"),
        (Port(center=(0, 5), orientation=float("nan")), ValueError, "orientation nan"),
        (Port(center=(0, 5), orientation=float("inf")), OverflowError, "orientation inf"),
        (Port(center=(0, 5), orientation=-np.inf), OverflowError, "orientation"),
        (Port(center=None, orientation=0), TypeError, "center None"),
        (Port(center=(1,), orientation=0), IndexError, "center (1,)"),
        (Port(center=("a", 2), orientation=0), ValueError, "center"),
        (Port(center=(0, None), orientation=0), TypeError, "center"),
        (Port(center=(0, 5)), AttributeError, "orientation"),
        (Port(orientation=0), AttributeError, "center"),
    ],
)
@pytest.mark.parametrize("side", ["start", "end"])
def test_bad_port_names_list_and_position(bad, exc, what, side):
    start, end = list(GOOD), list(GOOD_END)
    (start if side == "start" else end)[1] = bad
    with pytest.raises(exc) as info:
        sort_ports_gdsfactory(start, end)
    msg = str(info.value)
    assert f"{side}_ports[1]" in msg and what in msg


def test_signatures_and_annotations():
    expected = {
        pairsort: (["port_centers", "port_tangents"], ["Array", "Array"],
                   "tuple[np.ndarray, np.ndarray]"),
        sort_ports_gdsfactory: (["start_ports", "end_ports"], ["list[Any]", "list[Any]"],
                                "tuple[list[Any], list[Any]]"),
        ps._port_bbox: (["ports"], ["list[Any]"], "tuple[float, float]"),
        ps._port_angle: (["port"], ["Any"], "int"),
        ps._sort_ports_like_kfactory: (["ports", "target_side", "clockwise"],
                                       ["list[Any]", "int", "bool"], "list[Any]"),
        ps._sort_port_bank: (["ports"], ["list[Any]"], "list[Any]"),
    }
    for fn, (names, annos, ret) in expected.items():
        sig = inspect.signature(fn)
        params = list(sig.parameters.values())
        assert [p.name for p in params] == names
        assert [p.annotation for p in params] == annos
        assert sig.return_annotation == ret
        assert all(p.default is p.empty for p in params)
    kinds = [p.kind for p in inspect.signature(ps._sort_ports_like_kfactory).parameters.values()]
    assert kinds[-1] is inspect.Parameter.KEYWORD_ONLY
    import jax
    assert ps.Array is jax.Array


def test_imports_nothing_else_of_the_package():
    code = (
        "import sys, quillmoth.pairsort\n"
        "mods = sorted(m for m in sys.modules if m.startswith(('quillmoth', 'gdsfactory', "
        "'kfactory', 'klayout')))\n"
        "print(mods)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "['quillmoth', 'quillmoth.pairsort']"
