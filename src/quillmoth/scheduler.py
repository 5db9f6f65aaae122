"""Cost-weight schedules of the finetune and the algorithm parameters of the step programs.

A cost's schedule is either a number, a constant weight for the whole run, or a ramp given as a
dict::

    {"initial": 0.0, "final": 10.0, "start": 0.2, "end": 0.6}

which holds the weight at ``initial`` until ``start`` * ``max_steps``, blends it to ``final`` by
``end`` * ``max_steps`` along an S-curve whose steepness is the scheduler's
``schedule_smoothness`` (0 gives a straight line), and holds ``final`` afterwards. ``initial``
and ``final`` are required; ``start`` defaults to 0.0 and ``end`` to 1.0, with
0 <= ``start`` <= ``end``. With ``start`` == ``end`` the weight switches at that step.
Weights must be finite and non-negative.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Any

import jax.numpy as jnp
import numpy as np

# The order of the cost-weight vector that the step programs receive.
COST_NAMES = (
    "non_manhattan",
    "bending",
    "uniformity",
    "lengthening",
    "radius_mismatch",
    "min_radius_violation",
    "anchor_proximity",
    "route_collision",
    "route_ordering",
    "obstacle_collision",
    "length_matching",
    "port_straightening",
)

LR_DECAYS = (None, "matched", "cosine")

_RAMP_KEYS = ("initial", "final", "start", "end")
_RAMP_DEFAULTS = {"start": 0.0, "end": 1.0}


def _finite_number(value: Any, what: str) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise ValueError(f"{what} must be a number, got {value!r}")
    out = float(value)
    if not math.isfinite(out):
        raise ValueError(f"{what} must be finite, got {value!r}")
    return out


def _parse_schedule(name: str, schedule: Any) -> tuple[float, float, float, float]:
    """A schedule as (initial, final, start, end); a constant has initial == final."""
    if isinstance(schedule, dict):
        unknown = [k for k in schedule if k not in _RAMP_KEYS]
        if unknown:
            raise ValueError(
                f"{name} schedule has unknown keys {unknown}; a ramp takes {list(_RAMP_KEYS)}"
            )
        missing = [k for k in ("initial", "final") if k not in schedule]
        if missing:
            raise ValueError(f"{name} schedule is missing {missing}")
        vals = {k: schedule.get(k, _RAMP_DEFAULTS.get(k)) for k in _RAMP_KEYS}
        w0 = _finite_number(vals["initial"], f"{name} schedule 'initial'")
        w1 = _finite_number(vals["final"], f"{name} schedule 'final'")
        f0 = _finite_number(vals["start"], f"{name} schedule 'start'")
        f1 = _finite_number(vals["end"], f"{name} schedule 'end'")
        if not 0.0 <= f0 <= f1:
            raise ValueError(
                f"{name} schedule needs 0 <= 'start' <= 'end', got start={f0}, end={f1}"
            )
    else:
        w0 = w1 = _finite_number(schedule, f"{name} schedule")
        f0, f1 = 0.0, 1.0
    for key, w in (("initial", w0), ("final", w1)):
        if w < 0.0:
            raise ValueError(f"{name} schedule '{key}' weight must be non-negative, got {w}")
    return w0, w1, f0, f1


def schedule_is_active(schedule: Any) -> bool:
    """False exactly for a schedule whose weight is zero at every step."""
    w0, w1, _, _ = _parse_schedule("cost", schedule)
    return w0 != 0.0 or w1 != 0.0


def _blend(u: float, k: float) -> float:
    """S-curve from 0 at u=0 to 1 at u=1, steepness k; the straight line for k -> 0."""
    if k < 1e-6:
        return u
    lo = 1.0 / (1.0 + math.exp(0.5 * k))
    hi = 1.0 - lo
    s = 1.0 / (1.0 + math.exp(-k * (u - 0.5)))
    return (s - lo) / (hi - lo)


@dataclass(frozen=True)
class Scheduler:
    """Weights of the twelve cost terms per step, and the learning-rate settings of a run."""

    non_manhattan: float | dict = 0.0
    bending: float | dict = 0.0
    uniformity: float | dict = 0.0
    lengthening: float | dict = 0.0
    radius_mismatch: float | dict = 0.0
    min_radius_violation: float | dict = 0.0
    anchor_proximity: float | dict = 0.0
    route_collision: float | dict = 0.0
    route_ordering: float | dict = 0.0
    obstacle_collision: float | dict = 0.0
    length_matching: float | dict = 0.0
    port_straightening: float | dict = 0.0
    lr: float = 0.5
    lr_decay: str | None = "matched"
    lr_final: float | None = None
    lr_anneal_at: float = 0.02
    lr_anneal_steps: int = 2000
    max_steps: int = 1000
    schedule_smoothness: float = 10.0
    _ramps: tuple = field(init=False, repr=False, compare=False)

    def __post_init__(self) -> None:
        ramps = tuple(_parse_schedule(n, getattr(self, n)) for n in COST_NAMES)
        object.__setattr__(self, "_ramps", ramps)
        lr = _finite_number(self.lr, "lr")
        if lr <= 0.0:
            raise ValueError(f"lr must be positive, got {self.lr!r}")
        if self.lr_decay not in LR_DECAYS:
            raise ValueError(f"lr_decay must be one of {list(LR_DECAYS)}, got {self.lr_decay!r}")
        if self.lr_final is not None and _finite_number(self.lr_final, "lr_final") < 0.0:
            raise ValueError(f"lr_final must be non-negative, got {self.lr_final!r}")
        if _finite_number(self.lr_anneal_at, "lr_anneal_at") < 0.0:
            raise ValueError(f"lr_anneal_at must be non-negative, got {self.lr_anneal_at!r}")
        for name in ("lr_anneal_steps", "max_steps"):
            value = getattr(self, name)
            if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
                raise ValueError(f"{name} must be an integer, got {value!r}")
        if self.lr_anneal_steps < 0:
            raise ValueError(f"lr_anneal_steps must be non-negative, got {self.lr_anneal_steps}")
        if self.max_steps < 1:
            raise ValueError(f"max_steps must be at least 1, got {self.max_steps}")
        k = _finite_number(self.schedule_smoothness, "schedule_smoothness")
        if k < 0.0:
            raise ValueError(f"schedule_smoothness must be non-negative, got {k}")

    def weights(self, step: int) -> np.ndarray:
        """The twelve weights at ``step`` as float64, in ``COST_NAMES`` order."""
        t = float(step) / float(self.max_steps)
        k = float(self.schedule_smoothness)
        out = np.empty(len(COST_NAMES))
        for i, (w0, w1, f0, f1) in enumerate(self._ramps):
            if w0 == w1:
                out[i] = w0
                continue
            if f1 > f0:
                u = min(max((t - f0) / (f1 - f0), 0.0), 1.0)
                u = _blend(u, k)
            else:
                u = 1.0 if t >= f0 else 0.0
            out[i] = w0 + (w1 - w0) * u
        return out

    def resolve(self, step: int) -> dict[str, Any]:
        """The schedule at ``step``: "cost_weights", a float32 (12,) vector in ``COST_NAMES`` order."""
        return {"cost_weights": jnp.asarray(self.weights(step), dtype=jnp.float32)}


def build_algo_params(
    min_radius: float = 5.0,
    collinear_threshold: float = 1e-4,
    lifted_90_snap: float = 0.0,
    anchor_tolerance: float = 0.0,
    target_radius: float | None = None,
) -> dict[str, jnp.ndarray]:
    """The algorithm parameters of the step programs: a dict of float32 scalars.

    ``min_radius`` and ``target_radius`` (None or 0: the minimum radius) set the bend runways the
    costs demand; ``collinear_threshold`` (µm) is the length below which a segment counts as
    zero, so that coincident pivots act as one point; ``lifted_90_snap`` (degrees) costs corners
    within that much of a right angle as exact right angles; ``anchor_tolerance`` (µm) is the
    distance from an anchor that costs nothing.
    """
    r_min = _finite_number(min_radius, "min_radius")
    if r_min <= 0.0:
        raise ValueError(f"min_radius must be positive, got {min_radius!r}")
    r_target = r_min if not target_radius else _finite_number(target_radius, "target_radius")
    if r_target < 0.0:
        raise ValueError(f"target_radius must be non-negative, got {target_radius!r}")
    values = {
        "min_radius": r_min,
        "target_radius": r_target,
        "collinear_threshold": _finite_number(collinear_threshold, "collinear_threshold"),
        "lifted_90_snap": _finite_number(lifted_90_snap, "lifted_90_snap"),
        "anchor_tolerance": _finite_number(anchor_tolerance, "anchor_tolerance"),
    }
    for name in ("collinear_threshold", "lifted_90_snap", "anchor_tolerance"):
        if values[name] < 0.0:
            raise ValueError(f"{name} must be non-negative, got {values[name]}")
    return {k: jnp.asarray(v, dtype=jnp.float32) for k, v in values.items()}

