"""Finetune bench: clay load time, time to the first step, and the step rate of `fit`
for B = 4, 16, 64 routes and N = 6, 24 internal pivots (free mode, straight start,
length matching and route collision on).

Steps per second are measured over the steps after the first, which includes the
compile of the step program for that problem size.

Then the quality of what comes out: per public scene, the crossings, overlaps and smallest gap
that the constrained mode's topology leaves, and per scene and mode the length spread,
crossings, smallest gap and steps of a fit with the recommended settings.

    python bench/fit.py [--clays DIR]

times the programs exported into DIR (``python -m quillmoth_factory.export --out DIR``)
instead of the installed ones, to compare two versions of the programs on one machine.
"""

import argparse
import time
from pathlib import Path

import jax
import jax.numpy as jnp

from quillmoth import kilnward

STEPS = 60
WEIGHTS = dict(length_matching_schedule=10.0, route_collision_schedule=1.0, non_manhattan_schedule=1.0,
               lengthening_schedule=0.01)


def ports(b):
    # A fan of parallel routes, each 40 µm longer than the one below it.
    start = jnp.stack([jnp.zeros(b), 10.0 * jnp.arange(b)], axis=1)
    end = jnp.stack([400.0 + 40.0 * jnp.arange(b), -200.0 - 10.0 * jnp.arange(b)], axis=1)
    return jnp.stack([start, end], axis=1).astype(jnp.float32)


def clay_load_time():
    kilnward._artifact_cache.clear()
    t = time.perf_counter()
    for name in ("step_fn", "step_fn_manhattan", "generate_backbones"):
        kilnward._load_artifact(kilnward._find_clay(name))
    return time.perf_counter() - t


class FirstStepClock:
    """Wraps the step clay to time its first call apart from the others."""

    def __init__(self, clay):
        self.clay, self.times = clay, []

    def call(self, *args):
        t = time.perf_counter()
        out = self.clay.call(*args)
        jax.block_until_ready(out[2])
        self.times.append(time.perf_counter() - t)
        return out


def run(b, n):
    clock = FirstStepClock(kilnward._load_artifact(kilnward._find_clay("step_fn")))
    original = kilnward._load_artifact
    kilnward._load_artifact = lambda path: clock
    try:
        t = time.perf_counter()
        kilnward.fit(ports(b), jnp.tile(jnp.array([[[1.0, 0.0], [0.0, 1.0]]]), (b, 1, 1)), internal_pivots=n,
                     max_steps=STEPS, patience=10 * STEPS, pbar=False, **WEIGHTS)
        total = time.perf_counter() - t
    finally:
        kilnward._load_artifact = original
    rest = clock.times[1:]
    per_step = sum(rest) / len(rest)
    return clock.times[0], per_step, total


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--clays", type=Path, default=None, help="directory of the programs to time")
    args = parser.parse_args()
    if args.clays is not None:
        kilnward.CLAYS_DIR = args.clays
    print(f"clay load (three programs): {clay_load_time() * 1e3:.1f} ms")
    print(f"{'B':>4}{'N':>5}{'first step s':>14}{'ms/step':>10}{'steps/s':>10}{'fit total s':>13}")
    for b in (4, 16, 64):
        for n in (6, 24):
            first, per_step, total = run(b, n)
            print(f"{b:>4}{n:>5}{first:>14.2f}{per_step * 1e3:>10.2f}{1 / per_step:>10.0f}{total:>13.2f}")




# ---------------------------------------------------------------------------
# Quality: what each mode ends with on the public scenes. The checks below are plain numpy and
# share no code with the engine's predicates that the topology and the costs use.
# ---------------------------------------------------------------------------

import json  # noqa: E402

import numpy as np  # noqa: E402

from _scenes import SCENES  # noqa: E402

QUALITY_SCENES = ("lm4", "lbundle8", "straight8", "waypoint6", "fanin16")
QUALITY_STEPS = 1000


