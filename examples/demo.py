"""The main job of quillmoth, end to end.

1. Bend geometry: the runway and drawn length of a 90-degree bend per unit radius.
2. Routing: one connection around two boxes, one through two waypoints, the channel4
   bundle by backbone and member by member (the two strategies `build_skeletons` tries
   first), and the obstacles16 scene through the strategy chain of `build_skeletons`.
3. Refinement: the lm4 length-matching group, routed Manhattan and refined with
   `kilnward.fit` in the free and in the constrained (rail) mode; tables of route lengths and bend counts before and after, and
   the refined routes drawn with their Euler bends.

Everything is drawn into demo.png.
"""

import json
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import jax.numpy as jnp  # noqa: E402
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

from quillmoth import kilnward  # noqa: E402
from quillmoth.bends import INIT_EULER_CLEARANCE_90, BendModel, attach_smooth_paths  # noqa: E402
from quillmoth.initialization import build_skeletons  # noqa: E402
from quillmoth.manhattan_router.bundle import bundle_backbone_v2, bundle_rail_bridge_v2  # noqa: E402
from quillmoth.manhattan_router.graph import Obstacle, rail_bridge_v2  # noqa: E402
from quillmoth.manhattan_router.waypoints import route_waypoints_v2  # noqa: E402

SCENES = Path(__file__).resolve().parent / "scenes"
MODELS = {"Euler p 0.5": BendModel.euler(0.5), "Euler p 1.0": BendModel.euler(1.0), "circular arc": BendModel.arc()}


def load(name):
    d = json.loads((SCENES / f"{name}.json").read_text())
    d["port_centers"] = np.asarray(d["port_centers"], float)
    d["port_tangents"] = np.asarray(d["port_tangents"], float)
    d["delta"] = d["min_radius"] * INIT_EULER_CLEARANCE_90
    return d


def boxes(ax, rows, label="obstacle"):
    for k, (x0, y0, x1, y1) in enumerate(rows):
        ax.add_patch(plt.Rectangle((x0, y0), x1 - x0, y1 - y0, color="0.85", zorder=0, label=None if k else label))


def colours(n):
    """n distinct route colours: tab10 up to ten routes, tab20 up to twenty."""
    cmap = plt.get_cmap("tab10" if n <= 10 else "tab20")
    return [cmap(i % cmap.N) for i in range(n)]


def ports(ax, pc):
    """Start ports as triangles, end ports as squares."""
    pc = np.asarray(pc, float).reshape(-1, 2, 2)
    ax.plot(pc[:, 0, 0], pc[:, 0, 1], "k>", ms=4, ls="none", label="start ports", zorder=3)
    ax.plot(pc[:, 1, 0], pc[:, 1, 1], "ks", ms=3, ls="none", mfc="none", label="end ports", zorder=3)


def finish(ax, title, loc="best", ncol=1, below=False):
    ax.set_title(title, fontsize=10)
    ax.set_xlabel("x (µm)")
    ax.set_ylabel("y (µm)")
    if below:  # a long legend goes under the panel, clear of the routes
        ax.legend(fontsize=6, loc="upper center", bbox_to_anchor=(0.5, -0.16), ncol=ncol)
    else:
        ax.legend(fontsize=6, loc=loc, ncol=ncol)


def caption(ax, text, width=78):
    import textwrap

    ax.text(0.0, -0.13, textwrap.fill(text, width), transform=ax.transAxes, fontsize=7, va="top")


def corners(poly, tol=1e-6, min_turn=0.05):
    """Indices of the points where a polyline turns by more than `min_turn` radians."""
    p = np.asarray(poly, float)
    d = np.diff(p, axis=0)
    keep = np.flatnonzero(np.hypot(d[:, 0], d[:, 1]) > tol)
    u = d[keep] / np.hypot(d[keep, 0], d[keep, 1])[:, None]
    turn = np.abs(u[1:, 0] * u[:-1, 1] - u[1:, 1] * u[:-1, 0]) > np.sin(min_turn)
    return [int(keep[k + 1]) for k in np.flatnonzero(turn)]


def short_steps(poly, shortest, tol=0.01):
    """(length, x, y) of the runs between two bends that are shorter than `shortest` by more
    than `tol`: steps that leave no room for both of their bends. A run short by less than
    `tol` (10 nm) draws the same, and would print as long as `shortest`."""
    p = np.asarray(poly, float)
    c = corners(p)
    out = []
    for a, b in zip(c[:-1], c[1:]):
        n = float(np.hypot(*(p[b] - p[a])))
        if n < shortest - tol:
            out.append((n, *(0.5 * (p[a] + p[b]))))
    return out


