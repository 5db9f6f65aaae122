"""The mixed strategy: a group whose ports do not all face one way, routed member by
member, a member the router could not make routed alone or given a plain Z. A group
left with faults is routed again with room left for the members still to come."""

from __future__ import annotations

import warnings
from dataclasses import replace

import jax.numpy as jnp

from quillmoth.manhattan_router import bundle_rail_bridge_v2

# Looked up in the module at each call, so that a stand-in put there is the one used.
from . import score as _score
from . import single as _single
from .geometry import _points64
from .score import _warn_if_faulty
from .single import _warn_on_self_crossing


def _z_skeleton(s_pos, e_pos, s_tan, e_tan, delta):
    s = jnp.asarray(s_pos)
    e = jnp.asarray(e_pos)
    st = jnp.asarray(s_tan)
    et = jnp.asarray(e_tan)
    p1 = s + delta * st
    p2 = e + delta * et
    return jnp.stack([s, p1, p2, e])


def _members(port_centers, port_tangents, params, inflate_delta):
    """One member-by-member pass: every member's skeleton, degenerate ones replaced,
    and the members the router had to relax rules for."""
    batch_size = port_centers.shape[0]
    result = [None] * batch_size
    skels, info = bundle_rail_bridge_v2(
        _points64(port_centers[:, 0, :]),
        _points64(port_centers[:, 1, :]),
        _points64(port_tangents[:, 0, :]),
        _points64(port_tangents[:, 1, :]),
        delta=params.initial_offset,
        obstacles=params.obstacles,
        turn_bias=params.turn_bias,
        sliding_bias=params.sliding_bias,
        route_skeletons=params.route_skeletons,
        route_spacing=params.route_spacing,
        route_width=params.route_width,
        dbu=params.dbu,
        inflate_delta=inflate_delta,
    )
    for i in range(batch_size):
        sk = _points64(skels[i])
        if len(sk) > 2:
            result[i] = sk
        elif params.fallback_to_individual:
            s_pos, e_pos = _points64(port_centers[i])
            s_tan, e_tan = _points64(port_tangents[i])
            result[i] = _single._get_manhattan_skeleton(
                s_pos,
                e_pos,
                s_tan,
                e_tan,
                params.initial_offset,
                obstacles=params.obstacles if params.obstacles else None,
                turn_bias=params.turn_bias,
                sliding_bias=params.sliding_bias,
                route_skeletons=params.route_skeletons,
                route_spacing=params.route_spacing,
                dbu=params.dbu,
            )
        else:
            result[i] = _z_skeleton(
                port_centers[i, 0], port_centers[i, 1], port_tangents[i, 0], port_tangents[i, 1], params.initial_offset
            )
    infos = info.get("infos") or [] if isinstance(info, dict) else []
    relaxed = [(i, inf["relaxed"]) for i, inf in enumerate(infos) if isinstance(inf, dict) and inf.get("relaxed")]
    return result, relaxed


def _faults(result, port_centers, port_tangents, params):
    """The fault part of the chain's score of a pass (lower is better), None when clean."""
    score = _score._score_bundle(result, port_centers, obstacles=params.obstacles or [],
                                 **_score._judging(params, port_tangents))
    # Turns and length are left out: a pass is only preferred for fewer faults.
    return None if score.is_clean else replace(score, turns=0, length=0.0).key


def _said_pass(port_centers, port_tangents, params, inflate_delta):
    """A pass with what its members' routers said held back, so that only the pass
    that is kept speaks."""
    with warnings.catch_warnings(record=True) as said:
        warnings.simplefilter("always")
        result, relaxed = _members(port_centers, port_tangents, params, inflate_delta)
    return result, relaxed, said


def _route_mixed(port_centers, port_tangents, params):
    result, relaxed, said = _said_pass(port_centers, port_tangents, params, inflate_delta=False)
    if port_centers.shape[0] > 1:
        faults = _faults(result, port_centers, port_tangents, params)
        if faults is not None:
            # Members routed tight against the ones before them can close off the way
            # for the members after them; a second pass gives every member the room of
            # the members still to come, and is kept only where it leaves fewer faults.
            wider, wider_relaxed, wider_said = _said_pass(port_centers, port_tangents, params, inflate_delta=True)
            wider_faults = _faults(wider, port_centers, port_tangents, params)
            if wider_faults is None or wider_faults < faults:
                result, relaxed, said = wider, wider_relaxed, wider_said
    for w in said:
        # Where a member routed alone has always said it: at this strategy's caller.
        warnings.warn(w.message, w.category, stacklevel=2)
    _warn_on_self_crossing(result)
    _warn_if_faulty(
        "manhattan init: member-by-member routing of a group whose ports do not all face one way",
        result,
        port_centers,
        port_tangents,
        params,
        params.obstacles or [],
        relaxed=relaxed,
    )
    return result
