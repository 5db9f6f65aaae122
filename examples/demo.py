"""Bend geometry at a glance: 90-degree runways and lengths, and one drawn route.

Prints, per unit radius, the runway (corner to bend end) and the drawn length of
a 90-degree bend for two Euler bends and the circular arc, then draws a hand-made
two-bend route with both bend shapes into demo.png.
"""

from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

from quillmoth.bends import BendModel, attach_smooth_paths  # noqa: E402

MODELS = {
    "Euler p 0.5": BendModel.euler(0.5),
    "Euler p 1.0": BendModel.euler(1.0),
    "circular arc": BendModel.arc(),
}


def print_table():
    print("90-degree bend, per unit radius")
    print(f"{'bend':<14}{'runway':>10}{'length':>10}")
    for name, model in MODELS.items():
        print(f"{name:<14}{model.runway_90:>10.6f}{model.length_90:>10.6f}")


def backbone(model, radius):
    """A route east, north, then east again: corners at (40, 0) and (40, 50), end at (90, 50).

    Each bend takes its runway out of the straight runs on both of its sides.
    """
    corners = np.array([[0.0, 0.0], [40.0, 0.0], [40.0, 50.0], [90.0, 50.0]])
    return {
        "pivots": corners,
        "straight_lengths": np.zeros(3),
        "bend_radii": np.full(2, radius),
        "bend_angles": np.array([90.0, -90.0]),
        "valid_corners": np.array([True, True]),
        "norms": np.hypot(*np.diff(corners, axis=0).T),
        "factors": model.runway([90.0, 90.0]),
        "start_pos": corners[0],
        "start_angle": np.array([0.0]),
    }


def draw(path="demo.png", radius=15.0):
    fig, ax = plt.subplots(figsize=(6, 5))
    corners = backbone(MODELS["circular arc"], radius)["pivots"]
    ax.plot(*corners.T, "k--", lw=0.8, label="corner polyline")
    for name, style in (("Euler p 0.5", "C0-"), ("circular arc", "C1-")):
        drawn = attach_smooth_paths(backbone(MODELS[name], radius), MODELS[name])
        ax.plot(*drawn["smooth_path"].T, style, lw=1.6, label=f"{name}, r = {radius:g} µm")
    ax.set_aspect("equal")
    ax.set_xlabel("x (µm)")
    ax.set_ylabel("y (µm)")
    ax.set_title("Two-bend route drawn with its bend shapes")
    ax.legend(loc="lower right")
    fig.tight_layout()
    fig.savefig(path, dpi=150)
    plt.close(fig)
    print(f"wrote {Path(path).resolve()}")


if __name__ == "__main__":
    print_table()
    draw()
