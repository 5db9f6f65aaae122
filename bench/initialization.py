"""Route initialization on every bench scene: which strategy won, whether the bundle
is clean, its faults and the time taken.

    .venv/bin/python bench/initialization.py [--full] [scene-name ...]
    .venv/bin/python bench/initialization.py --fuzz FIRST COUNT
    .venv/bin/python bench/initialization.py --fuzz-member-by-member FIRST COUNT
    .venv/bin/python bench/initialization.py --peer [--json FILE] [scene-name ...]
    .venv/bin/python bench/initialization.py --fuzz-lengths FIRST COUNT [--json FILE]
    .venv/bin/python bench/initialization.py --ladder [S L U fan]

Then every bench scene's segments too short for the bends at their ends, per strategy,
and the default path (nothing left out) on large64 and on a bundle twice its size
through 60 boxes: time, winner and this file's own checks.

--fuzz runs build_skeletons with defaults on the random scenes of the shared bench
(fuzz_scenes.py) and prints a line per seed (ending in "negotiation" where the chain
reached negotiated routing) and a summary with the count of those. Clean there is judged by
this file's own check (`independent_faults`, with the scene's spacing from other
routes' ports and nothing behind them, one runway plus the spacing deep), not by the
router's scoring. The other tables' independent checks look behind the ports too.
--fuzz-member-by-member FIRST COUNT routes the bundles paired by pairsort among those
seeds member by member alone and counts the clean ones, by the score and by that check.

--peer runs the port layouts of another router's samples (scenes-peer beside the
bench scenes) and the public scenes with defaults and prints, per scene, clean by
`independent_faults`, total length, bends and time, with that router's figures from
the folder's README beside them; then the totals of each set. --fuzz-lengths prints
the same figures per fuzz seed and their totals. --json FILE also writes the rows,
so two builds can be compared scene by scene.

--ladder routes the regular bundles of the size ladder (tests/conftest.py's
`ladder_bundle`: S, L, U and fan, n = 32 .. 256, without and with boxes) with defaults,
negotiation left in, and prints time, winner, clean by `independent_faults`, bends per
route and whether negotiation was reached; the default run ends with it.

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

from _scenes import SCENES, large_bundle  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from conftest import behind_ports  # noqa: E402


def load(path):
    return scene_of(json.loads(Path(path).read_text()))


def scene_of(d):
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

    def _wrap(self, where, name, label_of):
        original = getattr(where, name)

        def wrapped(pc, pt, params, *rest):
            self.backbone_unfit = False
            out = original(pc, pt, params, *rest)
            self.made[id(out)] = (label_of(params), out)
            return out

        self.saved[where, name] = original
        setattr(where, name, wrapped)

    def __enter__(self):
        def bundle_label(params):
            if not params.iterative_bundle_routing:
                # A backbone that cannot hold its members hands the bundle to member by member.
                return "iterative (unfit backbone)" if self.backbone_unfit else "backbone offset"
            if params.obstacles == [] and params.route_skeletons is None:
                return "obstacle-free"
            return "iterative/drop"

        backbone = init.bundle.bundle_backbone_v2

        def watched_backbone(*args, **kw):
            skels, info = backbone(*args, **kw)
            self.backbone_unfit = self.backbone_unfit or "unfit" in info
            return skels, info

        self.saved[init.bundle, "bundle_backbone_v2"] = backbone
        init.bundle.bundle_backbone_v2 = watched_backbone
        self._wrap(init.bundle, "_route_bundle", bundle_label)
        for where, name, label in [
            (init.negotiated, "_route_negotiated", "negotiated"),
            (init.mixed, "_route_mixed", "mixed"),
            (init.single, "_route_single", "single"),
            (init.waypoints, "_route_waypoints", "waypoints"),
        ]:
            self._wrap(where, name, lambda params, label=label: label)
        return self

    def __exit__(self, *exc):
        for (where, name), fn in self.saved.items():
            setattr(where, name, fn)

    def winner(self, result):
        entry = self.made.get(id(result))
        return entry[0] if entry else "?"


NEGOTIATED_MAX_ROUTES = 32


def _negotiation_left_out(*args):
    raise RuntimeError("left out")


def run(scene, negotiated_max=None):
    skip = negotiated_max is not None and len(scene["port_centers"]) > negotiated_max
    saved = init.negotiated._route_negotiated
    if skip:
        init.negotiated._route_negotiated = _negotiation_left_out
    try:
        return _run(scene) | {"negotiated": "left out" if skip else "tried"}
    finally:
        init.negotiated._route_negotiated = saved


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
        "skeletons": skels,
    }


def _segments(k):
    k = np.asarray(k, dtype=float)
    return np.minimum(k[:-1], k[1:]), np.maximum(k[:-1], k[1:])


def _port_gaps(skels, pc, pt, spacing, tol=2e-3):
    """(i, j, distance) where route i passes a port of route j closer than `spacing`
    (its own port closer to that one, across the port's tangent, lowers the bound)."""
    found = []
    for i, k in enumerate(skels):
        k = np.asarray(k, dtype=float)
        if k.ndim != 2 or len(k) < 2:
            continue
        a, b = k[:-1], k[1:]
        ab = b - a
        n2 = np.maximum((ab * ab).sum(axis=1), 1e-300)
        for j in range(len(skels)):
            if j == i:
                continue
            for end in (0, 1):
                q, t = pc[j, end], pt[j, end] / np.hypot(*pt[j, end])
                bound = spacing
                for own in pc[i]:
                    if np.hypot(*(own - q)) < spacing:
                        bound = min(bound, abs(t[0] * (own - q)[1] - t[1] * (own - q)[0]))
                s = np.clip(((q - a) * ab).sum(axis=1) / n2, 0.0, 1.0)
                d = float(np.hypot(*(a + s[:, None] * ab - q).T).min())
                if d < bound - tol:
                    found.append((i, j, d))
    return found


def _runs_back(k):
    """The route turns straight back, or two segments that are not neighbours meet."""
    d = np.diff(k, axis=0)
    if np.any((d[:-1] * d[1:]).sum(axis=1) < 0):
        return True
    lo, hi = _segments(k)
    meet = ((lo[:, None] <= hi[None]) & (lo[None] <= hi[:, None])).all(axis=2)
    return bool(np.triu(meet, 2).any())


def independent_faults(skels, pc, pt, obstacles, tol=1e-6, spacing=0.0, behind=None):
    """Faults of a bundle found without the router's code: a route that does not end
    on its ports, has a diagonal or zero segment, leaves or enters a port off its
    tangent, runs back over itself, or runs through a box interior; two routes that
    cross or touch; with `spacing`, a route closer than that to another route's port;
    with `behind` = (spacing, runway), a route behind another route's port, where its
    device stands (the tests' `behind_ports`)."""
    faults = []
    segs = []
    boxes = np.asarray(obstacles, dtype=float).reshape(-1, 4)
    for i, k in enumerate(skels):
        k = np.asarray(k, dtype=float)
        if k.ndim != 2 or len(k) < 2:
            faults.append(f"route {i}: not a polyline")
            segs.append(None)
            continue
        if np.abs(k[0] - pc[i, 0]).max() > tol or np.abs(k[-1] - pc[i, 1]).max() > tol:
            faults.append(f"route {i}: off its ports")
        d = np.diff(k, axis=0)
        if np.any((np.abs(d[:, 0]) > tol) == (np.abs(d[:, 1]) > tol)):
            faults.append(f"route {i}: diagonal or zero segment")
        for leg, tan in ((d[0], pt[i, 0]), (-d[-1], pt[i, 1])):
            if leg @ tan <= tol or abs(leg[0] * tan[1] - leg[1] * tan[0]) > tol:
                faults.append(f"route {i}: leg off the port tangent")
        lo, hi = _segments(k)
        # An axis-parallel segment runs through a box when it overlaps the box interior.
        inside = ((lo[:, None, 0] < boxes[None, :, 2] - tol) & (hi[:, None, 0] > boxes[None, :, 0] + tol)
                  & (lo[:, None, 1] < boxes[None, :, 3] - tol) & (hi[:, None, 1] > boxes[None, :, 1] + tol))
        if inside.any():
            faults.append(f"route {i}: through {int(inside.any(axis=0).sum())} box(es)")
        if _runs_back(k):
            faults.append(f"route {i}: runs back over itself")
        segs.append((lo, hi))
    for i in range(len(segs)):
        for j in range(i + 1, len(segs)):
            if segs[i] is None or segs[j] is None:
                continue
            (alo, ahi), (blo, bhi) = segs[i], segs[j]
            if np.any(((alo[:, None] <= bhi[None] + tol) & (blo[None] <= ahi[:, None] + tol)).all(axis=2)):
                faults.append(f"routes {i} and {j} cross or touch")
    if spacing > 0 and all(s is not None for s in segs):
        faults += [f"route {i} passes {d:.3g} from a port of route {j}" for i, j, d in _port_gaps(skels, pc, pt, spacing)]
    if behind is not None and all(s is not None for s in segs):
        faults += [f"route {i} passes behind a port of route {j}" for i, j, _end in behind_ports(skels, pc, pt, *behind)]
    return faults


def _device_room(scene):
    """`independent_faults`' `behind` for a scene: its spacing and runway."""
    return scene["route_spacing"], scene["offset"]


def short_segments(skels, delta):
    """Segments shorter than the bends at their ends need: a port leg under one
    runway `delta`, an interior run under two. A straight route has no bend. Bundle
    routes come as float32, so a run of exactly the runway may fall a few float32
    steps of its coordinates short of it."""
    n = 0
    for k in skels:
        k = np.asarray(k, dtype=float)
        lengths = np.abs(np.diff(k, axis=0)).sum(axis=1)
        if len(lengths) < 2:
            continue
        tol = 1e-6 * (1.0 + np.abs(k).max())
        n += int(lengths[0] < delta - tol) + int(lengths[-1] < delta - tol)
        n += int(np.count_nonzero(lengths[1:-1] < 2 * delta - tol))
    return n


def _fuzz_scene(seed):
    sys.path.insert(0, str(SCENES.parent))
    from fuzz_scenes import scene

    s = scene(seed)
    return {
        "name": f"fuzz{seed}",
        "port_centers": s["pc"],
        "port_tangents": s["pt"],
        "obstacles": [tuple(map(float, b)) for b in s["obstacles"]],
        "offset": s["delta"],
        "route_spacing": s["spacing"],
        "waypoints": None,
        "waypoint_shared": None,
        "pairing": s["pairing"],
    }


def _run_counting_negotiation(scene):
    """`_run`, and whether the chain reached negotiated routing on the way."""
    reached = []
    negotiated = init.negotiated._route_negotiated

    def counted(*args, **kw):
        reached.append(1)
        return negotiated(*args, **kw)

    init.negotiated._route_negotiated = counted
    try:
        return _run(scene), bool(reached)
    finally:
        init.negotiated._route_negotiated = negotiated


def fuzz(first, count):
    times, clean, unwarned_faulty, negotiating = [], 0, [], 0
    for seed in range(first, first + count):
        sc = _fuzz_scene(seed)
        r, reached = _run_counting_negotiation(sc)
        negotiating += reached
        faults = independent_faults(r["skeletons"], sc["port_centers"], sc["port_tangents"], sc["obstacles"],
                                    spacing=sc["route_spacing"], behind=_device_room(sc))
        times.append(r["ms"] / 1e3)
        clean += not faults
        if faults and not r["warnings"]:
            unwarned_faulty.append(seed)
        print(f"seed {seed:4d}  B {r['routes']:3d}  {sc['pairing']:8s}  {r['ms'] / 1e3:8.2f} s  "
              f"{r['strategy']:16s} {'clean' if not faults else f'{len(faults)} faults':10s} "
              f"short {short_segments(r['skeletons'], sc['offset']):3d}  warnings {r['warnings']}"
              f"{'  negotiation' if reached else ''}", flush=True)
    print(f"fuzz seeds {first}..{first + count - 1}: median {np.median(times):.2f} s, max {max(times):.2f} s, "
          f"over 30 s {sum(t > 30 for t in times)}, clean {clean}/{count}, "
          f"faulty without a warning {len(unwarned_faulty)} {unwarned_faulty}, reached negotiation {negotiating}")


def fuzz_member_by_member(first, count):
    """Member by member alone (iterative_bundle_routing) on the fuzz seeds whose ports
    were paired by pairsort: is it clean by the chain's score and by this file's check?"""
    rows = []
    for seed in range(first, first + count):
        sc = _fuzz_scene(seed)
        if sc["pairing"] != "pairsort":
            continue
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            t0 = time.perf_counter()
            skels = init.build_skeletons(sc["port_centers"], sc["port_tangents"], sc["offset"],
                                         obstacles=sc["obstacles"], route_spacing=sc["route_spacing"],
                                         iterative_bundle_routing=True)
            dt = time.perf_counter() - t0
        score = init._score_bundle(skels, sc["port_centers"], terminal_min=sc["offset"], obstacles=sc["obstacles"],
                                   port_tangents=sc["port_tangents"])
        faults = independent_faults(skels, sc["port_centers"], sc["port_tangents"], sc["obstacles"])
        rows.append((score.is_clean, not faults, dt))
        print(f"seed {seed:4d}  B {len(skels):3d}  {dt:6.2f} s  score {'clean' if score.is_clean else 'faulty':6s}  "
              f"check {'clean' if not faults else f'{len(faults)} faults'}", flush=True)
    print(f"member by member on the pairsort seeds of {first}..{first + count - 1}: {len(rows)} bundles, "
          f"clean by the score {sum(r[0] for r in rows)}, by the independent check {sum(r[1] for r in rows)}, "
          f"{sum(r[2] for r in rows):.1f} s in all")


PEER_SCENES = SCENES.parent / "scenes-peer"


def route_length_bends(skels):
    """Total length and bends of a bundle: a bend is a corner of a route, a point
    where it turns; a route that is missing counts neither."""
    length, bends = 0.0, 0
    for k in skels:
        if k is None:
            continue
        d = np.diff(np.asarray(k, dtype=float), axis=0)
        d = d[np.abs(d).sum(axis=1) > 0]
        length += float(np.abs(d).sum())
        if len(d) > 1:
            turn = d[1:, 0] * d[:-1, 1] - d[1:, 1] * d[:-1, 0]
            bends += int(np.count_nonzero(np.abs(turn) > 1e-12))
    return length, bends


def peer_figures():
    """The other router's figures per scene, from the README table beside the scenes."""
    figures = {}
    readme = PEER_SCENES / "README.md"
    if not readme.is_file():
        return figures
    for line in readme.read_text().splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) >= 3 and (PEER_SCENES / f"{cells[0]}.json").is_file():
            figures[cells[0]] = cells[2]
    return figures


