"""Bad input to the public entry points: a ValueError that names the argument and the
value, never a crash deep inside, a hang or a silently wrong result."""

import jax.numpy as jnp
import numpy as np
import pytest

from quillmoth import initialization as init, kilnward, pairsort
from quillmoth.manhattan_router import bundle_backbone_v2, bundle_rail_bridge_v2, negotiate_routes, rail_bridge_v2
from quillmoth.manhattan_router import route_waypoints_v2

NAN = float("nan")
PC = np.array([[(0.0, 0.0), (200.0, 60.0)], [(0.0, 10.0), (200.0, 70.0)]])
PT = np.array([[(1.0, 0.0), (-1.0, 0.0)]] * 2)


def _with(a, index, value):
    a = np.array(a, dtype=float)
    a[index] = value
    return a


def _bs(**kw):
    args = dict(port_centers=PC, port_tangents=PT, initial_offset=7.0)
    args.update(kw)
    return lambda: init.build_skeletons(args.pop("port_centers"), args.pop("port_tangents"), args.pop("initial_offset"),
                                        **args)


def _im(**kw):
    args = dict(port_centers=PC, port_tangents=PT, n_internal=4, initial_offset=7.0)
    args.update(kw)
    return lambda: init.initialize_manhattan(**args)


S2, E2, T2, W2 = PC[:, 0], PC[:, 1], PT[:, 0], PT[:, 1]

CASES = [
    # Route initialization
    ("nan port", _bs(port_centers=_with(PC, (1, 0, 1), NAN)), r"port_centers\[1, 0\] is \[0.0, nan\]"),
    ("nan tangent", _bs(port_tangents=_with(PT, (0, 1, 0), NAN)), r"port_tangents\[0, 1\] is \[nan, 0.0\]"),
    ("zero tangent", _bs(port_tangents=_with(PT, (1, 0), 0.0)), r"port_tangents\[1, 0\] is \[0.0, 0.0\]"),
    ("short tangents", _bs(port_tangents=PT[:1]), r"port_centers \(2, 2, 2\) and port_tangents \(1, 2, 2\)"),
    ("flat ports", _bs(port_centers=PC[:, 0]), r"port_centers must have shape \(B, 2, 2\), got \(2, 2\)"),
    ("nan offset", _bs(initial_offset=NAN), r"initial_offset must be a finite number at least 0, got nan"),
    ("negative offset", _bs(initial_offset=-7.0), r"initial_offset must be a finite number at least 0, got -7.0"),
    ("negative spacing", _bs(route_spacing=-2.92), r"route_spacing must be a finite number at least 0, got -2.92"),
    ("negative width", _bs(route_width=-1), r"route_width must be a finite number at least 0, got -1"),
    ("negative dbu", _bs(dbu=-0.001), r"dbu must be a finite number above 0, got -0.001"),
    ("port in a box", _bs(obstacles=[(500, 0, 600, 10), (-5, 5, 5, 15)]),
     r"port_centers\[1, 0\] \[0.0, 10.0\] lies inside obstacle 1 \(-5.0, 5.0, 5.0, 15.0\)"),
    ("nan box", _bs(obstacles=[(50, NAN, 60, 40)]), r"obstacle 0 is \(50.0, nan, 60.0, 40.0\)"),
    # Obstacles in the other entry point's form.
    ("boxes as corners", _bs(obstacles=np.array([[[50.0, 20.0], [60.0, 40.0]]])),
     r"obstacle 0 is \[\[50.0, 20.0\], \[60.0, 40.0\]\], not four numbers; build_skeletons takes a list of "
     r"Obstacle objects or \(x_min, y_min, x_max, y_max\) tuples; initialize_manhattan and fit take an \(N, 2, 2\)"),
    ("box of three numbers", _bs(obstacles=[(50.0, 20.0, 60.0)]), r"obstacle 0 is \(50.0, 20.0, 60.0\), not four numbers"),
    ("one box, not a list", _bs(obstacles=(50.0, 20.0, 60.0, 40.0)), r"obstacle 0 is 50.0, not four numbers"),
    ("boxes as rows, pivots", _im(obstacle_bboxes=np.array([[50.0, 20.0, 60.0, 40.0]])),
     r"obstacle_bboxes must have shape \(N, 2, 2\), got \(1, 4\); build_skeletons takes a list of Obstacle"),
    ("boxes as rows in JAX, pivots", _im(obstacle_bboxes=jnp.array([[50.0, 20.0, 60.0, 40.0]])),
     r"obstacle_bboxes must have shape \(N, 2, 2\), got \(1, 4\)"),
    ("group past the end", _bs(port_groups=[[0], [1, 2]]), r"port_groups\[1\] = \[1, 2\] names route 2, outside 0..1"),
    ("negative group index", _bs(port_groups=[[-1]]), r"port_groups\[0\] = \[-1\] names route -1"),
    ("nan port, pivots", _im(port_centers=_with(PC, (0, 0, 0), NAN)), r"port_centers\[0, 0\] is \[nan, 0.0\]"),
    ("no pivots", _im(n_internal=0), r"n_internal must be at least 1, got 0"),
    ("negative pivots", _im(n_internal=-3), r"n_internal must be at least 1, got -3"),
    ("fraction of pivots", _im(n_internal=2.5), r"n_internal must be None or an integer, got 2.5"),
    ("negative extension", _im(port_extension_pivots=-1), r"port_extension_pivots must be a finite number at least 0"),
    # Routers
    ("router nan port", lambda: rail_bridge_v2((NAN, 0), (100, 50), (1, 0), (-1, 0), 5.0, []), r"s_pos must be finite"),
    ("router nan delta", lambda: rail_bridge_v2((0, 0), (100, 50), (1, 0), (-1, 0), NAN, []), r"delta must be .* got nan"),
    ("backbone spacing", lambda: bundle_backbone_v2(S2, E2, T2, W2, 5.0, [], route_spacing=-1.0),
     r"route_spacing must be a finite length >= 0, got -1.0"),
    ("backbone short ends", lambda: bundle_backbone_v2(S2, E2[:1], T2, W2, 5.0, []),
     r"end_positions must have shape \(2, 2\) like start_positions, got \(1, 2\)"),
    ("members spacing", lambda: bundle_rail_bridge_v2(S2, E2, T2, W2, 5.0, [], route_spacing=NAN),
     r"route_spacing must be a finite length >= 0, got nan"),
    ("members short tangents", lambda: bundle_rail_bridge_v2(S2, E2, T2, W2[:1], 5.0, []),
     r"end_tangents must have shape \(2, 2\)"),
    ("negotiated nan port", lambda: negotiate_routes(_with(PC, (0, 1, 0), NAN), PT, 5.0), r"must be finite, got \(.*nan"),
    ("waypoint nan", lambda: route_waypoints_v2(S2[0], E2[0], T2[0], W2[0], [(50.0, NAN)], 5.0, []),
     r"hints\[0\] must be finite, got \(50.0, nan\)"),
    # Port pairing and the finetune
    ("pairsort nan", lambda: pairsort.pairsort(_with(PC, (1, 1, 0), NAN), PT), r"port_centers\[1, 1\] is \[nan, 70.0\]"),
    ("pairsort short tangents", lambda: pairsort.pairsort(np.concatenate([PC, PC]), PT),
     r"port_tangents must have shape \(4, 2, 2\), got \(2, 2, 2\)"),
    ("fit nan port", lambda: kilnward.fit(_with(PC, (0, 0, 1), NAN), PT, max_steps=1, pbar=False),
     r"port_centers\[0, 0\] is \[0.0, nan\]"),
    ("fit short tangents", lambda: kilnward.fit(PC, PT[:1], max_steps=1, pbar=False),
     r"port_tangents must have shape \(2, 2, 2\), got \(1, 2, 2\)"),
]


