"""Early stopping and learning-rate annealing of the finetune loop.

Both objects read the metrics mapping of the step programs: the per-cost entries named in
``quillmoth.scheduler.COST_NAMES``, "cost_weights" (the weights of that step), "pivots" and
"length_mismatch" (the worst relative length mismatch over the length-matching groups).
"""

from __future__ import annotations

import math
from typing import Any, Iterable, Mapping

import jax
import jax.numpy as jnp
import numpy as np

from quillmoth.scheduler import COST_NAMES, LR_DECAYS

# Guards the relative-improvement test when the best value is (close to) zero.
_REL_FLOOR = 1e-30

NON_FINITE_TRIGGER = "non-finite loss"


def _check_count(value: Any, what: str, minimum: int) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise ValueError(f"{what} must be an integer, got {value!r}")
    if value < minimum:
        raise ValueError(f"{what} must be at least {minimum}, got {value}")
    return int(value)


def _check_float(value: Any, what: str) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise ValueError(f"{what} must be a number, got {value!r}")
    out = float(value)
    if not math.isfinite(out) or out < 0.0:
        raise ValueError(f"{what} must be finite and non-negative, got {value!r}")
    return out


class _Plateau:
    """Counts the steps since a value last improved by more than ``tol`` relative."""

    __slots__ = ("patience", "best", "wait")

    def __init__(self, patience: int) -> None:
        self.patience = patience
        self.best = math.inf
        self.wait = 0

    def update(self, value: float, tol: float, reference: float | None = None,
               progress: bool = False) -> bool:
        ref = self.best if reference is None else reference
        if progress or math.isinf(ref) or (ref - value) > tol * max(abs(ref), _REL_FLOOR):
            self.wait = 0
        else:
            self.wait += 1
        self.best = min(self.best, value) if reference is None else value if value < ref else ref
        return self.wait >= self.patience


class EarlyStopper:
    """Stops a run on a plateau of its watched values or on a non-finite loss.

    ``patience`` is a step count for the total loss, or a dict from trigger names ("loss" or a
    cost name) to step counts; a trigger fires when its value has not improved by more than
    ``tol`` (relative) for that many steps. Costs outside ``active_costs`` are not watched.

    Loss values are compared under the weights of the latest step, so that a ramping schedule
    neither hides progress nor makes an early, lightly weighted step look best. The loss counts
    as still improving while any watched cost reaches a new low by more than ``tol``: a sum can
    stall while one term trades against another (lengths still closing while a route bends
    around a neighbour), and stopping there would hand back a half-finished layout.
    """

    def __init__(self, patience: int | Mapping[str, int], tol: float,
                 active_costs: Iterable[str] = ()) -> None:
        self.tol = _check_float(tol, "tol")
        active = list(active_costs)
        unknown = [c for c in active if c not in COST_NAMES]
        if unknown:
            raise ValueError(f"active_costs has unknown cost names {unknown}")
        if isinstance(patience, Mapping):
            names = ("loss",) + COST_NAMES
            bad = [k for k in patience if k not in names]
            if bad:
                raise ValueError(
                    f"patience has unknown triggers {bad}; use 'loss' or one of {list(COST_NAMES)}"
                )
            wanted = {k: _check_count(v, f"patience[{k!r}]", 1) for k, v in patience.items()}
            if not wanted:
                raise ValueError("patience dict names no trigger")
        else:
            wanted = {"loss": _check_count(patience, "patience", 1)}
        self._watch = {k: _Plateau(v) for k, v in wanted.items() if k == "loss" or k in active}
        self.active_costs = tuple(c for c in COST_NAMES if c in active)
        self.stopped_early = False
        self.trigger: str | None = None
        self.steps = 0
        self._best_loss = math.inf
        self._best_terms: np.ndarray | None = None
        self._best_pivots = None
        self._term_best = np.full(len(COST_NAMES), math.inf)
        self._term_watched = np.array([n in active for n in COST_NAMES])
        self._last_weights: np.ndarray | None = None

    def _terms_progress(self, terms: np.ndarray | None) -> bool:
        if terms is None:
            return False
        best = self._term_best
        seen = np.isfinite(best)
        floor = self.tol * np.maximum(np.abs(np.where(seen, best, 0.0)), _REL_FLOOR)
        better = self._term_watched & seen & np.isfinite(terms) & (np.where(seen, best, 0.0) - terms > floor)
        self._term_best = np.where(self._term_watched, np.fmin(best, terms), best)
        return bool(np.any(better))

    def observe(self, loss: float, metrics: Mapping[str, Any]) -> bool:
        """Take one step's loss and metrics; True means stop now."""
        self.steps += 1
        loss = float(loss)
        if not math.isfinite(loss):
            self.trigger = NON_FINITE_TRIGGER
            self.stopped_early = False
            return True
        terms = weights = None
        if "cost_weights" in metrics and all(n in metrics for n in COST_NAMES):
            fetched = jax.device_get([metrics["cost_weights"]] + [metrics[n] for n in COST_NAMES])
            weights = np.asarray(fetched[0], dtype=np.float64)
            terms = np.asarray(fetched[1:], dtype=np.float64)
        # The best step's loss under this step's weights.
        if self._best_terms is not None and weights is not None:
            best_now = float(weights @ self._best_terms)
        else:
            best_now = self._best_loss
        if loss < best_now or self._best_pivots is None:
            self._best_loss, self._best_terms = loss, terms
            self._best_pivots = metrics.get("pivots")
        else:
            self._best_loss = best_now
        progress = self._terms_progress(terms)
        # Under weights that still change (a schedule ramping) a pause is not a plateau: the
        # next weights move the optimum.
        if weights is not None:
            if self._last_weights is not None and np.any(
                    np.abs(weights - self._last_weights)
                    > self.tol * np.maximum(np.abs(self._last_weights), _REL_FLOOR)):
                progress = True
            self._last_weights = weights
        fired = None
        for name, plateau in self._watch.items():
            if name == "loss":
                hit = plateau.update(loss, self.tol, best_now, progress)
            elif terms is not None:
                hit = plateau.update(float(terms[COST_NAMES.index(name)]), self.tol)
            else:
                hit = plateau.update(float(metrics[name]), self.tol)
            if hit and fired is None:
                fired = name
        if fired is not None:
            self.trigger = fired
            self.stopped_early = True
            return True
        return False

    def status(self) -> str:
        """Short progress text: the best loss and the longest wait against its patience."""
        best = f"best={self._best_loss:.3e}" if math.isfinite(self._best_loss) else "best=-"
        name, plateau = max(self._watch.items(), key=lambda kv: kv[1].wait / kv[1].patience)
        label = "" if name == "loss" else f" {name}"
        return f"{best} wait{label}={plateau.wait}/{plateau.patience}"

    def final_pivots(self, pivots: Any) -> Any:
        """The pivots of the best step seen, or ``pivots`` when no step had a finite loss."""
        return pivots if self._best_pivots is None else self._best_pivots