def _pt_seg(p, a, b):
    """Distance from points p to segments a-b, broadcast over the leading axes."""
    d = b - a
    den = np.sum(d * d, axis=-1)
    t = np.clip(np.sum((p - a) * d, axis=-1) / np.where(den > 0.0, den, 1.0), 0.0, 1.0)
    return np.hypot(*np.moveaxis(p - (a + t[..., None] * d), -1, 0))


def pair_faults(p, q, tol=1e-6):
    """(crossings, overlaps, gap) of two polylines: proper crossings of any two segments, pieces
    of collinear segments shared over more than ``tol``, and the closest approach."""
    p, q = np.asarray(p, np.float64), np.asarray(q, np.float64)
    a, b = p[:-1, None], p[1:, None]
    c, d = q[None, :-1], q[None, 1:]

    def orient(u, v, w):
        return (v[..., 0] - u[..., 0]) * (w[..., 1] - u[..., 1]) - (v[..., 1] - u[..., 1]) * (w[..., 0] - u[..., 0])

    o1, o2, o3, o4 = orient(a, b, c), orient(a, b, d), orient(c, d, a), orient(c, d, b)
    ext = np.maximum(np.hypot(*np.moveaxis(b - a, -1, 0)), np.hypot(*np.moveaxis(d - c, -1, 0)))
    scale = tol * np.maximum(ext, 1.0)
    proper = (o1 * o2 < 0) & (o3 * o4 < 0) & (np.minimum.reduce([abs(o1), abs(o2), abs(o3), abs(o4)]) > scale)
    gaps = np.minimum.reduce([_pt_seg(a, c, d), _pt_seg(b, c, d), _pt_seg(c, a, b), _pt_seg(d, a, b)])
    gaps = np.where(proper, 0.0, gaps)
    u = (b - a) / np.maximum(np.hypot(*np.moveaxis(b - a, -1, 0)), 1e-300)[..., None]
    s_hi = np.sum((b - a) * u, axis=-1)
    tc, td = np.sum((c - a) * u, axis=-1), np.sum((d - a) * u, axis=-1)
    shared = np.minimum(s_hi, np.maximum(tc, td)) - np.maximum(0.0, np.minimum(tc, td))
    collinear = (np.maximum(abs(o1), abs(o2)) <= scale) & ~proper
    overlaps = collinear & (shared > tol)
    return int(proper.sum()), int(overlaps.sum()), float(gaps.min()) if gaps.size else np.inf


def batch_faults(routes):
    """Summed crossings and overlaps over every pair of routes, and the smallest gap."""
    total_c = total_o = 0
    gap = np.inf
    for i in range(len(routes)):
        for j in range(i + 1, len(routes)):
            c, o, g = pair_faults(routes[i], routes[j])
            total_c, total_o, gap = total_c + c, total_o + o, min(gap, g)
    return total_c, total_o, gap


def load_scene(name):
    s = json.loads((SCENES / f"{name}.json").read_text())
    boxes = np.asarray(s["obstacles"] or np.zeros((0, 4)), np.float32).reshape(-1, 2, 2)
    return s, jnp.asarray(s["port_centers"], jnp.float32), jnp.asarray(s["port_tangents"], jnp.float32), boxes


def topology_routes(name, one_group):
    """Routes (ports included) of the routed input and of the topology built from it."""
    from quillmoth.bends import BendModel
    from quillmoth.initialization import initialize_manhattan
    from quillmoth.orthobind import extract_topology

    s, pc, pt, boxes = load_scene(name)
    factor = BendModel.resolve("euler", 0.5, False).init_clearance_90
    r = float(s["min_radius"])
    inner = np.asarray(initialize_manhattan(pc, pt, 6, r * factor, 0, obstacle_bboxes=jnp.asarray(boxes) if len(boxes)
                                            else None, bend_runway_factor=factor), np.float64)
    pcn = np.asarray(pc, np.float64)
    routed = [np.vstack([pcn[b, 0], inner[b], pcn[b, 1]]) for b in range(len(pcn))]
    groups = [list(range(len(pcn)))] if one_group else s["length_matching_groups"]
    topo, _, _ = extract_topology(inner, pcn, np.asarray(pt), r, length_matching_groups=groups,
                                  obstacle_bboxes=boxes if len(boxes) else None, route_spacing=s["route_spacing"],
                                  bend_runway_factor=factor)
    c0 = np.asarray(topo["corners0"], np.float64)
    last = np.asarray(topo["last_valid"])
    return routed, [c0[b, : last[b] + 1] for b in range(len(c0))], topo


