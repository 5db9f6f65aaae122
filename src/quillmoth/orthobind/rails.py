"""Routes rebuilt from one rail per segment, and the parametrization that holds a topology."""

import jax.numpy as jnp

from quillmoth.orthobind.topology import extract_topology


def build_manhattan_pivots(rails, topo):
    """Corner arrays (B, K_max, 2) of every route, rebuilt from one rail per segment.

    Only the rails of free segments take effect; the others keep ``topo["rail0"]``. Corner k+1
    is where the rail lines of segments k and k+1 cross, row 0 is the start port centre and
    every row from ``last_valid`` on is the end port centre. Pure ``jax.numpy`` on fixed
    shapes, so it traces and differentiates inside a larger program.
    """
    corners0 = topo["corners0"]
    horiz = topo["horiz"]
    rail0 = topo["rail0"]
    free_mask = topo["free_mask"]
    last_valid = topo["last_valid"]
    _, k_max, _ = corners0.shape
    rails_eff = jnp.where(free_mask, rails, rail0)
    start = corners0[:, :1, :]
    end = corners0[:, -1:, :]
    perp = jnp.concatenate([rails_eff[:, 1:], rails_eff[:, -1:]], axis=1)
    par = rails_eff
    px = jnp.where(horiz, perp, par)
    py = jnp.where(horiz, par, perp)
    interior = jnp.stack([px, py], axis=-1)
    corners_comp = jnp.concatenate([start, interior], axis=1)
    idx = jnp.arange(k_max)
    is_end = idx[None, :] >= jnp.asarray(last_valid)[:, None]
    return jnp.where(is_end[..., None], end, corners_comp)


class ConstrainedReparam:
    """The rail parametrization of one routed batch: its topology, initial rails and the
    rebuild of corners from any rail array."""

    def __init__(self, internal_pts, port_centers, port_tangents, min_radius, bend_type="euler",
                 length_matching_groups=None, match_bend_count=True, on_straight_segments=False,
                 length_matching_bumps=0, obstacle_bboxes=None, two_bend_corner_detour=None,
                 ensure_min_dof=True, target_radius=None, route_spacing=3.0, bend_runway_factor=None):
        self.topo, self._rails0, self.applicable = extract_topology(
            internal_pts, port_centers, port_tangents, min_radius, bend_type=bend_type,
            length_matching_groups=length_matching_groups, match_bend_count=match_bend_count,
            on_straight_segments=on_straight_segments, length_matching_bumps=length_matching_bumps,
            obstacle_bboxes=obstacle_bboxes, two_bend_corner_detour=two_bend_corner_detour,
            ensure_min_dof=ensure_min_dof, target_radius=target_radius, route_spacing=route_spacing,
            bend_runway_factor=bend_runway_factor)
        self.reason = self.topo.get("reason", "")

    def init_params(self):
        return self._rails0

    def build_pivots(self, params):
        return build_manhattan_pivots(params, self.topo)