@pytest.mark.parametrize("call, message", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_bad_input_is_named(call, message):
    with pytest.raises(ValueError, match=message):
        call()


def test_facing_ports_at_one_point_are_a_route_of_their_own():
    # Abutting ports need no route; the other routes of the batch are routed as usual.
    pc = np.array([[(0.0, 0.0), (0.0, 0.0)], [(0.0, 10.0), (0.0, 10.0)], [(0.0, 40.0), (300.0, 40.0)]])
    pt = np.array([[(1.0, 0.0), (-1.0, 0.0)]] * 3)
    for kw in ({}, {"iterative_bundle_routing": True}, {"backbone_bundle_routing": True},
               {"negotiated_bundle_routing": True}, {"port_groups": [[0, 2], [1]]},
               {"waypoints": [None, None, [((150.0, 40.0), None)]]}):
        sk = init.build_skeletons(pc, pt, 7.0, **kw)
        for i in (0, 1):
            assert np.asarray(sk[i]).tolist() == pc[i].tolist(), kw
        assert np.asarray(sk[2]).tolist() == pc[2].tolist(), kw
    piv = init.initialize_manhattan(pc[:1], pt[:1], 3, 7.0)
    np.testing.assert_array_equal(piv, np.zeros((1, 3, 2)))


@pytest.mark.parametrize(
    "pc, pt, kw, says",
    [
        # A box without interior is no obstacle, as the driver's own zero box says.
        (PC, PT, {"obstacles": [(50, 20, 50, 40)]}, None),
        (PC, PT, {"obstacles": [(0, 0, 0, 0)]}, None),
        # Ports on a device's edge, written in float32 off the grid: on the edge, not in the box.
        (np.array([[(0.7, 0.3), (200.7, 40.3)], [(0.7, 10.3), (200.7, 50.3)]], np.float32), PT,
         {"obstacles": [(-10.0, -20.0, 0.7, 30.0)]}, None),
        # Coincident ports that do not face each other: the others are routed, that one warns.
        (np.array([[(0.0, 0.0), (0.0, 0.0)], [(0.0, 50.0), (300.0, 50.0)]]),
         np.array([[(1.0, 0.0), (0.0, 1.0)], [(1.0, 0.0), (-1.0, 0.0)]]), {},
         "route 0: its start and end ports coincide at [0.0, 0.0] but do not face each other"),
    ],
    ids=["flat box", "zero box", "port on an edge in float32", "loop at one point"],
)
def test_geometry_the_router_cannot_meet_is_no_error(pc, pt, kw, says):
    import warnings

    with warnings.catch_warnings(record=True) as rec:
        warnings.simplefilter("always")
        sk = init.build_skeletons(pc, pt, 7.0, **kw)
    said = [str(w.message) for w in rec]
    assert all(k is not None and len(k) >= 2 for k in sk)
    if says is None:
        assert said == []
    else:
        assert any(says in m for m in said), said
        np.testing.assert_array_equal(np.asarray(sk[1]), [(0.0, 50.0), (300.0, 50.0)])
