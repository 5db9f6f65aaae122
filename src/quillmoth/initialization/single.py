"""One route at a time: the single-route router's skeleton, and the strategy for a
group of one."""

from __future__ import annotations

from quillmoth.manhattan_router import rail_bridge_v2

from .geometry import _judge, _on_axis, _points64


def _get_manhattan_skeleton(
    s_pos,
    e_pos,
    s_tan,
    e_tan,
    radius,
    obstacles=None,
    turn_bias="center",
    sliding_bias=0.5,
    route_skeletons=None,
    route_spacing=3.0,
    dbu=None,
):
    import warnings

    if not (_on_axis(s_tan) and _on_axis(e_tan)):
        return None
    sk, info = rail_bridge_v2(
        s_pos,
        e_pos,
        s_tan,
        e_tan,
        delta=radius,
        obstacles=obstacles if obstacles else [],
        turn_bias=turn_bias,
        sliding_bias=sliding_bias,
        route_skeletons=route_skeletons,
        route_spacing=route_spacing,
        dbu=dbu,
        relax_for_self_contact=True,
    )
    if info.get("relaxed"):
        warnings.warn(
            "manhattan init: every route meeting all constraints crossed or overlapped itself, so the "
            f"{info['relaxed']} were relaxed; the route may have short segments or run through "
            "obstacles, which the finetune can often repair.",
            UserWarning,
            stacklevel=3,
        )
    return sk


def _count_self_contacts(sk):
    (v,) = _judge([sk]).routes
    return v.self_crossings + v.self_overlaps


def _warn_on_self_crossing(skeletons):
    import warnings

    bad = [i for i, sk in enumerate(skeletons) if sk is not None and _count_self_contacts(sk) != 0]
    if bad:
        warnings.warn(
            f"manhattan init: route(s) {bad} cross or overlap themselves \u2014 no route free of that was "
            "found, even after relaxing constraints. The route is returned so it can be inspected; "
            "consider more room around the ports, a smaller radius, or waypoints.",
            UserWarning,
            stacklevel=3,
        )


def _route_single(port_centers, port_tangents, params):
    result = [None]
    # The caller's coordinates in float64: the route ends exactly on its port centres.
    s_pos, e_pos = _points64(port_centers[0])
    s_tan, e_tan = _points64(port_tangents[0])
    result[0] = _get_manhattan_skeleton(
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
    _warn_on_self_crossing(result)
    return result
