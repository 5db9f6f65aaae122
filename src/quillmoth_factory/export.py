"""Write the refinement programs as serialized `jax.export` files.

    python -m quillmoth_factory.export [--out DIR]

writes step_fn.hlo, step_fn_manhattan.hlo and generate_backbones.hlo into DIR, by default the
`clays` directory of the installed `quillmoth` package. Every program is polymorphic in the
batch, pivot, obstacle, group, anchor and rail counts, so one file serves every problem size.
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
