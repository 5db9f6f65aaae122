"""The three refinement programs and the abstract inputs they are exported for.

Step programs compute the weighted cost of the route polylines, its gradient and one Adam step.
Their metrics hold "pivots" (the polylines, start and end port included, at the parameters the
loss was measured on), one raw (unweighted) value per cost term, "cost_weights" (the weights
used), "route_lengths" (drawn lengths at the target radius) and "length_mismatch" (the worst
relative shortfall of a route against the longest of its length-matching group).
"""

from __future__ import annotations

import jax
import jax.numpy as jnp
import optax
from jax import export

from quillmoth._optstate import state_types
from quillmoth.orthobind import build_manhattan_pivots
from quillmoth.scheduler import COST_NAMES
from quillmoth_factory import costs

# The backbone program has no algorithm parameters: pivots closer than this (µm) are one point.
_BACKBONE_COINCIDENCE = 1e-4
# Corners turning less than this (rad) are drawn straight through.
_DRAWN_TURN = costs._MIN_TURN
_FAR = 1e30


def free_polyline(params, port_centers, port_tangents):
    """Polylines (B, N+2, 2) from the free-mode parameters (d_start, middle pivots, d_end).

    The first and last pivots sit on the axis of their port (the axis its tangent is closest
    to, ties counting as vertical), ``d_start`` and ``d_end`` away from it.
    """
    d_start, middle, d_end = params
    start, end = port_centers[:, 0], port_centers[:, 1]
    ts, te = port_tangents[:, 0], port_tangents[:, 1]
    start_h = (jnp.abs(ts[:, 0]) > jnp.abs(ts[:, 1]))[:, None]
    end_h = (jnp.abs(te[:, 0]) > jnp.abs(te[:, 1]))[:, None]
    zero = jnp.zeros_like(d_start)
    first = start + jnp.where(start_h, jnp.stack([d_start, zero], -1), jnp.stack([zero, d_start], -1))
    last = end - jnp.where(end_h, jnp.stack([d_end, zero], -1), jnp.stack([zero, d_end], -1))
    return jnp.concatenate([start[:, None], first[:, None], middle, last[:, None], end[:, None]], 1)


def _adam_step(polyline, params, opt_state, lr, weights, cost_inputs, collision,
               start_routes=None):
    def loss_fn(p):
        P = polyline(p)
        terms, aux = costs.cost_terms(P, *cost_inputs, *collision, start_routes=start_routes)
        return jnp.dot(weights, terms), (P, terms, aux)

    (loss, (P, terms, aux)), grads = jax.value_and_grad(loss_fn, has_aux=True)(params)
    # The costs keep their gradients finite; this only shields the optimizer state if a
    # degenerate case slips through, and the stopper still sees the loss itself.
    grads = jax.tree.map(lambda g: jnp.where(jnp.isfinite(g), g, 0.0), grads)
    updates, new_state = optax.adam(lr).update(grads, opt_state, params)
    new_params = optax.apply_updates(params, updates)
    metrics = {"pivots": P}
    metrics.update({name: terms[i] for i, name in enumerate(COST_NAMES)})
    metrics["cost_weights"] = weights
    metrics.update(aux)
    return new_params, new_state, loss, metrics


def step_fn(params, opt_state, step, port_centers, port_tangents, bundle_ordering,
            bundle_normal_ccw, obstacle_bboxes, lm_group_mask, lm_route_offsets, cost_weights,
            lr, algo_params, bend_params, anchors):
    """One step of the free mode; params = (d_start (B,), middle (B, N-2, 2), d_end (B,))."""
    del step  # Adam counts its own steps.
    cost_inputs = (port_tangents, bundle_ordering, bundle_normal_ccw, obstacle_bboxes,
                   lm_group_mask, lm_route_offsets, anchors, algo_params, bend_params)
    collision = (costs.DEFAULT_ROUTE_COLLISION_WIDTH, costs.DEFAULT_ROUTE_COLLISION_MARGIN,
                 costs.DEFAULT_OBSTACLE_MARGIN)
    return _adam_step(lambda p: free_polyline(p, port_centers, port_tangents), params, opt_state,
                      lr, cost_weights, cost_inputs, collision)


