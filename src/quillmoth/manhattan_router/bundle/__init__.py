"""Bundle routing: a whole bundle along one backbone, or member by member.

Two strategies share this package. `bundle_backbone_v2` (in `backbone`) routes one
route, the backbone, for a chosen member and offsets it sideways into every member's
lane. `bundle_rail_bridge_v2` (in `members`) routes the members one at a time in a
routing order; every finished member becomes keep-out boxes (`_skeleton_to_obstacles`)
for the ones after it. What both use (engine arrays, the bundle's lane order, boxes
and keep-outs, the port-row check) lives in `geometry`. The geometry loops (lateral
offsets, lane checks, box construction and growing, window filtering) run in the
engine; these modules orchestrate the router calls.

The names below are re-exported for callers; the strategies look them up in their own
modules, so a test that replaces one must patch it there (`bundle.members.rail_bridge_v2`,
not `bundle.rail_bridge_v2`).
"""

from quillmoth import _engine
from quillmoth.manhattan_router.graph import rail_bridge_v2

from .backbone import _land_on_ports, _offset_backbone, _offset_skeleton, bundle_backbone_v2
from .geometry import _filter_to_bbox, _inflate_obstacle_bboxes, _lane_order, _skeleton_to_obstacles
from .members import _BBOX_MARGIN_MULT, _BBOX_MIN_OBSTACLES, _compute_bundle_order, _port_keepouts, bundle_rail_bridge_v2