def figures_row(scene):
    """One scene routed with defaults, judged by `independent_faults`."""
    r = _run(scene)
    faults = independent_faults(r["skeletons"], scene["port_centers"], scene["port_tangents"], scene["obstacles"],
                                behind=_device_room(scene))
    length, bends = route_length_bends(r["skeletons"])
    return {"scene": scene["name"], "routes": r["routes"], "clean": not faults, "faults": len(faults),
            "length": length, "bends": bends, "short": short_segments(r["skeletons"], scene["offset"]),
            "s": r["ms"] / 1e3, "warnings": r["warnings"], "strategy": r["strategy"]}


def _print_figures(row, peer=""):
    verdict = "clean" if row["clean"] else f"{row['faults']} faults"
    print(f"{row['scene']:18s} {row['routes']:4d}  {verdict:10s} {row['length']:12.1f} {row['bends']:6d} "
          f"{row['short']:6d} {row['s']:8.3f} s  {row['strategy']:16s} warn {row['warnings']:2d}  {peer}", flush=True)


def _print_totals(label, rows):
    print(f"{label}: {len(rows)} scenes, clean {sum(r['clean'] for r in rows)}, "
          f"length {sum(r['length'] for r in rows):.1f}, bends {sum(r['bends'] for r in rows)}, "
          f"short segments {sum(r['short'] for r in rows)}, "
          f"{sum(r['s'] for r in rows):.2f} s, faulty without a warning "
          f"{[r['scene'] for r in rows if not r['clean'] and not r['warnings']]}", flush=True)


