"""The negotiated strategy: every route of the group negotiated at once, a route the
negotiation could not make routed alone."""

from __future__ import annotations

# Looked up in the module at each call, so that a stand-in put there is the one used.
from . import single as _single
from .geometry import _pair


def _route_negotiated(port_centers, port_tangents, params):
    import numpy as np

    from quillmoth.manhattan_router import negotiate_routes

    combined = list(params.obstacles) if params.obstacles else []
    if params.route_skeletons:
        combined.extend(params.route_skeletons)
    obstacles = combined if combined else None
    result = negotiate_routes(
        np.asarray(port_centers, dtype=float),
        np.asarray(port_tangents, dtype=float),
        params.initial_offset,
        obstacles=obstacles,
        dbu=params.dbu,
    )
    for i, sk in enumerate(result):
        if sk is None:
            s_pos, e_pos, s_tan, e_tan = _pair(port_centers, port_tangents, i)
            result[i] = _single._get_manhattan_skeleton(
                s_pos,
                e_pos,
                s_tan,
                e_tan,
                params.initial_offset,
                obstacles=obstacles,
                dbu=params.dbu,
                turn_bias=params.turn_bias,
                sliding_bias=params.sliding_bias,
            )
    return result
