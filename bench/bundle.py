"""Bundle routing bench: milliseconds per bundle for the backbone and the
member-by-member strategy on the bundle scenes, with the quality of each result.

Columns: ms (median over repeats), members that end off their ports, members with a
diagonal segment, members whose first or last leg leaves its port against the
tangent, members through a real obstacle, crossings between members, pairs of
members that touch or run along each other.
"""

import json
import statistics
import sys
import time

import numpy as np

from _scenes import SCENES as SCENE_DIR, large_bundle
from quillmoth import _engine
from quillmoth.manhattan_router.bundle import bundle_backbone_v2, bundle_rail_bridge_v2

SCENES = ["straight8", "sbend8", "lbundle8", "uturn6", "obstacles16", "large64", "large64+far", "large128x40"]
# Runway of a 90-degree Euler bend (p 0.5) per unit minimum radius.
RUNWAY_PER_RADIUS = 1.4162503480911255


def scene_dir():
    return SCENE_DIR


def load(name):
    # "<scene>+far": the scene with one more box far away, which puts the member-by-member
    # strategy above its obstacle threshold and onto local routing.
    base, _, far = name.partition("+")
    if base == "large128x40":  # twice large64's routes through as many boxes
        d = large_bundle(128, 40)
    else:
        d = json.loads((scene_dir() / f"{base}.json").read_text())
    if far:
        d["obstacles"] = list(d["obstacles"]) + [[1e5, 1e5, 1e5 + 10.0, 1e5 + 10.0]]
    pc = np.asarray(d["port_centers"], dtype=float)
    pt = np.asarray(d["port_tangents"], dtype=float)
    return {
        "sp": pc[:, 0], "ep": pc[:, 1], "st": pt[:, 0], "et": pt[:, 1],
        "obstacles": [tuple(map(float, b)) for b in d["obstacles"]],
        "delta": d["min_radius"] * RUNWAY_PER_RADIUS,
        "spacing": d["route_spacing"],
    }


def run(strategy, s):
    if strategy == "backbone":
        skels, _ = bundle_backbone_v2(s["sp"], s["ep"], s["st"], s["et"], s["delta"], s["obstacles"],
                                      route_spacing=s["spacing"])
    else:
        skels, _ = bundle_rail_bridge_v2(s["sp"], s["ep"], s["st"], s["et"], s["delta"], s["obstacles"],
                                         route_spacing=s["spacing"])
    return [np.ascontiguousarray(np.asarray(k, dtype=float)) for k in skels]


def quality(skels, s):
    index = _engine.BoxIndex(np.asarray(s["obstacles"], dtype=float).reshape(-1, 4))
    off_port = diagonal = against = through = 0
    for i, k in enumerate(skels):
        if not (np.allclose(k[0], s["sp"][i], atol=1e-6) and np.allclose(k[-1], s["ep"][i], atol=1e-6)):
            off_port += 1
        d = np.diff(k, axis=0)
        if np.any((np.abs(d[:, 0]) > 1e-9) & (np.abs(d[:, 1]) > 1e-9)):
            diagonal += 1
        if len(k) < 2 or np.dot(d[0], s["st"][i]) <= 0 or np.dot(-d[-1], s["et"][i]) <= 0:
            against += 1
        if np.any(index.blocked_segments(k, 1e-6)):
            through += 1
    crossings = sum(
        _engine.bundle_count_crossings(skels[i], skels[j], 1e-6)
        for i in range(len(skels)) for j in range(i + 1, len(skels))
    )
    touching = sum(touch(skels[i], skels[j]) for i in range(len(skels)) for j in range(i + 1, len(skels)))
    return off_port, diagonal, against, through, crossings, touching


def touch(a, b):
    alo, ahi = np.minimum(a[:-1], a[1:]), np.maximum(a[:-1], a[1:])
    blo, bhi = np.minimum(b[:-1], b[1:]), np.maximum(b[:-1], b[1:])
    return bool(np.any(((alo[:, None] <= bhi[None]) & (blo[None] <= ahi[:, None])).all(axis=2)))


def timed(strategy, s, budget=1.0, min_repeats=3):
    times = []
    t_end = time.perf_counter() + budget
    while len(times) < min_repeats or time.perf_counter() < t_end:
        t0 = time.perf_counter()
        skels = run(strategy, s)
        times.append(time.perf_counter() - t0)
        if len(times) >= 50:
            break
    return statistics.median(times) * 1e3, skels


def main(names):
    head = f"{'scene':<12} {'strategy':<16} {'B':>3} {'obst':>4} {'ms':>9} {'off port':>8} {'diag':>5} " \
           f"{'tangent':>7} {'obst hit':>8} {'crossings':>9} {'touching':>8}"
    print(head)
    print("-" * len(head))
    for name in names:
        s = load(name)
        for strategy in ("backbone", "member-by-member"):
            run(strategy, s)  # warm-up: JAX conversions and caches
            ms, skels = timed(strategy, s)
            q = quality(skels, s)
            print(f"{name:<12} {strategy:<16} {len(s['sp']):>3} {len(s['obstacles']):>4} {ms:>9.2f} "
                  f"{q[0]:>8} {q[1]:>5} {q[2]:>7} {q[3]:>8} {q[4]:>9} {q[5]:>8}")


if __name__ == "__main__":
    main(sys.argv[1:] or SCENES)
