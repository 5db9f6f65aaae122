"""Routers for single routes, waypoint routes, bundles and negotiated groups.

The names below are re-exported from the submodules that define them, resolved
on first access. Loading one router module must not drag in the others (the
bundle router would otherwise load waypoint routing, which imports the bundle
router back), so nothing is imported when the package itself loads.
"""

from importlib import import_module

_EXPORTS = {
    "Obstacle": "graph",
    "_segment_blocked": "graph",
    "rail_bridge_v2": "graph",
    "bundle_backbone_v2": "bundle",
    "bundle_rail_bridge_v2": "bundle",
    "_skeleton_to_obstacles": "bundle",
    "route_waypoints_v2": "waypoints",
    "count_self_crossings": "waypoints",
    "negotiate_routes": "negotiated",
}

__all__ = sorted(_EXPORTS)


def __getattr__(name):
    module = _EXPORTS.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(import_module(f"{__name__}.{module}"), name)
    # Later lookups skip this hook; the object stays the submodule's own.
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_EXPORTS))
