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


def load(name):
    d = json.loads((SCENES / f"{name}.json").read_text())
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