def bend_count(poly):
    """Corners of a polyline: turns sharper than 0.05 rad between non-empty segments."""
    return len(corners(poly))


def bends_table():
    print("90-degree bend, per unit radius")
    print(f"{'bend':<14}{'runway':>10}{'length':>10}")
    for name, model in MODELS.items():
        print(f"{name:<14}{model.runway_90:>10.6f}{model.length_90:>10.6f}")


def single_routes(ax):
    two = [Obstacle(60, -40, 120, 25), Obstacle(170, -10, 230, 80)]
    sk, info = rail_bridge_v2(np.array([0.0, 0.0]), np.array([300.0, 40.0]), np.array([1.0, 0.0]),
                              np.array([-1.0, 0.0]), 10.0, two)
    boxes(ax, two)
    ax.plot(*sk.T, "C0-o", ms=3, label="around two boxes")
    hints = [(60.0, 140.0), (230.0, 160.0)]
    wp, winfo = route_waypoints_v2((0.0, 100.0), (300.0, 120.0), (1.0, 0.0), (-1.0, 0.0), hints, 10.0, [])
    ax.plot(*np.asarray(wp).T, "C1-o", ms=3, label=f"through two waypoints ({winfo['rung']})")
    ax.plot(*np.asarray(hints).T, "kx", label="waypoints")
    ports(ax, [[(0.0, 0.0), (300.0, 40.0)], [(0.0, 100.0), (300.0, 120.0)]])
    finish(ax, "single routes", loc="lower right")
    print(f"around two boxes: {len(sk) - 2} bends, relaxed: {info.get('relaxed') or 'nothing'}")


def bundles(ax_backbone, ax_members):
    """The two bundle strategies on one channel, where they differ: the backbone routes one
    trunk and lays the members beside it; member by member routes each route in turn beside
    those before it, leaving room for the ones still to come."""
    s = load("channel4")
    pc, pt = s["port_centers"], s["port_tangents"]
    obstacles = [tuple(b) for b in s["obstacles"]]
    args = (pc[:, 0], pc[:, 1], pt[:, 0], pt[:, 1], s["delta"], obstacles)
    notes = {
        "backbone": "One trunk for the whole bundle, every member laid beside it at route_spacing, so "
                    "the jogs stack where the trunk's does: build_skeletons tries this first.",
        "member by member": "Each route in turn, beside the routes before it, each jog placed to leave "
                            "room for the routes still to come: build_skeletons takes this when the "
                            "backbone is not clean.",
    }
    for ax, (label, fn) in ((ax_backbone, ("backbone", bundle_backbone_v2)),
                            (ax_members, ("member by member", bundle_rail_bridge_v2))):
        skels, _ = fn(*args, route_spacing=s["route_spacing"])
        boxes(ax, s["obstacles"])
        for i, (k, c) in enumerate(zip(skels, colours(len(skels)))):
            ax.plot(*np.asarray(k).T, lw=1, color=c, label=f"route {i}")
        ports(ax, pc)
        finish(ax, f"channel4: {label}", loc="upper left")
        length = sum(np.abs(np.diff(np.asarray(k), axis=0)).sum() for k in skels)
        bends = sum(bend_count(k) for k in skels)
        caption(ax, f"{notes[label]} {len(skels)} routes, {bends} bends, {length:.0f} µm in all.", width=60)


def scene_obstacles16(ax):
    s = load("obstacles16")
    skels = build_skeletons(jnp.asarray(s["port_centers"]), jnp.asarray(s["port_tangents"]), s["delta"],
                            obstacles=[tuple(b) for b in s["obstacles"]], route_spacing=s["route_spacing"])
    boxes(ax, s["obstacles"])
    for i, (k, c) in enumerate(zip(skels, colours(len(skels)))):
        if k is not None:
            ax.plot(*np.asarray(k).T, lw=1, color=c, label=f"route {i}")
    ports(ax, s["port_centers"])
    finish(ax, "obstacles16: build_skeletons", ncol=6, below=True)


