"""The options a strategy routes with, and the keywords a call hands on unchanged."""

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