def topology_table(names=None, skip=("large64",)):
    """Per scene, with the scene's groups and with one group of all routes: crossings/overlaps of
    the routed input and of the topology, the topology's smallest gap between routes and the
    routes it reports without length freedom. `names`: the scenes (default all); `skip`: scenes
    whose routing alone takes minutes."""
    print(f"{'scene':<12}{'groups':<8}{'input c/o':>10}{'topology c/o':>14}{'gap':>8}  dof_missing")
    for path in sorted(p for p in SCENES.glob("*.json") if p.stem not in skip and (names is None or p.stem in names)):
        for one_group in (False, True):
            routed, built, topo = topology_routes(path.stem, one_group)
            ci, oi, _ = batch_faults(routed)
            ct, ot, gap = batch_faults(built)
            print(f"{path.stem:<12}{'all' if one_group else 'scene':<8}{f'{ci}/{oi}':>10}{f'{ct}/{ot}':>14}"
                  f"{gap:>8.2f}  {topo['dof_missing']}")


# The settings fit's documentation recommends, per mode; the constrained mode's clearance is
# set through route_collision_width (see fit's docstring).
FREE = dict(length_matching_schedule=1.0,
            non_manhattan_schedule={"initial": 1.0, "final": 4.0, "start": 0.3, "end": 0.5},
            bending_schedule=2.0, route_collision_schedule=1.0, port_straightening_schedule=1.0,
            lengthening_schedule=0.05, lr_decay="cosine")
CONSTRAINED = dict(orthobind=True, length_matching_schedule=1.0, route_collision_schedule=4.0,
                   min_radius_violation_schedule=1.0, lengthening_schedule=0.05, lr_decay="cosine")


def fit_scene(name, constrained):
    """(length spread of the matched routes in µm, crossings + overlaps, smallest gap, steps) of a
    fit from the scene's ports (waypoints left out) with the recommended settings."""
    s, pc, pt, boxes = load_scene(name)
    groups = s["length_matching_groups"]
    spacing = float(s["route_spacing"])
    kw = dict(CONSTRAINED, route_spacing=spacing, route_collision_width=spacing) if constrained else dict(FREE)
    if len(boxes):
        kw["obstacle_collision_schedule"] = 1.0
    res = kilnward.fit(pc, pt, internal_pivots=8, min_radius=float(s["min_radius"]), initialization="manhattan",
                       max_steps=QUALITY_STEPS, length_matching_groups=groups, pbar=False,
                       obstacle_bboxes=jnp.asarray(boxes) if len(boxes) else None, **kw)
    best = next(m for m in res["costs_history"] if m["pivots"] is res["pivots"])
    lengths = np.asarray(best["route_lengths"], np.float64)
    matched = groups if groups else [list(range(len(lengths)))]
    spread = max(float(np.ptp(lengths[g])) for g in matched)
    P = np.asarray(res["pivots"], np.float64)
    c, o, gap = batch_faults(list(P))
    return spread, c + o, gap, res["steps"]


def fit_table(names=QUALITY_SCENES):
    print(f"{'scene':<12}{'mode':<13}{'spread um':>10}{'cross+ovl':>10}{'min gap':>9}{'steps':>7}")
    for name in names:
        for constrained in (False, True):
            spread, faults, gap, steps = fit_scene(name, constrained)
            print(f"{name:<12}{'constrained' if constrained else 'free':<13}{spread:>10.2f}{faults:>10}"
                  f"{gap:>9.2f}{steps:>7}")


if __name__ == "__main__":
    main()
    print()
    topology_table()
    print()
    fit_table()
