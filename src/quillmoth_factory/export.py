"""Write the refinement programs as serialized `jax.export` files.

    python -m quillmoth_factory.export [--out DIR]

writes step_fn.hlo, step_fn_manhattan.hlo and generate_backbones.hlo into DIR, by default the
`clays` directory of the installed `quillmoth` package. Every program is polymorphic in the
batch, pivot, obstacle, group, anchor and rail counts, so one file serves every problem size.

Weights for length matching. ``fit``'s schedules all default to 0.0 (no cost at all), with
lr 0.5, patience 50 and tol 1e-6. Every cost but uniformity is in µm (see
``quillmoth_factory.costs``), so weights compare directly. For a group in the free mode set::

    length_matching_schedule=1.0,
    non_manhattan_schedule={"initial": 1.0, "final": 4.0, "start": 0.3, "end": 0.5},
    bending_schedule=2.0, route_collision_schedule=1.0, port_straightening_schedule=1.0,
    lengthening_schedule=0.05, lr_decay="cosine", max_steps=1000,

(plus obstacle_collision_schedule=1.0 when there are obstacles). A route without a detour can
only gain length by leaving its axes first: at a non_manhattan weight equal to the matching
weight that costs as much as it gains, so detours can start (at the corners, growing outward);
the ramp to 4 then squares every segment up again while the detours keep their length, and
leaves half the run for the lengths to settle after that. bending at 2 clears the short jogs
that squaring up leaves (a step too short for its two bends either grows or goes). A
constant non_manhattan above length_matching keeps routes exactly Manhattan but freezes the
lengths of routes that have no detour yet; length_matching ten times non_manhattan bends
routes into zigzags. lengthening at a few hundredths keeps the group's longest route from
growing and pulls back routes that overshoot it; the cosine decay lets the routes settle
instead of jittering by the step size.

In the constrained mode (``orthobind=True``) non_manhattan and bending are off by construction
and the matching target is the group's longest starting length, held fixed. Set::

    length_matching_schedule=1.0, route_collision_schedule=4.0,
    min_radius_violation_schedule=1.0, lengthening_schedule=0.05, lr_decay="cosine",
    max_steps=1000, route_collision_width=route_spacing,

min_radius_violation keeps the rails from sliding a bend's runs shorter than the bend needs
(without it, lm4 ends with bends that do not fit); lengthening at a few hundredths pulls the
routes outside any group straight and costs a matched route nothing measurable.
route_collision_width sets the clearance this mode keeps between routes (plus
route_collision_margin, default 1 µm); its default 0 lets routes close in to 1 µm, so set it to
the route spacing (3 µm by default) for routes that end at least that far apart. The collision
weight at four times the matching weight holds that clearance against the matching pull: at
an equal weight the converging fan of fanin16 ends with routes 0.05 µm apart.

Boxes need no weight in this mode: a step never slides a rail deeper into a box grown by
obstacle_margin than it already is, so the routes keep that margin off the boxes, or the
clearance they started with where the initial routing left less. obstacle_collision_schedule
adds a push out of the margin on top.
"""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

import jax
from jax import export

import quillmoth
from quillmoth._optstate import register_state_types


def default_clays_dir() -> Path:
    return Path(quillmoth.__file__).resolve().parent / "clays"


def export_programs(out_dir: Path) -> dict[str, Path]:
    """Export every program into ``out_dir``; returns name -> written file."""
    # The state records must be registered before their tree structure is serialized, under
    # the names and with the classes that the finetune driver passes.
    register_state_types()
    from quillmoth_factory.programs import abstract_inputs

    out_dir.mkdir(parents=True, exist_ok=True)
    written = {}
    for name, (fn, args) in abstract_inputs().items():
        exported = export.export(jax.jit(fn))(*args)
        path = out_dir / f"{name}.hlo"
        tmp = path.with_suffix(".hlo.tmp")
        tmp.write_bytes(exported.serialize())
        tmp.replace(path)
        written[name] = path
    return written


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m quillmoth_factory.export",
                                     description="Write the refinement programs (clays).")
    parser.add_argument("--out", type=Path, default=None,
                        help="directory to write into (default: the package's clays directory)")
    args = parser.parse_args(argv)
    out = args.out if args.out is not None else default_clays_dir()
    t0 = time.perf_counter()
    written = export_programs(out)
    names = ", ".join(p.name for p in written.values())
    print(f"wrote {names} to {out} in {time.perf_counter() - t0:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