def _rail_limits(P, horiz, rails, obstacles, margin):
    """Bounds (lo, hi) (B, S) that keep every rail from sliding deeper into a box grown by
    ``margin`` than it already is, for the extent its segment has now.

    A rail clear of a box may come up to the grown box's side and no further; a rail already
    inside may only leave. A segment meets a box's span when its extent along its own axis
    overlaps the grown box's there (strictly, so ends exactly at the margin do not).
    """
    lo_box = jnp.minimum(obstacles[:, 0], obstacles[:, 1])
    hi_box = jnp.maximum(obstacles[:, 0], obstacles[:, 1])
    real = jnp.all(hi_box - lo_box > 0.0, axis=-1)
    lo_box, hi_box = lo_box - margin, hi_box + margin
    a, b = P[:, :-1], P[:, 1:]
    along_lo = jnp.where(horiz, jnp.minimum(a[..., 0], b[..., 0]), jnp.minimum(a[..., 1], b[..., 1]))[..., None]
    along_hi = jnp.where(horiz, jnp.maximum(a[..., 0], b[..., 0]), jnp.maximum(a[..., 1], b[..., 1]))[..., None]
    h = horiz[..., None]
    box_along_lo = jnp.where(h, lo_box[:, 0], lo_box[:, 1])
    box_along_hi = jnp.where(h, hi_box[:, 0], hi_box[:, 1])
    across_lo = jnp.where(h, lo_box[:, 1], lo_box[:, 0])
    across_hi = jnp.where(h, hi_box[:, 1], hi_box[:, 0])
    meets = real & (along_hi > box_along_lo) & (along_lo < box_along_hi)
    r = rails[..., None]
    below = r <= 0.5 * (across_lo + across_hi)
    hi = jnp.where(meets & below, jnp.maximum(across_lo, r), _FAR)
    lo = jnp.where(meets & ~below, jnp.minimum(across_hi, r), -_FAR)
    return jnp.max(lo, axis=-1), jnp.min(hi, axis=-1)


def step_fn_manhattan(rails, opt_state, step, port_centers, port_tangents, bundle_ordering,
                      bundle_normal_ccw, obstacle_bboxes, lm_group_mask, lm_route_offsets,
                      cost_weights, lr, algo_params, bend_params, route_collision_width,
                      route_collision_margin, obstacle_margin, corners0, horiz, rail0, free_mask,
                      last_valid, anchors):
    """One step of the constrained mode; the parameters are one rail per segment (B, K-1)."""
    del step, port_centers  # the corners come from the topology, ports included
    topo = {"corners0": corners0, "horiz": horiz, "rail0": rail0, "free_mask": free_mask,
            "last_valid": last_valid}
    cost_inputs = (port_tangents, bundle_ordering, bundle_normal_ccw, obstacle_bboxes,
                   lm_group_mask, lm_route_offsets, anchors, algo_params, bend_params)
    collision = (route_collision_width, route_collision_margin, obstacle_margin)
    # The topology's corners are the routes the run started from: their lengths fix the
    # matching targets. A route here can lose length it cannot win back (a detour that slides
    # flat), so a target that followed the current longest would sink with it.
    new_rails, new_state, loss, metrics = _adam_step(
        lambda r: build_manhattan_pivots(r, topo), rails, opt_state, lr, cost_weights, cost_inputs,
        collision, start_routes=corners0)
    # Rails may not slide into a box: a step is cut short where it would, whatever the
    # weights, so the mode keeps obstacle_margin off the boxes even with no obstacle cost.
    lo, hi = _rail_limits(metrics["pivots"], horiz, rails, obstacle_bboxes, obstacle_margin)
    return jnp.clip(new_rails, lo, hi), new_state, loss, metrics