def _write_json(path, rows):
    if path:
        Path(path).write_text(json.dumps(rows, indent=1))


def peer_table(names=(), json_path=None):
    """The peer's sample layouts and the public scenes, with the peer's figures beside."""
    figures = peer_figures()
    print(f"{'scene':18s} {'B':>4s}  {'verdict':10s} {'length um':>12s} {'bends':>6s} {'short':>6s} {'time':>10s}  "
          f"{'strategy':16s} {'':7s}  peer: clean, length um, bends")
    rows = {}
    for label, folder in (("peer scenes", PEER_SCENES), ("public scenes", SCENES)):
        rows[label] = []
        for p in sorted(folder.glob("*.json")):
            if names and p.stem not in names:
                continue
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")  # _run records its own; a load may warn of nothing here
                scene = load(p)
            rows[label].append(figures_row(scene))
            _print_figures(rows[label][-1], figures.get(p.stem, ""))
    for label, rs in rows.items():
        _print_totals(label, rs)
    _write_json(json_path, rows)


def fuzz_lengths(first, count, json_path=None):
    """Length, bends and the independent verdict per fuzz seed, and their totals."""
    rows = []
    for seed in range(first, first + count):
        rows.append(figures_row(_fuzz_scene(seed)))
        _print_figures(rows[-1])
    _print_totals(f"fuzz seeds {first}..{first + count - 1}", rows)
    _write_json(json_path, rows)


