"""What a layout engineer gets out of ``fit`` on a length-matching bundle."""

import json

import jax.numpy as jnp
import numpy as np
import pytest

from conftest import SCENES
from quillmoth import _engine, kilnward

SCENE = SCENES / "lm4.json"

# The weights the exporter's documentation recommends for length matching in the free mode.
RECOMMENDED = dict(
    length_matching_schedule=1.0,
    non_manhattan_schedule={"initial": 1.0, "final": 4.0, "start": 0.3, "end": 0.5},
    bending_schedule=2.0,
    lengthening_schedule=0.05,
    route_collision_schedule=1.0,
    port_straightening_schedule=1.0,
    lr_decay="cosine",
)
# The same, for the constrained mode (routes Manhattan by construction).
RECOMMENDED_CONSTRAINED = dict(
    length_matching_schedule=1.0,
    route_collision_schedule=1.0,
    min_radius_violation_schedule=1.0,
    lengthening_schedule=0.05,
    lr_decay="cosine",
)
ROUTE_SPACING = 3.0
# The collision cost rounds its corner over the first 0.1 µm of intrusion.
SPACING_SLACK = 0.1
AXIS_TOL = 0.5  # µm off the axis over a whole segment


def _min_gap(a, b):
    """Closest approach of two polylines that do not cross: a pivot of one against the other."""
    seg_a = np.ascontiguousarray(np.concatenate([a[:-1], a[1:]], axis=1))
    seg_b = np.ascontiguousarray(np.concatenate([b[:-1], b[1:]], axis=1))
    return min(min(_engine.detour_point_segments_dist(float(p[0]), float(p[1]), seg_b) for p in a),
               min(_engine.detour_point_segments_dist(float(p[0]), float(p[1]), seg_a) for p in b))


@pytest.mark.skipif(not (kilnward.CLAYS_DIR / "step_fn.hlo").exists(), reason="clays not exported")
def test_lm4_matches_lengths_with_manhattan_clear_routes():
    scene = json.loads(SCENE.read_text())
    ports = jnp.asarray(scene["port_centers"], jnp.float32)
    group = scene["length_matching_groups"][0]
    res = kilnward.fit(ports, jnp.asarray(scene["port_tangents"], jnp.float32), internal_pivots=8,
                       initialization="manhattan", max_steps=1000,
                       length_matching_groups=scene["length_matching_groups"], pbar=False,
                       **RECOMMENDED)
    before = np.asarray(res["costs_history"][0]["route_lengths"], np.float64)
    P = np.asarray(res["pivots"], np.float64)
    np.testing.assert_allclose(P[:, 0], np.asarray(ports[:, 0]), atol=1e-4)
    np.testing.assert_allclose(P[:, -1], np.asarray(ports[:, 1]), atol=1e-4)
    seg = np.diff(P, axis=1)
    off_axis = np.minimum(np.abs(seg[..., 0]), np.abs(seg[..., 1]))
    assert off_axis.max() < AXIS_TOL, off_axis.max(axis=1)
    # Lengths match the group's longest route as it was: matching lengthens the short routes.
    # The drawn lengths of the step whose pivots fit returned.
    best = next(m for m in res["costs_history"] if m["pivots"] is res["pivots"])
    drawn = np.asarray(best["route_lengths"], np.float64)
    target = before[group].max()
    assert np.all(np.abs(drawn[group] - target) < 0.01 * target), (drawn, target)
    # Clearance everywhere, ports included: no crossing, and no pivot of one route closer than
    # the route spacing (less the penalty's rounding) to a segment of another.
    for i in range(len(P)):
        for j in range(i + 1, len(P)):
            assert _engine.bundle_count_crossings(P[i], P[j]) == 0, (i, j)
            assert _min_gap(P[i], P[j]) >= ROUTE_SPACING - SPACING_SLACK, (i, j)


@pytest.mark.skipif(not (kilnward.CLAYS_DIR / "step_fn_manhattan.hlo").exists(),
                    reason="clays not exported")
def test_lm4_constrained_grows_short_routes_to_the_longest():
    # The longest route starts with a jog past its end port's axis: sliding it flat sheds
    # length that no rail can win back, so it must hold its length while the others grow.
    scene = json.loads(SCENE.read_text())
    ports = jnp.asarray(scene["port_centers"], jnp.float32)
    group = scene["length_matching_groups"][0]
    max_steps = 1000
    res = kilnward.fit(ports, jnp.asarray(scene["port_tangents"], jnp.float32), internal_pivots=8,
                       initialization="manhattan", orthobind=True, max_steps=max_steps,
                       length_matching_groups=scene["length_matching_groups"], pbar=False,
                       **RECOMMENDED_CONSTRAINED)
    assert res["orthobind"]
    assert res["converged"] and res["steps"] < max_steps, (res["steps"], res["stopped_on"])
    before = np.asarray(res["costs_history"][0]["route_lengths"], np.float64)
    best = next(m for m in res["costs_history"] if m["pivots"] is res["pivots"])
    drawn = np.asarray(best["route_lengths"], np.float64)
    target = before[group].max()
    assert np.all(np.abs(drawn[group] - target) < 0.01 * target), (drawn, target)
    # Every bend fits its runs: 1e-4 is a radius short by under 0.005 µm (the cost is
    # quadratic over its first 0.1 µm).
    assert float(best["min_radius_violation"]) < 1e-4
    P = np.asarray(res["pivots"], np.float64)
    seg = np.diff(P, axis=1)
    assert np.all(np.minimum(np.abs(seg[..., 0]), np.abs(seg[..., 1])) == 0.0)
    for i in range(len(P)):
        for j in range(i + 1, len(P)):
            assert _engine.bundle_count_crossings(P[i], P[j]) == 0, (i, j)