def generate_backbones(pivots, bend_params):
    """Backbone specs of polylines (B, K, 2): every interior point is a corner.

    A drawn corner gets the largest radius its two straight runs allow when each run is shared
    between the bends at its ends in proportion to their runways; cap ``bend_radii`` at the
    design radius before drawing when bends should not be larger than that.
    """
    algo = {"collinear_threshold": jnp.float32(_BACKBONE_COINCIDENCE),
            "lifted_90_snap": jnp.float32(0.0)}
    geo = costs.route_geometry(pivots, bend_params, algo)
    drawn = jnp.abs(geo.theta) > _DRAWN_TURN
    w = costs.run_weights(drawn.astype(pivots.dtype)) > 0.5
    span = geo.arc[:, None, :] - geo.arc[:, :, None]
    rho_sum = geo.rho[:, :, None] + geo.rho[:, None, :]
    ok = w & (rho_sum > 0.0)
    ratio = jnp.where(ok, span / jnp.where(ok, rho_sum, 1.0), _FAR)
    allowed = jnp.minimum(jnp.min(ratio, axis=2), jnp.min(ratio, axis=1))
    radii = jnp.where(drawn, allowed, 0.0)
    take = radii * geo.rho
    straight = jnp.maximum(geo.ell - take[:, :-1] - take[:, 1:], 0.0)
    first = geo.first_seg
    return {
        "pivots": pivots,
        "straight_lengths": straight,
        "bend_radii": radii[:, 1:-1],
        "bend_angles": jnp.rad2deg(geo.theta[:, 1:-1]),
        "start_pos": pivots[:, 0],
        "start_angle": jnp.rad2deg(jnp.arctan2(first[:, 1], first[:, 0])),
        "valid_corners": drawn[:, 1:-1],
        "norms": geo.ell,
        "factors": geo.rho[:, 1:-1],
    }


def _f32(*shape):
    return jax.ShapeDtypeStruct(shape, jnp.float32)


# Lower bounds that every caller meets let slices simplify symbolically. fit meets them for
# empty inputs too: no obstacles become one box without interior, no groups one group row
# without members and no anchors the end port of every route, none of which costs anything;
# it passes at least three pivots and at least four rails.
_BOUNDS = {"b": 1, "n": 1, "m": 1, "g": 1, "a": 1, "s": 2, "k": 2}


def _dims(names):
    return export.symbolic_shape(
        ", ".join(names), constraints=tuple(f"{d} >= {_BOUNDS[d]}" for d in names)
    )


def _shared_front(b, m, g):
    """Inputs 3 to 14 of both step programs: step .. bend_params."""
    algo = {k: _f32() for k in ("anchor_tolerance", "collinear_threshold", "lifted_90_snap",
                                "min_radius", "target_radius")}
    return (_f32(), _f32(b, 2, 2), _f32(b, 2, 2), _f32(b, b), _f32(2), _f32(m, 2, 2),
            _f32(g, b), _f32(b), _f32(len(COST_NAMES)), _f32(), algo, _f32(2))


def _adam_state(params):
    adam, empty = state_types()
    return adam(jax.ShapeDtypeStruct((), jnp.int32), params, params), empty()


def abstract_inputs():
    """name -> (program, abstract arguments), polymorphic in every problem size."""
    b, n, m, g, a = _dims("bnmga")
    free = (_f32(b), _f32(b, n, 2), _f32(b))
    free_args = (free, _adam_state(free)) + _shared_front(b, m, g) + (_f32(b, a, 2),)

    b, m, g, a, s = _dims("bmgas")
    rails = _f32(b, s)
    topo = (_f32(), _f32(), _f32(), _f32(b, s + 1, 2), jax.ShapeDtypeStruct((b, s), jnp.bool_),
            _f32(b, s), jax.ShapeDtypeStruct((b, s), jnp.bool_),
            jax.ShapeDtypeStruct((b,), jnp.int32))
    rails_args = (rails, _adam_state(rails)) + _shared_front(b, m, g) + topo + (_f32(b, a, 2),)

    b, k = _dims("bk")
    return {
        "step_fn": (step_fn, free_args),
        "step_fn_manhattan": (step_fn_manhattan, rails_args),
        "generate_backbones": (generate_backbones, (_f32(b, k, 2), _f32(2))),
    }