STRATEGIES = {
    "backbone": dict(backbone_bundle_routing=True),
    "member by member": dict(iterative_bundle_routing=True),
    "negotiated": dict(negotiated_bundle_routing=True),
}


def short_table(scenes, negotiated_max):
    """Segments too short for their bends, per scene and strategy forced by its flag."""
    print("\nsegments shorter than their bends need (port legs < 1 runway, interior runs < 2)")
    print(f"{'scene':24s} " + " ".join(f"{name:>16s}" for name in STRATEGIES))
    for scene in scenes:
        cells = []
        for name, flags in STRATEGIES.items():
            if name == "negotiated" and negotiated_max is not None and len(scene["port_centers"]) > negotiated_max:
                cells.append("left out")
                continue
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                skels = init.build_skeletons(
                    scene["port_centers"], scene["port_tangents"], scene["offset"], obstacles=scene["obstacles"],
                    route_spacing=scene["route_spacing"], waypoints=scene["waypoints"],
                    waypoint_shared=scene["waypoint_shared"], **flags,
                )
            cells.append(str(short_segments(skels, scene["offset"])))
        print(f"{scene['name']:24s} " + " ".join(f"{c:>16s}" for c in cells), flush=True)


def default_path(scene):
    """build_skeletons with every default, nothing left out, judged by the independent check."""
    r = _run(scene)
    faults = independent_faults(r["skeletons"], scene["port_centers"], scene["port_tangents"], scene["obstacles"],
                                behind=_device_room(scene))
    print(f"{scene['name']:14s} routes {r['routes']:4d}  boxes {len(scene['obstacles']):3d}  {r['ms'] / 1e3:8.2f} s  "
          f"winner {r['strategy']:16s} independent check: {'clean' if not faults else f'{len(faults)} faults'}  "
          f"short segments {short_segments(r['skeletons'], scene['offset'])}  warnings {r['warnings']}", flush=True)
    for f in faults[:10]:
        print(f"    {f}")


