"""Where the benchmarks find their scenes: the shared bench scenes beside the
repository, else the copies kept with the examples."""

from pathlib import Path

_ROOT = Path(__file__).resolve().parents[1]
SCENES = next(
    d for d in (_ROOT.parent / "shared" / "bench" / "scenes", _ROOT / "examples" / "scenes") if d.is_dir()
)
