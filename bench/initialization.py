"""Route initialization on every bench scene: which strategy won, whether the bundle
is clean, its faults and the time taken.

    .venv/bin/python bench/initialization.py [--full] [scene-name ...]

Negotiated routing of a group above 32 routes takes minutes, so by default its
candidate is left out there (the chain skips it as it skips a failed one) and the
table says so; --full tries it on every scene.
"""

import json
import sys
import time
import warnings
from pathlib import Path

import numpy as np

from quillmoth import initialization as init

from _scenes import SCENES  # noqa: E402


def load(path):
    d = json.loads(Path(path).read_text())
    waypoints = d.get("waypoints")
    if waypoints is not None:
        waypoints = [None if not w else [(tuple(p), pin) for p, pin in w] for w in waypoints]
    return {
        "name": d["name"],
        "port_centers": np.array(d["port_centers"], dtype=float),
        "port_tangents": np.array(d["port_tangents"], dtype=float),
        "obstacles": [tuple(float(v) for v in o) for o in d.get("obstacles") or []],
        "offset": float(d["min_radius"]) * init._EULER_FACTOR,
        "route_spacing": float(d.get("route_spacing", 3.0)),
        "waypoints": waypoints,
        "waypoint_shared": None,
    }


def with_shared_waypoints(scene):
    """The same scene with the waypoints that every route names handed over as one
    shared group, so the bundle is routed along one backbone through them."""
    wps = scene["waypoints"]
    if not wps or any(w != wps[0] for w in wps) or not wps[0]:
        return None
    return scene | {"name": scene["name"] + " shared", "waypoint_shared": [(list(range(len(wps))), wps[0])]}


class WinnerProbe:
    """Records which strategy produced each returned skeleton list, by identity."""

    def __init__(self):
        self.made = {}
        self.saved = {}

    def _wrap(self, name, label_of):
        original = getattr(init, name)

        def wrapped(pc, pt, params, *rest):
            out = original(pc, pt, params, *rest)
            self.made[id(out)] = (label_of(params), out)
            return out

        self.saved[name] = original
        setattr(init, name, wrapped)

    def __enter__(self):
        def bundle_label(params):
            if not params.iterative_bundle_routing:
                return "backbone offset"
            if params.obstacles == [] and params.route_skeletons is None:
                return "obstacle-free"
            return "iterative/drop"

        self._wrap("_route_bundle", bundle_label)
        for name, label in [
            ("_route_negotiated", "negotiated"),
            ("_route_mixed", "mixed"),
            ("_route_single", "single"),
            ("_route_waypoints", "waypoints"),
        ]:
            self._wrap(name, lambda params, label=label: label)
        return self

    def __exit__(self, *exc):
        for name, fn in self.saved.items():
            setattr(init, name, fn)

    def winner(self, result):
        entry = self.made.get(id(result))
        return entry[0] if entry else "?"


NEGOTIATED_MAX_ROUTES = 32


def _negotiation_left_out(*args):
    raise RuntimeError("left out")


def run(scene, negotiated_max=None):
    skip = negotiated_max is not None and len(scene["port_centers"]) > negotiated_max
    saved = init._route_negotiated
    if skip:
        init._route_negotiated = _negotiation_left_out
    try:
        return _run(scene) | {"negotiated": "left out" if skip else "tried"}
    finally:
        init._route_negotiated = saved


def _run(scene):
    with WinnerProbe() as probe, warnings.catch_warnings(record=True) as rec:
        warnings.simplefilter("always")
        t0 = time.perf_counter()
        skels = init.build_skeletons(
            scene["port_centers"],
            scene["port_tangents"],
            scene["offset"],
            obstacles=scene["obstacles"],
            route_spacing=scene["route_spacing"],
            waypoints=scene["waypoints"],
            waypoint_shared=scene["waypoint_shared"],
        )
        ms = (time.perf_counter() - t0) * 1e3
    t1 = time.perf_counter()
    score = init._score_bundle(
        skels, scene["port_centers"], terminal_min=scene["offset"], obstacles=scene["obstacles"]
    )
    score_ms = (time.perf_counter() - t1) * 1e3
    label = probe.winner(skels)
    if label == "iterative/drop":
        # The drop rounds route with fewer obstacles than the bundle was given.
        label = "obstacle drop" if any("Gave up" in str(w.message) for w in rec) else "iterative"
    return {
        "scene": scene["name"],
        "routes": len(skels),
        "strategy": label,
        "clean": score.is_clean,
        "crossings": score.crossings,
        "overlaps": score.overlaps,
        "obstacle hits": score.obstacle_boxes,
        "faults": score.describe(obstacles=scene["obstacles"]),
        "ms": ms,
        "score ms": score_ms,
        "warnings": len([w for w in rec if issubclass(w.category, UserWarning)]),
    }


def main(argv):
    negotiated_max = NEGOTIATED_MAX_ROUTES
    if argv[:1] == ["--full"]:
        negotiated_max, argv = None, argv[1:]
    paths = sorted(SCENES.glob("*.json"))
    if argv:
        paths = [p for p in paths if p.stem in argv]
    scenes = []
    for p in paths:
        scenes.append(load(p))
        shared = with_shared_waypoints(scenes[-1])
        if shared is not None:
            scenes.append(shared)
    rows = []
    for scene in scenes:
        rows.append(run(scene, negotiated_max))
        print(f"# {scene['name']}: {rows[-1]['ms']:.0f} ms", file=sys.stderr, flush=True)
    cols = ["scene", "routes", "strategy", "clean", "crossings", "overlaps", "obstacle hits", "ms", "score ms",
            "warnings", "negotiated"]
    fmt = {"ms": "{:.1f}", "score ms": "{:.2f}"}
    cells = [[fmt.get(c, "{}").format(r[c]) for c in cols] for r in rows]
    widths = [max(len(c), *(len(row[i]) for row in cells)) for i, c in enumerate(cols)]
    print("  ".join(c.ljust(w) for c, w in zip(cols, widths)))
    for row in cells:
        print("  ".join(v.ljust(w) for v, w in zip(row, widths)))
    dirty = [r for r in rows if not r["clean"]]
    if dirty:
        print()
        for r in dirty:
            print(f"{r['scene']}: {r['faults']}")


if __name__ == "__main__":
    main(sys.argv[1:])
