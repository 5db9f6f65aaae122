"""Routers for single routes, waypoint routes, bundles and negotiated groups."""
