"""Manhattan route initialization: strategies per port group, bundle scoring and
fallbacks, and the pivot arrays that the finetune starts from.

The package re-exports what its callers and tests reach through
``quillmoth.initialization``; each name lives in the module named for its concept,
and a replacement for one (a patched router or strategy) belongs there."""

# ruff: noqa: F401

from __future__ import annotations

import jax.numpy as jnp
import numpy as np

from quillmoth.bends import INIT_EULER_CLEARANCE_90 as _EULER_FACTOR
from quillmoth.manhattan_router import (
    Obstacle,
    _segment_blocked,
    _skeleton_to_obstacles,
    bundle_backbone_v2,
    bundle_rail_bridge_v2,
    count_self_crossings,
    rail_bridge_v2,
)
from quillmoth.manhattan_router.graph import _overlap_passthrough_pairs
from quillmoth.manhattan_router.waypoints import _HALF_DBU_UM

from .blame import _obstacle_hits, _rank_blame
from .build import _off_axis_note, build_skeletons
from .bundle import _backbone_offsettable, _median_member, _route_bundle, _trivial_pairs, _validate_skeletons
from .chain import _FALLBACK_DROP_ROUNDS, _route_bundle_with_fallback
from .checks import _OBSTACLE_FORMS, _checked_number, _checked_obstacles, _checked_ports, _require_runway_factor
from .geometry import (
    _HIT_PRUNE_MARGIN_UM,
    _as_obstacles,
    _box_array,
    _box_tol,
    _count_crossings,
    _count_overlaps,
    _crossing_clearance,
    _crossing_points,
    _engine,
    _fmt_box,
    _fmt_list,
    _fmt_pairs,
    _is_bundle,
    _jax_float,
    _judge,
    _obstacle_box,
    _on_axis,
    _pack_routes,
    _pair,
    _points64,
    _route_box_hits,
    _routes_cross,
    _routes_overlap,
    _snapped,
)
from .joints import _ALONG_TANGENT_COS, _coincident_routes, _joint_keepouts, _warn_about_loops, _warn_near_joints
from .mixed import _route_mixed, _z_skeleton
from .negotiated import _route_negotiated
from .params import _RoutingParams
from .patches import _compute_port_backside_walls, _compute_port_patches, _dircode, _port_rows, _snap_line
from .pivots import _distribute_internal_pivots, initialize_manhattan, initialize_z
from .score import (
    _CROSSING_ARM_RATIO,
    _BundleScore,
    _avoidable_intrusion,
    _bundle_skeletons_valid,
    _close_pairs,
    _describe_close,
    _score_bundle,
    _warn_if_faulty,
)
from .single import _count_self_contacts, _get_manhattan_skeleton, _route_single, _warn_on_self_crossing
from .waypoints import _route_waypoints, _warn_about_waypoint_routes