class LrAnnealer:
    """The learning rate per step.

    ``lr_decay``: None keeps ``lr``; "cosine" follows a half cosine from ``lr`` to ``lr_final``
    over ``max_steps``; "matched" keeps ``lr`` until the worst relative length mismatch of any
    length-matching group of two or more routes falls below ``anneal_at`` (while matching is
    active), then follows a half cosine to ``lr_final`` over ``anneal_steps`` steps and stays
    there. ``lr_final`` defaults to a tenth of ``lr``.
    """

    def __init__(self, lr: float, max_steps: int, lr_decay: str | None = "matched",
                 lr_final: float | None = None, anneal_at: float = 0.02,
                 anneal_steps: int = 2000, group_mask: Any = None, route_offsets: Any = None,
                 matching_active: bool = False) -> None:
        if lr_decay not in LR_DECAYS:
            raise ValueError(f"lr_decay must be one of {list(LR_DECAYS)}, got {lr_decay!r}")
        self.lr = _check_float(lr, "lr")
        if self.lr == 0.0:
            raise ValueError("lr must be positive, got 0.0")
        self.max_steps = _check_count(max_steps, "max_steps", 1)
        self.lr_decay = lr_decay
        self.lr_final = self.lr / 10.0 if lr_final is None else _check_float(lr_final, "lr_final")
        self.anneal_at = _check_float(anneal_at, "anneal_at")
        self.anneal_steps = _check_count(anneal_steps, "anneal_steps", 0)
        self.route_offsets = route_offsets
        self.group_mask = group_mask
        groups_to_match = False
        if group_mask is not None:
            sizes = np.asarray(group_mask, dtype=np.float64).reshape(-1, np.shape(group_mask)[-1])
            groups_to_match = sizes.size > 0 and float((sizes > 0).sum(axis=1).max()) >= 2
        self.matching_active = bool(matching_active) and groups_to_match
        self.anneal_start: int | None = None
        self._step = 0
        self._cached: tuple[float, jnp.ndarray] | None = None

    def _rate(self, step: int) -> float:
        if self.lr_decay == "cosine":
            frac = min(step / self.max_steps, 1.0)
        elif self.lr_decay == "matched" and self.anneal_start is not None:
            if self.anneal_steps == 0:
                frac = 1.0
            else:
                frac = min((step - self.anneal_start) / self.anneal_steps, 1.0)
        else:
            return self.lr
        return self.lr_final + (self.lr - self.lr_final) * 0.5 * (1.0 + math.cos(math.pi * frac))

    def value(self) -> jnp.ndarray:
        """The learning rate for the next step, a float32 0-d array."""
        rate = self._rate(self._step)
        if self._cached is None or self._cached[0] != rate:
            self._cached = (rate, jnp.asarray(rate, dtype=jnp.float32))
        return self._cached[1]

    def observe(self, step: int, metrics: Mapping[str, Any]) -> None:
        """Take the metrics of ``step``; the next ``value()`` is that of ``step + 1``."""
        self._step = int(step) + 1
        if self.lr_decay == "matched" and self.matching_active and self.anneal_start is None:
            if float(metrics["length_mismatch"]) < self.anneal_at:
                self.anneal_start = self._step
