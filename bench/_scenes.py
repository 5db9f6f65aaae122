"""Where the benchmarks find their scenes: the shared bench scenes beside the
repository, else the copies kept with the examples."""

from pathlib import Path

_ROOT = Path(__file__).resolve().parents[1]
SCENES = next(
    d for d in (_ROOT.parent / "shared" / "bench" / "scenes", _ROOT / "examples" / "scenes") if d.is_dir()
)


def large_bundle(routes, boxes, scale=1.0, seed=0):
    """A scene like large64 at another size: `routes` ports at a 6 µm pitch leave x = 0
    eastwards and arrive westwards at x = 3000 `scale`, 1000 `scale` higher; `boxes`
    random boxes of 40 to 160 µm, apart from each other, fill the field between the
    port columns and reach about 750 `scale` beyond the port rows."""
    import numpy as np

    rng = np.random.default_rng(seed)
    pitch, width, rise = 6.0, 3000.0 * scale, 1000.0 * scale
    ys = pitch * np.arange(routes)
    pc = [[[0.0, y], [width, rise + y]] for y in ys]
    pt = [[[1.0, 0.0], [-1.0, 0.0]]] * routes
    x_lo, x_hi = 0.15 * width, 0.9 * width
    y_lo, y_hi = -750.0 * scale, rise + ys[-1] + 800.0 * scale
    placed = []
    while len(placed) < boxes:
        w, h = rng.uniform(40.0, 160.0, 2)
        x, y = rng.uniform(x_lo, x_hi - w), rng.uniform(y_lo, y_hi - h)
        b = [round(v, 3) for v in (x, y, x + w, y + h)]
        if all(b[0] > o[2] + 20 or b[2] < o[0] - 20 or b[1] > o[3] + 20 or b[3] < o[1] - 20 for o in placed):
            placed.append(b)
    return {
        "name": f"large{routes}x{boxes}",
        "port_centers": pc,
        "port_tangents": pt,
        "obstacles": placed,
        "min_radius": 5.0,
        "route_spacing": 3.0,
    }
