import math
import subprocess
import sys
import types

import jax
import jax.numpy as jnp
import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import quillmoth
from quillmoth import bends
from quillmoth.bends import (
    EULER_RUNWAY_90,
    INIT_EULER_CLEARANCE_90,
    BendModel,
    attach_smooth_paths,
    bend_length_per_radian,
    bend_runway,
    drawn_segments,
    smooth_path_from_backbone,
    unit_bend_geometry,
)

ARC = BendModel("arc", 0.0, False)
DEFAULT = BendModel("euler", 0.5, False)


def reference_end(alpha, p, n=400_001):
    """End point of a symmetric partial Euler bend of unit minimum radius, by quadrature.

    Built straight from the curvature profile (linear ramp, constant, linear ramp),
    independently of the series and the closed forms under test.
    """
    lc = p * alpha  # length of each clothoid piece
    total = (1 + p) * alpha
    s = np.linspace(0.0, total, n)
    theta = np.where(
        s < lc,
        s**2 / (2 * lc),
        np.where(s <= total - lc, p * alpha / 2 + (s - lc), alpha - (total - s) ** 2 / (2 * lc)),
    )
    return np.trapezoid(np.cos(theta), s), np.trapezoid(np.sin(theta), s)


def polyline_length(pts):
    return float(np.sum(np.hypot(*np.diff(pts, axis=0).T)))


# ---------------------------------------------------------------- constants


def test_runway_constants():
    assert INIT_EULER_CLEARANCE_90 == 1.4162503480911255
    assert type(EULER_RUNWAY_90) is float
    assert round(EULER_RUNWAY_90, 8) == 1.41625007
    assert EULER_RUNWAY_90 != INIT_EULER_CLEARANCE_90
    # The literal is a single-precision value two steps above the computed runway.
    f = np.float32(EULER_RUNWAY_90)
    up = np.float32(np.inf)
    assert np.float32(INIT_EULER_CLEARANCE_90) == np.nextafter(np.nextafter(f, up), up)
    assert float(np.float32(INIT_EULER_CLEARANCE_90)) == INIT_EULER_CLEARANCE_90


