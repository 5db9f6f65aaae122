"""Detour primitives, Manhattan topology and the rail parametrization of routes."""

import warnings  # noqa: F401  (the topology and bend-count matching warn through it)

import jax.numpy as jnp
import numpy as np  # noqa: F401  (array geometry of the detour primitives and the topology)

from quillmoth.bends import INIT_EULER_CLEARANCE_90 as _EULER_90DEG_FACTOR  # noqa: F401

_ARC_90DEG_FACTOR = 1.0

_TOL = 1e-9

_STAPLE_POSITIONS = 33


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
