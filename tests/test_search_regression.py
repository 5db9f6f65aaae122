"""The lattice search and the negotiation loop are tuned for speed, never for a
different answer: negotiated routing of bench scenes and single routes of the router
must give, bit for bit, the paths they gave before the tuning (digests below).

A digest changes only when the paths do; when a change of the algorithm is meant,
rerun `digest` on the scenes and replace the entries."""

import hashlib
import json

import numpy as np
import pytest

from conftest import SCENES
from quillmoth.manhattan_router import graph
from quillmoth.manhattan_router import negotiated as neg

RUNWAY_PER_RADIUS = 1.4162503480911255


# A random bundle of five routes among twelve boxes: the fitting of the winner's bends must
# weigh the overlaps a new path adds, or its paths change.
INLINE = {
    "bundle5": {
        "port_centers": [[[8.0 - 8 * i, 53.5], [674.0, -677.0 + 8 * i]] for i in range(5)],
        "port_tangents": [[[0.0, 1.0], [-1.0, 0.0]]] * 5,
        "min_radius": 9.15293512397215,
        "obstacles": [(933.0, 235.5, 970.0, 369.5), (-122.0, 279.0, 22.5, 396.0), (746.5, -363.5, 840.5, -285.5),
                      (-78.5, -263.0, -9.5, -209.5), (103.0, -724.0, 281.0, -653.0), (-8.5, -364.0, 59.0, -315.5),
                      (359.5, 11.5, 370.5, 189.0), (942.0, -272.0, 1088.5, -152.0), (634.0, -410.0, 650.0, -236.0),
                      (33.5, 349.0, 89.5, 473.0), (-304.5, 304.0, -196.5, 501.5), (308.5, 88.0, 383.0, 167.0)],
    },
}


def load(name):
    d = INLINE[name] if name in INLINE else json.loads((SCENES / f"{name}.json").read_text())
    pc = np.asarray(d["port_centers"], dtype=float)
    pt = np.asarray(d["port_tangents"], dtype=float)
    return pc, pt, float(d["min_radius"]) * RUNWAY_PER_RADIUS, d["obstacles"] or None


def digest(obj):
    """sha256 of a nest of lists, tuples, arrays and floats, floats written exactly."""
    def plain(x):
        if x is None or isinstance(x, (bool, int, str)):
            return x
        if isinstance(x, (float, np.floating)):
            return float(x).hex()
        if isinstance(x, np.ndarray):
            return plain(x.tolist())
        if isinstance(x, dict):
            return {str(k): plain(v) for k, v in x.items()}
        return [plain(v) for v in x]
    return hashlib.sha256(json.dumps(plain(obj)).encode()).hexdigest()[:16]


NEGOTIATED_BEST = {
    "bundle5": "f43291d5c8dd585b",
    "swap4": "83ffc76f015371bd",
    "lbundle8": "8b689fe9f6a977f9",
    "obstacles16": "1b7eeb7ff12cba3c",
}
NEGOTIATED_ONE = {
    "obstacles16": "b7bc51a40283c3ee",
    "fanin16": "e7f70095c0387b94",
}
ROUTER = {
    "obstacles16": "bf844989f51b01e5",
    "fanin16": "6b0a3bde7b53cf12",
}


@pytest.mark.parametrize("name", sorted(NEGOTIATED_BEST))
def test_negotiated_best_unchanged(name):
    pc, pt, delta, obstacles = load(name)
    assert digest(neg.route_negotiated_best(pc, pt, delta, obstacles)) == NEGOTIATED_BEST[name]


@pytest.mark.parametrize("name", sorted(NEGOTIATED_ONE))
def test_one_negotiation_unchanged(name):
    pc, pt, delta, obstacles = load(name)
    sc = neg._Scene(pc, pt, delta, [tuple(map(float, o)) for o in obstacles or []])
    assert digest(neg.route_negotiated(sc, cage_layers=2)) == NEGOTIATED_ONE[name]


@pytest.mark.parametrize("name", sorted(ROUTER))
def test_router_routes_unchanged(name):
    pc, pt, delta, obstacles = load(name)
    obs = [tuple(map(float, b)) for b in obstacles or []]
    routes = [graph.rail_bridge_v2(pc[i, 0], pc[i, 1], pt[i, 0], pt[i, 1], delta, obs) for i in range(len(pc))]
    assert digest([(sk, info["settled"]) for sk, info in routes]) == ROUTER[name]