def test_module_loads_without_config_or_jax():
    code = (
        "import sys, quillmoth.bends; "
        "print('quillmoth.config' in sys.modules, 'jax' in sys.modules)"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["False", "False"]


# ---------------------------------------------------------------- formulas


@pytest.mark.parametrize(
    "deg, p",
    [(90, 0.5), (90, 1.0), (90, 0.25), (45, 0.75), (170, 0.8), (120, 1e-3), (10, 1.0)],
)
def test_formulas_match_quadrature(deg, p):
    alpha = math.radians(deg)
    x, y = reference_end(alpha, p)
    chord_ref = math.hypot(x, y)
    chord, s_total = unit_bend_geometry(alpha, p)
    sp = math.sqrt(p * alpha)
    assert chord * sp == pytest.approx(chord_ref, rel=1e-9)
    assert s_total * sp == pytest.approx((1 + p) * alpha, rel=1e-12)
    assert bend_runway(alpha, p, False) == pytest.approx(chord_ref / (2 * math.cos(alpha / 2)), rel=1e-9)
    assert bend_runway(alpha, p, True) == pytest.approx(math.tan(alpha / 2), rel=1e-12)
    assert bend_length_per_radian(alpha, p, False) == pytest.approx(1 + p, rel=1e-15)
    floorplan = (1 + p) * alpha * 2 * math.sin(alpha / 2) / chord_ref / alpha
    assert bend_length_per_radian(alpha, p, True) == pytest.approx(floorplan, rel=1e-9)


@pytest.mark.parametrize(
    "alpha, p, chord, s_total, runway, runway_fp, per_rad, per_rad_fp",
    [
        # p > 0 at zero angle: the clothoid has length 0, so the chord is 0/0.
        (0.0, 0.5, np.nan, 0.0, np.nan, 0.0, 1.5, np.nan),
        (0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0, np.nan),
        # circular: the Euler branch is evaluated at the floor but not returned
        (np.pi / 2, 0.0, 2 * math.sin(np.pi / 4), np.pi / 2, 1.0, 1.0, 1.0, 1.0),
        (np.pi / 2, -0.4, 2 * math.sin(np.pi / 4), np.pi / 2, 1.0, 1.0, 1.0, 1.0),
        # negative angle of an Euler bend: square root of a negative product
        (-np.pi / 2, 0.5, np.nan, np.nan, np.nan, -1.0, 1.5, np.nan),
    ],
)
def test_formula_edge_cases(alpha, p, chord, s_total, runway, runway_fp, per_rad, per_rad_fp):
    with np.errstate(all="ignore"):
        got = [
            *unit_bend_geometry(alpha, p),
            bend_runway(alpha, p, False),
            bend_runway(alpha, p, True),
            bend_length_per_radian(alpha, p, False),
            bend_length_per_radian(alpha, p, True),
        ]
    for value in got:
        assert isinstance(value, np.ndarray) and value.shape == () and value.dtype == np.float64
    np.testing.assert_allclose(
        [float(v) for v in got], [chord, s_total, runway, runway_fp, per_rad, per_rad_fp], rtol=1e-12
    )


def test_tiny_p_uses_floor_for_geometry_only():
    alpha = np.pi / 2
    chord, s_total = unit_bend_geometry(alpha, 1e-8)
    chord_floor, s_floor = unit_bend_geometry(alpha, bends._P_FLOOR)
    assert chord == chord_floor and s_total == s_floor
    assert bend_length_per_radian(alpha, 1e-8, False) == 1 + 1e-8


def test_formulas_broadcast_and_select_per_element():
    alpha = np.radians([30.0, 90.0, 150.0])
    out = bend_runway(alpha[:, None], np.array([0.0, 0.5]), np.array([True, False]))
    assert out.shape == (3, 2)
    np.testing.assert_allclose(out[:, 0], np.tan(alpha / 2), rtol=1e-12)
    np.testing.assert_allclose(out[:, 1], [bend_runway(a, 0.5, False) for a in alpha], rtol=0)
    assert bend_length_per_radian(alpha, 0.3, False).shape == (3,)


def test_fresnel_end():
    x, y = bends._fresnel_end(np.float64(0.0), np)
    assert (float(x), float(y)) == (0.0, 0.0)
    t = np.linspace(0.0, 1.3, 7)
    x, y = bends._fresnel_end(t, np)
    assert x.shape == y.shape == (7,)
    # sqrt(2) C(t) is the unit clothoid's x at arc length sqrt(2) t
    s = np.linspace(0.0, math.sqrt(2) * 1.3, 400_001)
    assert x[-1] == pytest.approx(np.trapezoid(np.cos(s**2 / 2), s), rel=1e-10)
    assert y[-1] == pytest.approx(np.trapezoid(np.sin(s**2 / 2), s), rel=1e-9)
    with pytest.raises(TypeError):
        bends._fresnel_end(0.5, np)


ANGLES = np.radians([0.0, 90.0, -90.0, 180.0, 30.0, 135.0])
PS = np.array([0.0, -0.2, 5e-7, 0.25, 0.5, 1.0])
FLAGS = np.array([False, True])


@pytest.mark.parametrize("x64", [False, True], ids=["float32", "float64"])
@pytest.mark.parametrize(
    "fn",
    [
        bend_runway,
        bend_length_per_radian,
        lambda a, p, fl, xp=np: unit_bend_geometry(a + 0 * fl, p, xp)[0],
        lambda a, p, fl, xp=np: unit_bend_geometry(a + 0 * fl, p, xp)[1],
    ],
    ids=["runway", "length_per_radian", "chord", "s_total"],
)
def test_formulas_agree_under_jax(fn, x64):
    args = (ANGLES[None, :, None], PS[None, None, :], FLAGS[:, None, None])
    with np.errstate(all="ignore"):
        want = fn(*args)
    with jax.enable_x64(x64):
        jargs = tuple(jnp.asarray(a) for a in args)
        eager = np.asarray(fn(*jargs, xp=jnp))
        traced = np.asarray(jax.jit(lambda a, p, fl: fn(a, p, fl, xp=jnp))(*jargs))
    assert eager.shape == traced.shape == want.shape
    if not x64:
        # Half of pi/2 rounds above pi/2 in single precision, which flips the sign
        # of cos at 180 degrees; compare the other angles at single precision.
        keep = np.abs(ANGLES) != np.pi
        want, eager, traced = want[:, keep], eager[:, keep], traced[:, keep]
    rtol = 1e-11 if x64 else 2e-5
    np.testing.assert_allclose(eager, want, rtol=rtol, atol=0)
    np.testing.assert_allclose(traced, want, rtol=rtol, atol=0)


@pytest.mark.parametrize("p", [0.0, 0.5, 1.0])
@pytest.mark.parametrize("floorplan", [False, True])
def test_runway_gradient_under_jax(p, floorplan):
    alpha, h = np.pi / 3, 1e-6
    with jax.enable_x64(True):
        grad = jax.grad(lambda a: bend_runway(a, p, floorplan, xp=jnp))(jnp.float64(alpha))
    numeric = (bend_runway(alpha + h, p, floorplan) - bend_runway(alpha - h, p, floorplan)) / (2 * h)
    assert float(grad) == pytest.approx(float(numeric), rel=1e-6)


# ---------------------------------------------------------------- bend model


@pytest.mark.parametrize(
    "args, expected",
    [
        ((), ("euler", 0.5, False)),
        (("circular",), ("arc", 0.0, False)),
        (("arc", 0.7, True), ("arc", 0.0, False)),
        (("arc", "x"), ("arc", 0.0, False)),  # the fraction of an arc is never looked at
        (("euler", 0), ("arc", 0.0, False)),
        (("euler", -0.3, True), ("arc", 0.0, False)),
        (("euler", 1), ("euler", 1.0, False)),
        (("euler", 0.5, 1), ("euler", 0.5, True)),
        (("euler", np.float32(0.25), "yes"), ("euler", 0.25, True)),
    ],
)
def test_resolve(args, expected):
    model = BendModel.resolve(*args)
    assert (model.kind, model.p, model.with_arc_floorplan) == expected
    assert type(model.p) is float and type(model.with_arc_floorplan) is bool


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: BendModel.resolve("line"), "bend_type must be one of ['arc', 'circular', 'euler'], got 'line'"),
        (lambda: BendModel.resolve("Euler"), "bend_type must be one of ['arc', 'circular', 'euler'], got 'Euler'"),
        (lambda: BendModel.resolve("euler", 1.5), "euler_p must be in (0, 1], got 1.5"),
        (lambda: BendModel.resolve("euler", 2), "euler_p must be in (0, 1], got 2"),
        (lambda: BendModel.resolve("euler", math.nan), "euler_p must be in (0, 1], got nan"),
        (lambda: BendModel.euler(2.0), "euler_p must be in (0, 1], got 2.0"),
    ],
)
def test_resolve_errors(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message
    assert info.value.__cause__ is None
    if message.startswith("bend_type"):
        assert info.value.__suppress_context__


def test_resolve_propagates_foreign_errors():
    with pytest.raises(TypeError):
        BendModel.resolve("euler", "x")
    with pytest.raises(TypeError):
        BendModel.resolve(["euler"])


def test_model_is_a_frozen_value():
    assert BendModel.arc() == ARC
    assert BendModel.euler() == BendModel.resolve() == DEFAULT
    assert hash(BendModel.resolve()) == hash(BendModel.resolve())
    assert BendModel.euler(0.0, True) == ARC
    with pytest.raises(AttributeError):
        DEFAULT.p = 0.3
    assert repr(DEFAULT) == "BendModel(kind='euler', p=0.5, with_arc_floorplan=False)"


@pytest.mark.parametrize(
    "model, params",
    [(DEFAULT, [0.5, 0.0]), (ARC, [0.0, 0.0]), (BendModel.euler(0.3, True), [0.3, 1.0])],
)
def test_params(model, params):
    got = model.params
    assert got.dtype == np.float32 and got.shape == (2,)
    np.testing.assert_array_equal(got, np.array(params, dtype=np.float32))
    assert got is not model.params


@pytest.mark.parametrize(
    "model, runway_90, length_90",
    [
        (ARC, 1.0, np.pi / 2),
        (DEFAULT, EULER_RUNWAY_90, 3 * np.pi / 4),
        (BendModel("euler", 0.5, True), 1.0, bend_length_per_radian(np.pi / 2, 0.5, True) * np.pi / 2),
        (BendModel("euler", 0.25, False), bend_runway(np.pi / 2, 0.25, False), 5 * np.pi / 8),
        (BendModel("euler", 1.0, False), bend_runway(np.pi / 2, 1.0, False), np.pi),
    ],
)
def test_ninety_degree_values(model, runway_90, length_90):
    assert type(model.runway_90) is float and type(model.length_90) is float
    assert model.runway_90 == pytest.approx(runway_90, rel=1e-14)
    assert model.length_90 == pytest.approx(length_90, rel=1e-14)
    if model == DEFAULT:
        assert model.init_clearance_90 == INIT_EULER_CLEARANCE_90
    else:
        assert model.init_clearance_90 == model.runway_90


def test_runway_grows_with_p():
    runways = [BendModel.euler(p).runway_90 for p in (0.25, 0.5, 0.75, 1.0)]
    assert ARC.runway_90 < runways[0] and runways == sorted(runways)


@pytest.mark.parametrize("model", [ARC, DEFAULT, BendModel("euler", 0.7, True)])
def test_runway_and_length_by_angle(model):
    angles = [0, 90, -90, -45.0, 180]
    with np.errstate(divide="raise", invalid="raise"):  # the members silence their own 0/0
        runway = model.runway(angles)
        length = model.length(angles)
    assert runway.dtype == length.dtype == np.float64 and runway.shape == (5,)
    assert list(runway[:4]) == [0.0, model.runway_90, 0.0, 0.0]
    assert list(length[:4]) == [0.0, model.length_90, 0.0, 0.0]
    assert np.isfinite(runway[4]) and runway[4] > 1e15  # cos 90 degrees is not exactly 0
    per_rad = 1.0 if model.kind == "arc" else (1 + model.p if not model.with_arc_floorplan else None)
    if per_rad is not None:
        assert length[4] == pytest.approx(per_rad * np.pi, rel=1e-14)
    for a in (0, -90):
        assert model.runway(a).shape == () and float(model.runway(a)) == 0.0
    tiny = float(model.runway(1e-20))
    assert 0.0 < tiny < 1e-11
    assert math.isnan(float(model.runway(math.nan)))


def test_tiny_angle_runway_of_default():
    assert float(DEFAULT.runway(1e-20)) == pytest.approx(7.5e-13, rel=1e-3)


# ---------------------------------------------------------------- curve


@pytest.mark.parametrize(
    "npoints, p, rows",
    [
        (32, 0.0, 32),
        (32, 0.2, 61),
        (32, 0.5, 61),
        (32, 0.75, 61),
        (32, 1.0, 65),
        (2, 0.5, 5),
        (1, 0.5, 5),
        (0, 0.5, 5),
        (0, 0.0, 2),
        (3, 1.0, 7),
        (33, 1 / 3, 63),  # 2p/(1+p)*n is 16.5, which rounds to even
        (32.9, 0.0, 32),
    ],
)
def test_curve_sample_counts(npoints, p, rows):
    model = BendModel("euler", p, False) if p > 0 else ARC
    pts = model.curve(5.0, 90.0, npoints)
    assert pts.shape == (rows, 2) and pts.dtype == np.float64
    assert np.array_equal(pts[0], [0.0, 0.0])


def test_curve_splits_samples_between_clothoid_and_arc():
    # 2p/(1+p)*n = 16.5 for p = 1/3, n = 33: the clothoid gets 16 samples (half to even).
    p, radius, alpha = 1 / 3, 2.0, np.pi / 2
    pts = BendModel("euler", p, False).curve(radius, 90.0, 33)
    sp = math.sqrt(p * alpha)
    x, y = bends._fresnel_end(np.linspace(0.0, sp / math.sqrt(2), 16), np)
    np.testing.assert_allclose(pts[:16], radius * sp * np.column_stack((x, y)), rtol=1e-13, atol=1e-15)
    # Past the clothoid end the samples run along the central arc of the given radius.
    step = np.hypot(*np.diff(pts[15:18], axis=0).T)
    assert step[0] == pytest.approx(step[1], rel=1e-12)
    assert step[0] == pytest.approx(2 * radius * math.sin((1 - p) * alpha / 2 / 16 / 2), rel=1e-12)


@pytest.mark.parametrize("model", [ARC, DEFAULT])
@pytest.mark.parametrize("angle", [0.0, 5e-10, -5e-10])
def test_curve_of_tiny_angle_is_zeros(model, angle):
    assert np.array_equal(model.curve(10.0, angle), np.zeros((32, 2)))
    assert model.curve(10.0, angle, 7).shape == (7, 2)


models = st.one_of(
    st.just(ARC),
    st.builds(BendModel, st.just("euler"), st.floats(0.01, 1.0), st.booleans()),
)


@settings(max_examples=60, deadline=None)
@given(
    model=models,
    angle=st.floats(0.5, 179.0),
    sign=st.sampled_from([1.0, -1.0]),
    radius=st.floats(0.5, 50.0),
)
def test_curve_geometry(model, angle, sign, radius):
    alpha = math.radians(angle)
    pts = model.curve(radius, sign * angle)
    # The end lies one runway past the corner, which lies one runway along +x.
    runway = radius * float(model.runway(angle))
    end = runway * np.array([1 + math.cos(alpha), sign * math.sin(alpha)])
    np.testing.assert_allclose(pts[-1], end, rtol=1e-9, atol=1e-9 * radius)
    # Symmetric about the perpendicular bisector of the chord.
    u = pts[-1] / np.linalg.norm(pts[-1])
    reflected = pts - 2 * np.outer(pts @ u - (pts[-1] @ u) / 2, u)
    np.testing.assert_allclose(reflected[::-1], pts, atol=1e-9 * radius)
    # Leaves along +x, arrives along the heading of the turn.
    first, last = pts[1] - pts[0], pts[-1] - pts[-2]
    assert abs(math.atan2(first[1], first[0])) < alpha / 2
    assert abs(math.atan2(last[1], last[0]) - sign * alpha) < alpha / 2
    # Inscribed polylines are shorter than the curve and converge to its length.
    length = radius * float(model.length(angle))
    assert polyline_length(pts) <= length * (1 + 1e-12)
    assert polyline_length(model.curve(radius, sign * angle, 4000)) == pytest.approx(length, rel=1e-5)


@pytest.mark.parametrize("model", [ARC, DEFAULT, BendModel("euler", 0.3, True)])
def test_negative_angle_mirrors_in_y(model):
    pos, neg = model.curve(3.0, 70.0), model.curve(3.0, -70.0)
    assert np.array_equal(neg[:, 0], pos[:, 0]) and np.array_equal(neg[:, 1], -pos[:, 1])


def test_curve_worked_ends_and_shapes():
    np.testing.assert_allclose(DEFAULT.curve(10, 90)[-1], [10 * EULER_RUNWAY_90] * 2, rtol=1e-12)
    np.testing.assert_allclose(BendModel("euler", 0.5, True).curve(10, 90)[-1], [10, 10], rtol=1e-12)
    arc = ARC.curve(10, 90)
    np.testing.assert_allclose(np.hypot(arc[:, 0], arc[:, 1] - 10), 10, rtol=1e-12)
    assert np.array_equal(BendModel("arc", 0.0, True).curve(10, 90), arc)
    # The central arc of an Euler bend has the given radius.
    mid = DEFAULT.curve(10, 90, 400)
    k = len(mid) // 2
    a, b, c = mid[k - 1], mid[k], mid[k + 1]
    (ux, uy), (vx, vy) = b - a, c - a
    circumradius = (
        np.linalg.norm(a - b) * np.linalg.norm(b - c) * np.linalg.norm(c - a) / (2 * abs(ux * vy - uy * vx))
    )
    assert circumradius == pytest.approx(10, rel=1e-6)
    # p = 1 has no central arc: the midpoint is sampled three times in a row.
    full = BendModel("euler", 1.0, False).curve(4, 90)
    np.testing.assert_allclose(full[31:34], np.repeat(full[32:33], 3, axis=0), atol=1e-12)
    assert np.array_equal(DEFAULT.curve(0.0, 90), np.zeros((61, 2)))
    np.testing.assert_allclose(DEFAULT.curve(-2.0, 90), -DEFAULT.curve(2.0, 90), rtol=1e-15)


# ---------------------------------------------------------------- drawing

NORMS = [10.0, 20.0, 30.0, 40.0]


@pytest.mark.parametrize(
    "valid, radii, factors, runs, drawn",
    [
        ([1, 1, 1], [2, 3, 4], [1, 1, 1], [8, 15, 23, 36], [0, 1, 2]),
        ([1, 0, 1], [2, 3, 4], [1, 1, 1], [8, 44, 36], [0, 2]),  # middle corner straightened
        ([0, 1, 0], [2, 3, 4], [1, 2, 1], [24, 64], [1]),
        ([0, 0, 0], [2, 3, 4], [1, 1, 1], [100], []),
        ([1, 1, 1], [2, 15, 4], [1, 2, 1], [8, 0, 0, 36], [0, 1, 2]),  # runways overlap
        ([1, 1, 1], [2, 3, 4], [1, np.nan, 1], [8, 0, 0, 36], [0, 1, 2]),  # NaN clamps to 0
    ],
)
def test_drawn_segments_with_valid_corners(valid, radii, factors, runs, drawn):
    spec = {
        "straight_lengths": [99.0],
        "bend_radii": radii,
        "bend_angles": [90.0, -90.0, 45.0],
        "valid_corners": np.array(valid, dtype=bool),
        "norms": NORMS,
        "factors": factors,
    }
    straights, r, a = drawn_segments(spec)
    assert straights.dtype == r.dtype == a.dtype == np.float64
    np.testing.assert_array_equal(straights, runs)
    np.testing.assert_array_equal(r, np.asarray(radii, dtype=float)[drawn])
    np.testing.assert_array_equal(a, np.array([90.0, -90.0, 45.0])[drawn])


def test_drawn_segments_without_valid_corners_are_views():
    spec = {
        "straight_lengths": np.array([[1.0, 2.0, 3.0]]),
        "bend_radii": np.array([5.0, 5.0]),
        "bend_angles": np.array([90.0, -90.0]),
        "valid_corners": None,
    }
    out = drawn_segments(spec)
    for got, key in zip(out, ("straight_lengths", "bend_radii", "bend_angles")):
        assert got.ndim == 1 and np.shares_memory(got, spec[key])
    with pytest.raises(KeyError):
        drawn_segments({"straight_lengths": [1.0], "bend_radii": []})


def route(straights, radii, angles, start=(0.0, 0.0), heading=0.0, **extra):
    return {
        "straight_lengths": np.asarray(straights, dtype=float),
        "bend_radii": np.asarray(radii, dtype=float),
        "bend_angles": np.asarray(angles, dtype=float),
        "start_pos": np.asarray(start, dtype=float),
        "start_angle": np.asarray([heading]),
        **extra,
    }


@pytest.mark.parametrize(
    "spec, rows, end",
    [
        # left turn on a circle of radius 5 centred at (11, 7)
        (route([10, 10], [5], [90], start=(1, 2)), 1 + 1 + 7 + 1, (16, 17)),
        (route([10, 10], [5], [-90], heading=90), 1 + 1 + 7 + 1, (15, 15)),
        # undrawn corners (zero, negative, NaN radius, tiny angle) go straight on
        (route([1, 1, 1, 1, 1], [0, -1, np.nan, 5], [90, 90, 90, 1e-10]), 6, (5, 0)),
        # runs of zero add no point; extra runs are not walked
        (route([0, 10, 0, 7, 99], [5, 5], [90, 90]), 1 + 7 + 1 + 7, (0, 20)),
        # fewer runs than corners + 1: the missing runs are skipped
        (route([3], [5, 5], [90, 90]), 1 + 1 + 7 + 7, (3, 10)),
    ],
)
def test_smooth_path_walks_runs_and_bends(spec, rows, end):
    path = smooth_path_from_backbone(spec, ARC, 8)
    assert path.shape == (rows, 2) and path.dtype == np.float64
    np.testing.assert_allclose(path[0], spec["start_pos"])
    np.testing.assert_allclose(path[-1], end, atol=1e-12)
    assert np.all(np.hypot(*np.diff(path, axis=0).T) > 0)  # no repeated points


def test_smooth_path_points_lie_on_the_bend():
    path = smooth_path_from_backbone(route([10, 10], [5], [90], start=(1, 2)), ARC, 8)
    np.testing.assert_allclose(path[:2], [[1, 2], [11, 2]])
    np.testing.assert_allclose(np.hypot(path[1:-1, 0] - 11, path[1:-1, 1] - 7), 5, rtol=1e-12)


@pytest.mark.parametrize("model", [ARC, DEFAULT, BendModel("euler", 1.0, True)])
def test_smooth_path_closes_on_the_corner_polyline(model):
    # Corners at (40, 0) and (40, 50), end at (80, 50): bends taken out of the
    # corner polyline by their runways end exactly at the route end.
    radius = 8.0
    factor = model.runway_90
    spec = route(
        [0.0], [radius, radius, radius], [90.0, 15.0, -90.0], start=(0, 0),
        valid_corners=np.array([True, False, True]),
        norms=np.array([40.0, 20.0, 30.0, 40.0]),
        factors=np.array([factor, 0.0, factor]),
    )
    path = smooth_path_from_backbone(spec, model, 16)
    np.testing.assert_allclose(path[-1], [80.0, 50.0], atol=1e-9)
    assert np.all(path[:, 0] <= 80 + 1e-9) and np.all(path[:, 1] >= -1e-9)


def test_attach_smooth_paths_single_and_batch():
    first = route([10, 10], [5], [90], start=(1, 2))
    second = route([4, 6, 3], [2, 2], [90, -90], start=(0, 5), heading=180)
    single = dict(first, pivots=np.zeros((3, 2)))
    out = attach_smooth_paths(single, ARC, 8)
    assert out is not single and "smooth_path" not in single
    assert all(out[k] is v for k, v in single.items())
    np.testing.assert_array_equal(out["smooth_path"], smooth_path_from_backbone(first, ARC, 8))

    # jax arrays in, ragged per route data padded to the common length; entries
    # that are not batched stay in the result untouched
    batch = {
        "pivots": jnp.zeros((2, 3, 2)),
        "straight_lengths": jnp.asarray(np.array([[10.0, 10.0, 0.0], [4.0, 6.0, 3.0]])),
        "bend_radii": jnp.asarray(np.array([[5.0, 0.0], [2.0, 2.0]])),
        "bend_angles": jnp.asarray(np.array([[90.0, 0.0], [90.0, -90.0]])),
        "start_pos": np.array([[1.0, 2.0], [0.0, 5.0]]),
        "start_angle": np.array([0.0, 180.0]),
        "note": "kept",
        "weights": np.ones(5),
        "smooth_path": "old",
    }
    out = attach_smooth_paths(batch, DEFAULT, 8)
    assert list(out) == list(batch) and out["note"] == "kept" and out["weights"] is batch["weights"]
    assert batch["smooth_path"] == "old"
    paths = [smooth_path_from_backbone(s, DEFAULT, 8) for s in (first, second)]
    m = max(map(len, paths))
    assert out["smooth_path"].shape == (2, m, 2) and out["smooth_path"].dtype == np.float64
    for got, want in zip(out["smooth_path"], paths):
        np.testing.assert_allclose(got[: len(want)], want, atol=1e-12)
        np.testing.assert_array_equal(got[len(want):], np.repeat(want[-1:], m - len(want), axis=0))
    assert len(paths[0]) < m  # the padding was exercised

    def first_rows(n):
        return {k: v[:n] if np.ndim(v) and len(v) == 2 else v for k, v in batch.items()}

    assert attach_smooth_paths(first_rows(1), DEFAULT, 8)["smooth_path"].shape == (1, len(paths[0]), 2)
    with pytest.raises(ValueError):  # no routes: no longest path to pad to
        attach_smooth_paths(first_rows(0), DEFAULT, 8)


def test_default_point_count_is_read_from_config_at_call_time(monkeypatch):
    spec = route([1, 1], [5], [90])
    monkeypatch.delattr(quillmoth, "config", raising=False)
    monkeypatch.setitem(sys.modules, "quillmoth.config", types.SimpleNamespace(NPOINTS_PER_BEND=5))
    assert len(smooth_path_from_backbone(spec, ARC)) == 1 + 1 + 4 + 1
    # A given count never touches the settings module, even when it is missing.
    monkeypatch.setitem(sys.modules, "quillmoth.config", None)
    assert len(smooth_path_from_backbone(spec, ARC, 3)) == 1 + 1 + 2 + 1
    assert len(attach_smooth_paths(dict(spec, pivots=np.zeros((2, 2))), ARC, 3)["smooth_path"]) == 5
    with pytest.raises(ImportError):
        smooth_path_from_backbone(spec, ARC)


def test_default_point_count_of_the_package():
    spec = route([1, 1], [5], [90])
    assert len(smooth_path_from_backbone(spec, ARC)) == 1 + 1 + (32 - 1) + 1


# ---------------------------------------------------------------- paths drawn on their pivots


def _slanted_s(deg):
    """An S from (0.37, 20000.3) whose runs turn off their axes by `deg` degrees, as the free
    mode's pivots may."""
    t = math.radians(deg)
    x0, y0 = 0.37, 20000.3
    return np.array([[x0, y0], [x0 + 60, y0 + 60 * math.tan(t)], [x0 + 60 - 40 * math.tan(t), y0 + 40],
                     [x0 + 130, y0 + 40 + 70 * math.tan(-t)]])


def _backbone(pivots, radius=None):
    from quillmoth import kilnward

    spec = kilnward.generate_backbones(jnp.asarray(np.asarray(pivots)[None], jnp.float32))
    if radius is not None:
        spec = dict(spec, bend_radii=jnp.full_like(spec["bend_radii"], radius))
    return spec


def _ends_on_pivots(path, pivots):
    piv = np.asarray(pivots, dtype=np.float64)
    piv = piv[np.concatenate(([True], np.any(np.diff(piv, axis=0) != 0, axis=1)))]
    np.testing.assert_array_equal(path[0], piv[0])
    np.testing.assert_array_equal(path[-1], piv[-1])
    for end, step, run in ((path[0], path[1] - path[0], piv[1] - piv[0]), (path[-1], path[-1] - path[-2], piv[-1] - piv[-2])):
        # leaving and arriving along the end segments of the pivots
        cross = step[0] * run[1] - step[1] * run[0]
        assert abs(cross) <= 1e-9 * np.hypot(*step) * np.hypot(*run) and step @ run > 0


@pytest.mark.parametrize("model", [ARC, DEFAULT, BendModel("euler", 0.8, True)])
@pytest.mark.parametrize(
    "pivots, radius, drawn_at",
    [
        # slanted runs: a heading walked from the start misses the end
        (_slanted_s(1.0), 5.0, None),
        (_slanted_s(-0.7), 8.0, None),
        # a (40, 20) S: radius 12 and 50 do not fit, 20 / (2 runways) does
        (np.array([[0, 0], [20, 0], [20, 20], [40, 20]]), 12.0, "fit"),
        (np.array([[0, 0], [20, 0], [20, 20], [40, 20]]) + [0.37, 20000.3], 50.0, "fit"),
        # repeated end rows, as the constrained mode hands them back
        (np.array([[0, 0], [30, 0], [30, 25], [60, 25], [60, 25], [60, 25]]), 5.0, None),
    ],
)
def test_drawn_path_ends_on_its_pivots(model, pivots, radius, drawn_at, recwarn):
    spec = _backbone(pivots, radius)
    piv = np.asarray(spec["pivots"], dtype=np.float64)[0]
    path = attach_smooth_paths(spec, model, 16)["smooth_path"][0]
    _ends_on_pivots(path, piv)
    shrunk = [w for w in recwarn if "drawn at" in str(w.message)]
    if drawn_at is None:
        assert not shrunk
    else:
        factor = model.runway_90
        fits = 20.0 / (2 * factor)
        assert len(shrunk) == 1 and shrunk[0].filename == __file__
        text = str(shrunk[0].message)
        assert "route 0 corner at pivot 1" in text and "route 0 corner at pivot 2" in text and f"{fits:.6g}" in text
        # the drawn bends meet halfway along the middle run and leave no run at the ports
        for corner in piv[1:3]:
            assert np.min(np.hypot(*(path - corner).T)) < radius


def test_drawn_path_fits_a_radius_without_warning_when_it_fits(recwarn):
    piv = np.array([[0, 0], [40, 0], [40, 40], [80, 40]], dtype=float)
    path = smooth_path_from_backbone(kilnward_unbatched(piv, 5.0), DEFAULT, 16)
    _ends_on_pivots(path, piv)
    # the bend starts one runway before its corner, on the run
    np.testing.assert_allclose(path[1], [40 - 5.0 * DEFAULT.runway_90, 0.0], atol=1e-4)
    assert not [w for w in recwarn if "drawn at" in str(w.message)]


def kilnward_unbatched(pivots, radius):
    from quillmoth import kilnward

    return kilnward.unbatch_backbones(_backbone(pivots, radius))[0]


@pytest.mark.parametrize("row", [0, 2, 3])
def test_drawn_path_of_a_non_finite_pivot_is_an_error(row):
    piv = np.array([[0, 0], [40, 0], [40, 40], [80, 40]], dtype=float)
    spec = kilnward_unbatched(piv, 5.0)
    bad = np.asarray(spec["pivots"]).copy()
    bad[row, 1] = np.nan
    with pytest.raises(ValueError, match=f"pivot {row} is"):
        smooth_path_from_backbone(dict(spec, pivots=bad), DEFAULT, 8)
    batch = _backbone(piv, 5.0)
    with pytest.raises(ValueError, match=f"pivot {row} is"):
        attach_smooth_paths(dict(batch, pivots=jnp.asarray(bad[None])), DEFAULT, 8)
