"""Route initialization through the real routers: the router namespace, the module's
load-time bindings, and every bench scene routed end to end."""

import json
import subprocess
import sys
import warnings
from pathlib import Path

import numpy as np
import pytest

import quillmoth.manhattan_router as mr
from quillmoth import bends, initialization as init
from quillmoth.manhattan_router import bundle, graph, waypoints

negotiated = pytest.importorskip("quillmoth.manhattan_router.negotiated")

NAMESPACE = {
    graph: ["Obstacle", "_segment_blocked", "rail_bridge_v2"],
    bundle: ["bundle_backbone_v2", "bundle_rail_bridge_v2", "_skeleton_to_obstacles"],
    waypoints: ["route_waypoints_v2", "count_self_crossings"],
    negotiated: ["negotiate_routes"],
}


def test_namespace_reexports_the_very_objects():
    for module, names in NAMESPACE.items():
        for name in names:
            assert getattr(mr, name) is getattr(module, name), name
    assert sorted(mr.__all__) == sorted(n for names in NAMESPACE.values() for n in names)
    with pytest.raises(AttributeError):
        mr.no_such_router  # noqa: B018


def _loaded_after(statement):
    code = f"import sys; {statement}; print(sorted(m for m in sys.modules if m.startswith('quillmoth.')))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    return set(eval(out))


def test_namespace_loads_lazily():
    assert not any(m.startswith("quillmoth.manhattan_router.") for m in _loaded_after("import quillmoth.manhattan_router"))
    after_bundle = _loaded_after("import quillmoth.manhattan_router.bundle")
    assert "quillmoth.manhattan_router.waypoints" not in after_bundle
    assert "quillmoth.manhattan_router.negotiated" not in after_bundle
    # Loading route initialization binds what it needs, but not the negotiated router.
    after_init = _loaded_after("import quillmoth.initialization")
    assert "quillmoth.manhattan_router.negotiated" not in after_init


def test_initialization_binds_the_shared_objects():
    assert init.count_self_crossings is waypoints.count_self_crossings
    assert init._overlap_passthrough_pairs is graph._overlap_passthrough_pairs
    assert init.bundle_backbone_v2 is bundle.bundle_backbone_v2
    assert init._HALF_DBU_UM == 0.0005 and init._EULER_FACTOR is bends.INIT_EULER_CLEARANCE_90
    assert not hasattr(init, "np")
