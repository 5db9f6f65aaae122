"""Route initialization through the real routers: the router namespace, the module's
load-time bindings, and every bench scene routed end to end."""

import dataclasses
import functools
import json
import subprocess
import sys
import warnings

import jax.numpy as jnp
import numpy as np
import pytest

import quillmoth.manhattan_router as mr
from quillmoth import bends, initialization as init
from conftest import SCENES, check_routes, route_faults
from quillmoth.manhattan_router import bundle, graph, waypoints


EAST, WEST = (1.0, 0.0), (-1.0, 0.0)


def test_namespace_reexports_the_very_objects():
    negotiated = pytest.importorskip("quillmoth.manhattan_router.negotiated")
    NAMESPACE = {
        graph: ["Obstacle", "_segment_blocked", "rail_bridge_v2"],
        bundle: ["bundle_backbone_v2", "bundle_rail_bridge_v2", "_skeleton_to_obstacles"],
        waypoints: ["route_waypoints_v2", "count_self_crossings"],
        negotiated: ["negotiate_routes"],
    }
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
    assert init.np is np and init.jnp is jnp


# ---------------------------------------------------------------------------
# Entry points on three straight routes

STRAIGHT3 = (
    np.array([[(0, y), (100, y)] for y in (0, 10, 20)], dtype=float),
    np.array([[EAST, WEST]] * 3, dtype=float),
)


def test_entry_points_on_straight_routes():
    pc, pt = STRAIGHT3
    piv = init.initialize_manhattan(pc, pt, None, 5.0, port_groups=[])
    np.testing.assert_allclose(piv, [[(5, y), (95, y)] for y in (0, 10, 20)], atol=1e-5)
    piv = init.initialize_manhattan(pc, pt, 4, 5.0, port_groups=[])
    np.testing.assert_allclose(piv[:, :, 0], [[5, 35, 65, 95]] * 3, atol=1e-4)
    piv = init.initialize_manhattan(pc, pt, 4, 5.0, port_groups=[[0, 1]])
    np.testing.assert_allclose(piv[2], [(5, 20), (35, 20), (65, 20), (95, 20)], atol=1e-4)
    skels = init.build_skeletons(pc, pt, 5.0)
    assert len(skels) == 3
    for i, sk in enumerate(skels):
        assert route_faults(np.asarray(sk, dtype=float), pc[i, 0], pc[i, 1], pt[i, 0], pt[i, 1], delta=5.0) == []
    assert init._score_bundle(skels, pc, terminal_min=5.0).is_clean
    np.testing.assert_array_equal(
        init.initialize_manhattan(pc, pt, 4, 5.0, obstacle_bboxes=np.zeros((0, 2, 2))),
        init.initialize_manhattan(pc, pt, 4, 5.0, obstacle_bboxes=None),
    )


def test_chain_warns_once_when_nothing_is_clean():
    # Ports 20 apart cannot give a 50 um runway at both ends, whatever the strategy.
    pc = np.array([[(0, 0), (20, 0)], [(0, 10), (20, 10)]], dtype=float)
    pt = np.array([[EAST, WEST]] * 2, dtype=float)
    params = init._RoutingParams(50.0, [], "center", 0.5, None, 3.0, 2.0, False, False, False)
    with warnings.catch_warnings(record=True) as rec:
        warnings.simplefilter("always")
        skels = init._route_bundle_with_fallback(pc, pt, params, []); line = sys._getframe().f_lineno  # noqa: E702
    rec = [w for w in rec if issubclass(w.category, UserWarning)]
    assert len(rec) == 1 and str(rec[0].message).startswith("route_bundle: ")
    assert rec[0].filename == __file__ and rec[0].lineno == line
    assert len(skels) == 2 and not init._score_bundle(skels, pc, terminal_min=50.0).is_clean


# ---------------------------------------------------------------------------
# Every bench scene


def _scene(path):
    d = json.loads(path.read_text())
    wps = d.get("waypoints")
    if wps is not None:
        wps = [None if not w else [(tuple(p), pin) for p, pin in w] for w in wps]
    return (
        np.array(d["port_centers"], dtype=float),
        np.array(d["port_tangents"], dtype=float),
        [tuple(map(float, o)) for o in d.get("obstacles") or []],
        float(d["min_radius"]) * init._EULER_FACTOR,
        float(d.get("route_spacing", 3.0)),
        wps,
    )


# Scenes whose routes the current routers do not yet make acceptable, and why.
KNOWN_FAULTS = {}


def _scene_params():
    for path in sorted(SCENES.glob("*.json")):
        marks = [pytest.mark.xfail(reason=KNOWN_FAULTS[path.stem], strict=True)] if path.stem in KNOWN_FAULTS else []
        yield pytest.param(path, id=path.stem, marks=marks)


@functools.cache
def _chain(path):
    """What build_skeletons makes of a scene with every default, and its warnings."""
    pc, pt, obstacles, offset, spacing, wps = _scene(path)
    with warnings.catch_warnings(record=True) as rec:
        warnings.simplefilter("always")
        skels = init.build_skeletons(pc, pt, offset, obstacles=obstacles, route_spacing=spacing, waypoints=wps)
    return [np.asarray(sk, dtype=float) for sk in skels], tuple(str(w.message) for w in rec)


@pytest.mark.parametrize("path", list(_scene_params()))
def test_scene_routes_are_accepted(path):
    pc, pt, obstacles, offset, spacing, wps = _scene(path)
    skels, messages = _chain(path)
    assert len(skels) == len(pc)
    # Obstacles the chain said it gave up may be crossed; every other one binds.
    given_up = " ".join(m for m in messages if "Gave up" in m)
    binding = [o for o in obstacles if "({:.1f}, {:.1f}, {:.1f}, {:.1f})".format(*o) not in given_up]
    # Bundle skeletons are float32 JAX arrays; a run of exactly the offset may round below it.
    runway = offset * (1 - 1e-6)
    faults = {}
    for i, sk in enumerate(skels):
        f = route_faults(sk, pc[i, 0], pc[i, 1], pt[i, 0], pt[i, 1], delta=runway, boxes=binding)
        if f:
            faults[i] = f
    assert faults == {}


