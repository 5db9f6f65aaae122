"""The options a strategy routes with, and the routing keywords that a call of
`build_skeletons` hands on unchanged."""

from __future__ import annotations

from dataclasses import dataclass

from quillmoth.bends import INIT_EULER_CLEARANCE_90 as _EULER_FACTOR


@dataclass(frozen=True)
class _RoutingParams:
    initial_offset: float
    obstacles: list
    turn_bias: str
    sliding_bias: float
    route_skeletons: object
    route_spacing: float
    route_width: float
    fallback_to_iterative: bool
    iterative_bundle_routing: bool
    fallback_to_individual: bool
    negotiated_bundle_routing: bool = False
    backbone_bundle_routing: bool = False
    dbu: "float | None" = None
    bend_runway_factor: float = _EULER_FACTOR


# The keywords of build_skeletons that its call for a subset of the routes and
# initialize_manhattan's call pass through as the caller gave them; the others (ports,
# obstacles, keep-outs, groups, waypoints) each of them sets itself.
_ROUTING_KEYWORDS = (
    "turn_bias",
    "sliding_bias",
    "port_patch_width",
    "fallback_to_iterative",
    "iterative_bundle_routing",
    "fallback_to_individual",
    "negotiated_bundle_routing",
    "backbone_bundle_routing",
    "route_spacing",
    "route_width",
    "dbu",
    "bend_runway_factor",
)


def _routing_keywords(arguments):
    """The routing keywords among a call's `arguments` (its locals on entry)."""
    return {name: arguments[name] for name in _ROUTING_KEYWORDS}