FREE_WEIGHTS = dict(
    # Length matching lets a route leave its axes to grow a detour; the ramp on
    # non_manhattan squares every segment up again once the lengths have moved.
    length_matching_schedule=1.0, non_manhattan_schedule={"initial": 1.0, "final": 4.0, "start": 0.3, "end": 0.5},
    bending_schedule=2.0, route_collision_schedule=1.0, port_straightening_schedule=1.0,
    lengthening_schedule=0.05, lr_decay="cosine",
)
# orthobind: every segment keeps one rail, so the routes stay Manhattan while they slide.
# Its clearance is route_collision_width + route_collision_margin (1 µm by default): a width of
# the route spacing keeps the routes at least that far apart.
CONSTRAINED_WEIGHTS = dict(
    orthobind=True, length_matching_schedule=1.0, route_collision_schedule=4.0,
    min_radius_violation_schedule=1.0, lengthening_schedule=0.05, lr_decay="cosine",
    route_spacing=3.0, route_collision_width=3.0,
)


def refine_lm4(ax, title, weights):
    s = load("lm4")
    pc = jnp.asarray(s["port_centers"], jnp.float32)
    res = kilnward.fit(pc, jnp.asarray(s["port_tangents"], jnp.float32), internal_pivots=8, min_radius=s["min_radius"],
                       initialization="manhattan", max_steps=1000, length_matching_groups=s["length_matching_groups"],
                       pbar=False, record_history=True, **weights)
    first, last = res["costs_history"][0], res["costs_history"][-1]
    before, after = np.asarray(first["route_lengths"]), np.asarray(last["route_lengths"])
    print(f"\nlm4, {title}: {res['steps']} steps ({res['total_time']:.1f} s), stopped on {res['stopped_on']}")
    print(f"{'route':<7}{'length before':>15}{'after':>10}{'bends before':>14}{'after':>7}")
    for i in range(len(before)):
        print(f"{i:<7}{before[i]:>15.2f}{after[i]:>10.2f}{bend_count(res['pivots_history'][0][i]):>14}"
              f"{bend_count(res['pivots'][i]):>7}")
    print(f"length spread: {np.ptp(before):.2f} µm before, {np.ptp(after):.2f} µm after")
    spec = kilnward.generate_backbones(res["pivots"])
    # The backbone program reports the largest radius each corner's runs allow; draw at the design radius.
    spec = dict(spec, bend_radii=jnp.minimum(spec["bend_radii"], s["min_radius"]))
    drawn = attach_smooth_paths(spec, BendModel.resolve())
    paths = np.asarray(drawn["smooth_path"])
    for i, (path, c) in enumerate(zip(paths, colours(len(paths)))):
        ax.plot(*path.T, lw=1.2, color=c, label=f"route {i}: {after[i]:.1f} µm")
    ports(ax, s["port_centers"])
    finish(ax, f"lm4 length-matched, {title}")
    # Say what the small shapes near the ports are, so they are not taken for drawing faults.
    two_bends = 2 * s["delta"]
    steps = [f"route {i}: {n:.2f} µm at ({x:.0f}, {y:.0f})" for i, poly in enumerate(np.asarray(res["pivots"]))
             for n, x, y in short_steps(poly, two_bends)]
    if weights.get("orthobind"):
        counts = sorted({bend_count(p) for p in np.asarray(res["pivots"])})
        text = (f"Every route has {', '.join(map(str, counts))} bends: the group starts with one bend count, so the "
                "shorter routes carry a notch and the longest one a small Z near its corner; length matching "
                "then slides their rails.")
    else:
        text = ("Bends are added where length matching grows a detour from a corner.")
    if steps:
        text += (f" Steps shorter than two bends' runway ({two_bends:.2f} µm), left by the refinement and drawn "
                 f"with shortened bends: {'; '.join(steps)}.")
    caption(ax, text)


def main(path="demo.png"):
    bends_table()
    fig, axes = plt.subplots(2, 3, figsize=(15, 10))
    single_routes(axes[0, 0])
    bundles(axes[0, 1], axes[0, 2])
    scene_obstacles16(axes[1, 0])
    refine_lm4(axes[1, 1], "free mode", FREE_WEIGHTS)
    refine_lm4(axes[1, 2], "constrained mode", CONSTRAINED_WEIGHTS)
    for ax in axes.flat:
        ax.set_aspect("equal", adjustable="datalim")
    fig.tight_layout()
    fig.savefig(path, dpi=120, bbox_inches="tight")
    plt.close(fig)
    print(f"wrote {Path(path).resolve()}")


if __name__ == "__main__":
    main()
