"""Single-route router benchmark: one connection at a time on the bench scenes and
on synthetic box fields; prints lattice size, search effort, speed and rule checks.

    .venv/bin/python bench/router.py [--repeat N]
"""

import argparse
import json
import pathlib
import sys
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

from _scenes import SCENES  # noqa: E402
from conftest import route_faults  # noqa: E402  (the one route checker of the tests)
from quillmoth.manhattan_router import graph  # noqa: E402

EULER_RUNWAY_PER_RADIUS = 1.4162503480911255


def _scene_dirs():
    return sorted(SCENES.glob("*.json"))


def load_scene(path):
    d = json.loads(path.read_text())
    pc = np.asarray(d["port_centers"], dtype=float)
    pt = np.asarray(d["port_tangents"], dtype=float)
    obs = [tuple(map(float, b)) for b in (d.get("obstacles") or [])]
    delta = EULER_RUNWAY_PER_RADIUS * float(d.get("min_radius", 5.0))
    return d["name"], pc, pt, obs, delta


def synthetic(n_boxes, seed=1, routes=6):
    """Boxes scattered over a 3000 x 2000 field, routes from the left edge to the right."""
    rng = np.random.default_rng(seed)
    boxes = []
    while len(boxes) < n_boxes:
        w, h = rng.uniform(20, 120, 2)
        x, y = rng.uniform(100, 2900 - w), rng.uniform(0, 2000 - h)
        boxes.append((x, y, x + w, y + h))
    ys_s = np.linspace(100, 1900, routes)
    ys_e = rng.permutation(ys_s)
    pc = np.array([[[0.0, a], [3000.0, b]] for a, b in zip(ys_s, ys_e)])
    pt = np.array([[[1.0, 0.0], [-1.0, 0.0]]] * routes)
    return f"synthetic{n_boxes}", pc, pt, boxes, 7.08


def bench(name, pc, pt, obs, delta, repeat):
    rows = []
    for i in range(len(pc)):
        args = (pc[i, 0], pc[i, 1], pt[i, 0], pt[i, 1], delta, obs)
        best = None
        for _ in range(repeat):
            t0 = time.perf_counter()
            sk, info = graph.rail_bridge_v2(*args)
            dt = time.perf_counter() - t0
            best = dt if best is None else min(best, dt)
        # The search alone, on a lattice built beforehand.
        sd, ed = graph._cardinal(pt[i, 0], "s_tan"), graph._cardinal(pt[i, 1], "e_tan")
        prob = graph._route_problem(pc[i, 0], pc[i, 1], sd, ed, delta, 2 * delta, graph._TOL_UM,
                                    graph._boxes_array(obs, "obstacle", True), np.zeros((0, 4)), [], 1, 0.5)
        t0 = time.perf_counter()
        settled = prob.route(min_lengths=True, keepouts=True, obstacles=True, pivots=True,
                             no_self_contact=False).settled
        t_search = time.perf_counter() - t0
        faults = route_faults(sk, pc[i, 0], pc[i, 1], pt[i, 0], pt[i, 1], delta=delta, boxes=obs,
                              min_lengths=not info["relaxed"])
        rows.append((info["nodes"], info["settled"], best, settled, t_search, not faults, info["relaxed"]))
    nodes = np.mean([r[0] for r in rows])
    settled = np.mean([r[1] for r in rows])
    ms = 1e3 * np.mean([r[2] for r in rows])
    rate = sum(r[3] for r in rows) / max(sum(r[4] for r in rows), 1e-12)
    ok = sum(r[5] for r in rows)
    relaxed = sum(bool(r[6]) for r in rows)
    print(f"{name:14s} {len(pc):6d} {len(obs):6d} {nodes:10.0f} {settled:10.0f} {ms:9.2f} {rate / 1e6:9.2f}"
          f" {ok:3d}/{len(rows):<3d} {relaxed:7d}")
    return ok == len(rows)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=3)
    a = ap.parse_args()
    print(f"{'scene':14s} {'routes':>6s} {'boxes':>6s} {'nodes':>10s} {'settled':>10s} {'ms/route':>9s}"
          f" {'Mstate/s':>9s} {'rules':>7s} {'relaxed':>7s}")
    all_ok = True
    for path in _scene_dirs():
        all_ok &= bench(*load_scene(path), a.repeat)
    for n in (0, 20, 100, 500):
        all_ok &= bench(*synthetic(n), a.repeat)
    print("every rule met" if all_ok else "SOME ROUTES BREAK A RULE")


if __name__ == "__main__":
    main()