# Scenes whose routes meet by design or by a fault not yet mended, and why.
ROUTES_MEET = {
    "waypoint6": "every route passes through the same waypoints",
    "swap4": "its pairing swaps the routes: every candidate meets another route, and the chain warns",
}


def _meeting_params():
    for path in sorted(SCENES.glob("*.json")):
        reason = ROUTES_MEET.get(path.stem)
        marks = [pytest.mark.xfail(reason=reason, strict=True)] if reason else []
        yield pytest.param(path, id=path.stem, marks=marks)


def _routes_meeting(skels):
    """Pairs of routes that cross, touch or run along each other: two axis-parallel
    segments meet exactly when their bounding boxes do."""
    segs = [(np.minimum(p[:-1], p[1:]), np.maximum(p[:-1], p[1:])) for p in skels]
    met = []
    for i in range(len(segs)):
        for j in range(i + 1, len(segs)):
            (alo, ahi), (blo, bhi) = segs[i], segs[j]
            if np.any(((alo[:, None] <= bhi[None]) & (blo[None] <= ahi[:, None])).all(axis=2)):
                met.append((i, j))
    return met


@pytest.mark.parametrize("path", list(_meeting_params()))
def test_scene_routes_keep_clear_of_each_other(path):
    skels, _ = _chain(path)
    assert _routes_meeting(skels) == []


# Eight routes leaving a device row southwards to a column facing east, between ten
# boxes: neither the backbone nor member by member is clean here, negotiated routing is.
GROUP8 = (
    np.array([[(-47.0 + 15 * k, -23.5), (477.0, -713.5 + 15 * k)] for k in range(8)]),
    np.array([[(0.0, -1.0), (1.0, 0.0)]] * 8),
    [(115.5, -72.0, 279.0, 11.5), (-308.5, -45.0, -169.0, 68.5), (-250.5, -955.5, -122.0, -860.5),
     (-197.0, -507.5, -11.5, -397.0), (445.5, -1007.5, 504.0, -896.0), (-322.5, 80.5, -161.0, 150.0),
     (418.0, 185.0, 494.5, 271.0), (451.5, -371.0, 614.5, -280.0), (111.0, -897.0, 200.0, -806.5),
     (603.0, -483.0, 731.0, -462.5)],
)


def test_chain_negotiates_a_group_that_needs_it(monkeypatch):
    pc, pt, obstacles = GROUP8
    made = []
    route_negotiated = init._route_negotiated

    def recorded(*args):
        made.append(route_negotiated(*args))
        return made[-1]

    monkeypatch.setattr(init.negotiated, "_route_negotiated", recorded)
    with warnings.catch_warnings(record=True) as rec:
        warnings.simplefilter("always")
        skels = init.build_skeletons(pc, pt, 12.73, obstacles=obstacles, route_spacing=2.09)
    assert len(made) == 1 and skels is made[0]
    # The best candidate, without a crossing; but route 1 turns round one runway behind the
    # start ports, inside the room their devices are taken to fill, and that is said. The
    # negotiated lattice keeps no spacing between its lines, so a close pair is named too.
    (note,) = [str(w.message) for w in rec if issubclass(w.category, UserWarning)]
    assert note.startswith("route_bundle: no strategy could route this bundle perfectly. Returning the best of 4 "
                           "candidates (negotiated), which still has: 6 port(s) passed behind")
    assert "route 1 passes behind route 2's port" in note and "Also: routes closer than route_spacing" in note
    # Its interior runs are not yet lengthened to fit two bends, so lengths are not checked.
    skels = [np.asarray(sk, dtype=float) for sk in skels]
    check_routes(skels, pc, pt, boxes=obstacles, min_lengths=False)
    assert _routes_meeting(skels) == []


STRATEGIES = {
    "backbone": lambda pc, pt, p: init._route_bundle(pc, pt, p),
    "iterative": lambda pc, pt, p: init._route_bundle(pc, pt, dataclasses.replace(p, iterative_bundle_routing=True)),
    "negotiated": lambda pc, pt, p: init._route_negotiated(pc, pt, p),
}
SMALL_SCENES = ["channel4", "lbundle8", "lm4", "sbend8", "straight8", "swap4", "uturn6", "waypoint6"]


def _strategy_params():
    for scene in SMALL_SCENES:
        for name in STRATEGIES:
            marks = [pytest.mark.xfail(reason=KNOWN_FAULTS[scene], strict=True)] if scene in KNOWN_FAULTS else []
            yield pytest.param(scene, name, id=f"{scene}-{name}", marks=marks)


@pytest.mark.parametrize("scene, strategy", list(_strategy_params()))
def test_strategies_make_manhattan_routes_between_the_ports(scene, strategy):
    pc, pt, obstacles, offset, spacing, _ = _scene(SCENES / f"{scene}.json")
    params = init._RoutingParams(offset, obstacles, "center", 0.5, None, spacing, 2.0, False, False, False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        skels = STRATEGIES[strategy](pc, pt, params)
    assert len(skels) == len(pc)
    for i, sk in enumerate(skels):
        assert sk is not None
        faults = route_faults(
            np.asarray(sk, dtype=float), pc[i, 0], pc[i, 1], pt[i, 0], pt[i, 1], boxes=obstacles, min_lengths=False
        )
        assert faults == [], f"route {i}: {faults}"