LADDER_SIZES = (32, 64, 128, 200, 256)


def ladder(kinds=None):
    """The regular bundles of the size ladder through build_skeletons with defaults."""
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
    from conftest import LADDER_KINDS, ladder_bundle

    print(f"\n{'bundle':8s} {'routes':>6s} {'boxes':>5s} {'s':>8s}  {'winner':26s} {'independent check':18s} "
          f"{'bends/route':>11s}  negotiation")
    for kind in kinds or LADDER_KINDS:
        for boxes in (False, True):
            for n in LADDER_SIZES:
                pc, pt, obstacles = ladder_bundle(kind, n, boxes)
                scene = {"name": kind, "port_centers": pc, "port_tangents": pt, "obstacles": obstacles,
                         "offset": 7.08, "route_spacing": 3.0, "waypoints": None, "waypoint_shared": None}
                r, reached = _run_counting_negotiation(scene)
                faults = independent_faults(r["skeletons"], pc, pt, obstacles, behind=_device_room(scene))
                per_route = np.mean([len(np.asarray(k)) - 2 for k in r["skeletons"]])
                print(f"{kind:8s} {n:6d} {len(obstacles):5d} {r['ms'] / 1e3:8.2f}  {r['strategy']:26s} "
                      f"{'clean' if not faults else f'{len(faults)} faults':18s} {per_route:11.2f}  "
                      f"{'reached' if reached else 'no'}", flush=True)


def _json_flag(argv):
    if "--json" in argv:
        i = argv.index("--json")
        return argv[i + 1], argv[:i] + argv[i + 2:]
    return None, argv


def main(argv):
    if argv[:1] == ["--ladder"]:
        ladder(argv[1:])
        return
    if argv[:1] == ["--peer"]:
        json_path, names = _json_flag(argv[1:])
        peer_table(names, json_path)
        return
    if argv[:1] == ["--fuzz-lengths"]:
        json_path, rest = _json_flag(argv[1:])
        fuzz_lengths(int(rest[0]), int(rest[1]), json_path)
        return
    if argv[:1] == ["--fuzz"]:
        fuzz(int(argv[1]), int(argv[2]))
        return
    if argv[:1] == ["--fuzz-member-by-member"]:
        fuzz_member_by_member(int(argv[1]), int(argv[2]))
        return
    negotiated_max = NEGOTIATED_MAX_ROUTES
    if argv[:1] == ["--full"]:
        negotiated_max, argv = None, argv[1:]
    if argv[:1] in (["--help"], ["-h"]):
        print(__doc__)
        return
    paths = sorted(SCENES.glob("*.json"))
    if argv:
        unknown = sorted(set(argv) - {p.stem for p in paths})
        if unknown:
            sys.exit(f"no bench scene named {', '.join(unknown)}; --help lists the options")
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
    short_table(scenes, negotiated_max)
    if not argv:
        print("\ndefault path")
        default_path(load(SCENES / "large64.json"))
        default_path(scene_of(large_bundle(128, 60, scale=2.0)))
        ladder()


if __name__ == "__main__":
    main(sys.argv[1:])
