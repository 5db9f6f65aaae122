"""Detour primitives, Manhattan topology and the rail parametrization of routes.

The package reads bottom up: `corners` (corner lists and their measures), `crossings`,
`shapes` (the detour shapes and their sizes), `clearance` (room to the other routes and the
boxes), `detours` (excursions placed on one route), `nesting` and `groups` (what a
length-matching group takes together), `topology` (a routed batch as rails) and `rails` (routes
rebuilt from rails). Each name lives in one module, and the modules that call it import it by
name: a stand-in for a name goes into the module that calls it.
"""

from quillmoth.orthobind.corners import (
    _f64, _unit, _collapse_to_corners, _is_manhattan, _raw_slack, _corner_uv, _longest_interior_segment, _bend_count,
    _note, _seg_axis, _route_concave_sign, _interior_side, _TOL, _seglens,
)
from quillmoth.orthobind.crossings import _seg_cross, _seg_overlap, _any_route_crossing, _fault_pairs, _undo_new_faults
from quillmoth.orthobind.shapes import (
    _straight_staple, _corner_stair, _corner_hole, _hole_bulge_dir, _hole_span_dir, _straight_segment_loop, _req,
    _loop_ends, _loop_sizes, _loop_center, _staple_sizes, _hole_sizes, _stair_sizes, _feasible_stair_corner, _hole_at,
    _feasible_loop_segment, _loop_candidates, _loop_at, _stair_corners,
)
from quillmoth.orthobind.clearance import (
    _segment_rows, _box_rows, _ray_rooms, _bulge_rooms, _excursion_gaps, _excursion_fits, _first_fit, _cross2,
    _pt_polyline_dist, _pt_box_dist, _ray_segment_t, _ray_box_t, _ray_clearance, _bulge_clearance, _open_side,
    _staple_side,
)
from quillmoth.orthobind.detours import (
    _feasible_hole, _hole_candidates, _STAPLE_POSITIONS, _pick_primitive, _add_staple, _staple_or_note,
    _apply_monotone_detour, _add_dof_excursions, _excursion_builds, _longest_host, _ensure_min_dof, _fill_stairs_to,
    _filler_builds,
)
from quillmoth.orthobind.nesting import (
    _find_u, _u_arms, _flip_u, _widen_u, _u_at_port, _reorient_and_nest, _aligned_loop_plan, _is_nested_turn,
    _nested_hole_plan,
)
from quillmoth.orthobind.groups import _match_group_bend_counts
from quillmoth.orthobind.topology import (
    _EULER_90DEG_FACTOR, _ARC_90DEG_FACTOR, ports_are_axis_aligned, extract_topology,
)
from quillmoth.orthobind.rails import build_manhattan_pivots, ConstrainedReparam
