import dataclasses
import math

import numpy as np
import pytest

from quillmoth.scheduler import COST_NAMES, Scheduler, build_algo_params, schedule_is_active


def test_cost_names_order():
    assert COST_NAMES == (
        "non_manhattan", "bending", "uniformity", "lengthening", "radius_mismatch",
        "min_radius_violation", "anchor_proximity", "route_collision", "route_ordering",
        "obstacle_collision", "length_matching", "port_straightening",
    )


def test_constant_weights_in_cost_order():
    s = Scheduler(bending=2.0, port_straightening=3.0, max_steps=10)
    w = s.resolve(0)["cost_weights"]
    assert w.dtype == np.float32 and w.shape == (12,)
    expected = np.zeros(12, np.float32)
    expected[COST_NAMES.index("bending")] = 2.0
    expected[COST_NAMES.index("port_straightening")] = 3.0
    np.testing.assert_array_equal(np.asarray(w), expected)
    np.testing.assert_array_equal(np.asarray(s.resolve(9)["cost_weights"]), expected)


@pytest.mark.parametrize("smoothness", [0.0, 10.0, 40.0])
def test_ramp_holds_then_blends_monotonically(smoothness):
    ramp = {"initial": 1.0, "final": 11.0, "start": 0.2, "end": 0.6}
    s = Scheduler(length_matching=ramp, max_steps=100, schedule_smoothness=smoothness)
    i = COST_NAMES.index("length_matching")
    w = np.array([float(s.resolve(k)["cost_weights"][i]) for k in range(100)])
    np.testing.assert_allclose(w[:21], 1.0)
    np.testing.assert_allclose(w[60:], 11.0)
    assert np.all(np.diff(w) >= -1e-6)
    assert w[40] == pytest.approx(6.0, abs=1e-4)  # the S-curve is symmetric about the middle
    if smoothness == 0.0:
        assert w[30] == pytest.approx(3.5, abs=1e-4)
    else:
        assert w[30] < 3.5  # steeper curve: slower start


def test_zero_width_ramp_switches():
    s = Scheduler(bending={"initial": 0.0, "final": 4.0, "start": 0.5, "end": 0.5}, max_steps=10)
    i = COST_NAMES.index("bending")
    assert [float(s.resolve(k)["cost_weights"][i]) for k in (4, 5, 9)] == [0.0, 4.0, 4.0]


def test_resolve_structure_is_fixed():
    s = Scheduler(uniformity={"initial": 0.0, "final": 1.0})
    a, b = s.resolve(0), s.resolve(500)
    assert list(a) == list(b) == ["cost_weights"]
    assert a["cost_weights"].shape == b["cost_weights"].shape


def test_replace_keeps_and_revalidates():
    s = Scheduler(non_manhattan=5.0, bending={"initial": 0.0, "final": 2.0}, lr=0.1, max_steps=7)
    r = dataclasses.replace(s, non_manhattan=0.0, bending=0.0)
    assert r.lr == 0.1 and r.max_steps == 7 and r.lr_decay == "matched"
    assert float(r.resolve(6)["cost_weights"][1]) == 0.0
    with pytest.raises(ValueError, match="bending"):
        dataclasses.replace(s, bending=math.nan)


@pytest.mark.parametrize(
    "schedule, words",
    [
        ({"initial": 0.0, "final": 1.0, "stop": 0.5}, ["unknown keys", "stop"]),
        ({"final": 1.0}, ["missing", "initial"]),
        ({"initial": 0.0, "final": math.inf}, ["final", "finite"]),
        ({"initial": 0.0, "final": 1.0, "start": 0.7, "end": 0.2}, ["start", "end"]),
        (math.nan, ["finite"]),
        (-1.0, ["non-negative"]),
        ("1.0", ["number"]),
    ],
)
def test_bad_schedules_are_named(schedule, words):
    with pytest.raises(ValueError) as err:
        Scheduler(route_collision=schedule)
    assert "route_collision" in str(err.value)
    for w in words:
        assert w in str(err.value)


@pytest.mark.parametrize(
    "kwargs, word",
    [({"lr_decay": "linear"}, "lr_decay"), ({"lr": 0.0}, "lr"), ({"max_steps": 0}, "max_steps"),
     ({"schedule_smoothness": -1.0}, "schedule_smoothness"), ({"lr_final": math.nan}, "lr_final")],
)
def test_bad_settings(kwargs, word):
    with pytest.raises(ValueError, match=word):
        Scheduler(**kwargs)


@pytest.mark.parametrize(
    "schedule, active",
    [(0.0, False), (0, False), (0.5, True), ({"initial": 0.0, "final": 0.0, "start": 0.3}, False),
     ({"initial": 0.0, "final": 2.0}, True), ({"initial": 1.0, "final": 0.0}, True)],
)
def test_schedule_is_active(schedule, active):
    assert schedule_is_active(schedule) is active


def test_algo_params():
    p = build_algo_params(min_radius=5.0, collinear_threshold=1e-4, lifted_90_snap=0.0,
                          anchor_tolerance=0.5, target_radius=None)
    assert set(p) == {"min_radius", "target_radius", "collinear_threshold", "lifted_90_snap",
                      "anchor_tolerance"}
    assert all(v.dtype == np.float32 and v.shape == () for v in p.values())
    assert float(p["target_radius"]) == 5.0
    assert float(build_algo_params(min_radius=5.0, target_radius=0.0)["target_radius"]) == 5.0
    assert float(build_algo_params(min_radius=5.0, target_radius=8.0)["target_radius"]) == 8.0
    with pytest.raises(ValueError, match="min_radius"):
        build_algo_params(min_radius=-1.0)
    with pytest.raises(ValueError, match="anchor_tolerance"):
        build_algo_params(anchor_tolerance=math.inf)
