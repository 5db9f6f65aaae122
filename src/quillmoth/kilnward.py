"""The finetune driver: initial pivots, the refinement programs ("clays") and the step loop."""

from __future__ import annotations

import math
import time
from collections import namedtuple
from pathlib import Path
from typing import Any, NamedTuple
import operator

import jax
import jax.export
import jax.numpy as jnp
from tqdm.auto import tqdm

from .initialization import initialize_manhattan, initialize_z

# The optimizer-state records (stand-ins for the optimizer library's when it is absent) are
# shared with the exporter, so a saved program and the driver agree on one pair of classes.
from ._optstate import EmptyState, ScaleByAdamState, init_adam_state, register_state_types

_types_registered = False


def _ensure_types_registered():
    global _types_registered
    if _types_registered:
        return
    register_state_types()
    _types_registered = True


def _init_adam_state(params: Any) -> tuple:
    return init_adam_state(params)


CLAYS_DIR = Path(__file__).parent / "clays"
_artifact_cache = {}


def _load_artifact(path: Path) -> jax.export.Exported:
    if path in _artifact_cache:
        return _artifact_cache[path]
    _ensure_types_registered()
    exported = jax.export.deserialize(path.read_bytes())
    _artifact_cache[path] = exported
    return exported


def _find_clay(name: str, clay_path: Path | None = None) -> Path:
    if clay_path is not None:
        if clay_path.exists():
            return clay_path
        raise FileNotFoundError(f"Clay not found: {clay_path}")
    candidate = CLAYS_DIR / f"{name}.hlo"
    if candidate.exists():
        return candidate
    available = sorted(CLAYS_DIR.glob("*.hlo")) if CLAYS_DIR.exists() else []
    listing = "\n  ".join(p.name for p in available) if available else "(none)"
    raise FileNotFoundError(
        f"Clay '{name}.hlo' not found in {CLAYS_DIR}\nAvailable:\n  {listing}"
        "\nGenerate with: uv run python -m quillmoth_factory.export"
    )


def compute_bundle_ordering(port_centers: jax.Array, port_tangents: jax.Array) -> tuple[jax.Array, jax.Array]:
    start_pos = port_centers[:, 0, :]
    end_pos = port_centers[:, 1, :]
    bundle_dir = jnp.mean(end_pos - start_pos, axis=0)
    bundle_dir = bundle_dir / (jnp.linalg.norm(bundle_dir) + 1e-12)
    bundle_normal_ccw = jnp.stack([-bundle_dir[1], bundle_dir[0]])
    start_proj = start_pos @ bundle_normal_ccw
    bundle_ordering = jnp.sign(start_proj[:, None] - start_proj[None, :])
    return bundle_ordering, bundle_normal_ccw


_MIN_INTERNAL_PIVOTS = 3


def _prepare_anchors(anchors, port_centers, batch_index: int | None = 0):
    n_routes = int(port_centers.shape[0])
    sentinels = port_centers[:, 1, :]
    if anchors is None:
        return sentinels[:, None, :]
    arr = jnp.asarray(anchors, dtype=jnp.float32)
    # The programs take at least one anchor per route; the end port stands in for none, as it
    # does for anchors=None, since every route reaches it.
    if arr.ndim in (2, 3) and arr.shape[-1] == 2 and arr.shape[-2] == 0:
        if arr.ndim == 3 and arr.shape[0] != n_routes:
            raise ValueError(
                f"anchors has batch {arr.shape[0]} but there are {n_routes} routes; "
                "pass (B, K, 2) for per-route anchors or (K, 2) for a single set."
            )
        return sentinels[:, None, :]
    if arr.ndim == 3:
        if arr.shape[0] != n_routes:
            raise ValueError(
                f"anchors has batch {arr.shape[0]} but there are {n_routes} routes; "
                "pass (B, K, 2) for per-route anchors or (K, 2) for a single set."
            )
        return arr
    if arr.ndim != 2 or arr.shape[-1] != 2:
        raise ValueError(f"anchors must be (K, 2) or (B, K, 2), got shape {tuple(arr.shape)}.")
    k = arr.shape[0]
    if batch_index is None:
        return jnp.broadcast_to(arr, (n_routes, k, 2))
    # An index past the batch would make the update vanish silently, taking the
    # caller's anchors with it.
    if not -n_routes <= batch_index < n_routes:
        raise ValueError(f"anchor_batch_index {batch_index} is outside the batch of {n_routes} routes")
    filler = jnp.broadcast_to(sentinels[:, None, :], (n_routes, k, 2))
    return filler.at[batch_index].set(arr.astype(filler.dtype))


def _densify_internal_pivots(
    internal_pts: jax.Array, port_centers: jax.Array, min_internal: int = _MIN_INTERNAL_PIVOTS
) -> jax.Array:
    if internal_pts.shape[1] >= min_internal:
        return internal_pts
    full = jnp.concatenate([port_centers[:, 0:1, :], internal_pts, port_centers[:, 1:2, :]], axis=1)
    while full.shape[1] - 2 < min_internal:
        seg = full[:, 1:, :] - full[:, :-1, :]
        lengths = jnp.mean(jnp.linalg.norm(seg, axis=-1), axis=0)
        i = int(jnp.argmax(lengths))
        mid = 0.5 * (full[:, i, :] + full[:, i + 1, :])
        full = jnp.concatenate([full[:, : i + 1, :], mid[:, None, :], full[:, i + 1 :, :]], axis=1)
    return full[:, 1:-1, :]


def _promote(a, ndim: int) -> jax.Array:
    # Integer input would reach the clays as int32, which they reject; every
    # coordinate array the driver builds is float32.
    arr = jnp.asarray(a, dtype=jnp.float32)
    if arr.ndim == ndim - 1:
        arr = arr[None]
    return arr


def _check_ports(port_centers, port_tangents):
    # A NaN port turns every loss into NaN and a short tangent array broadcasts
    # against the centres; both would run the whole optimization for nothing.
    import numpy as np

    pc, pt = np.asarray(port_centers), np.asarray(port_tangents)
    for name, a in (("port_centers", pc), ("port_tangents", pt)):
        if a.ndim != 3 or a.shape[1:] != (2, 2) or len(a) != len(pc):
            raise ValueError(f"{name} must have shape ({len(pc)}, 2, 2), got {a.shape}")
        bad = np.argwhere(~np.isfinite(a).all(axis=-1))
        if len(bad):
            i, k = (int(v) for v in bad[0])
            raise ValueError(f"{name}[{i}, {k}] is {a[i, k].tolist()}; every port must be finite")


# Keywords that fit reads from its catch-all, in the constrained mode.
_CONSTRAINED_KEYWORDS = ("route_collision_width", "route_collision_margin", "obstacle_margin")


def _check_keywords(extra: dict) -> None:
    # A misspelt keyword would land in the catch-all and be ignored without a word.
    import difflib
    import inspect

    known = [n for n in inspect.signature(fit).parameters if n != "_extra_kwargs"]
    known += list(_CONSTRAINED_KEYWORDS)
    for name in extra:
        if name not in _CONSTRAINED_KEYWORDS:
            near = difflib.get_close_matches(name, known, n=1, cutoff=0.0)
            raise TypeError(f"fit() got an unexpected keyword argument {name!r}; did you mean {near[0]!r}?")


def _scene_origin(ports) -> "np.ndarray":
    """Where the programs' frame is centred: the ports' centre, rounded to a power of two at
    least four times the scene's size, so that a scene near the origin stays where it is and
    a far one runs with the precision of its size rather than of its position."""
    import numpy as np

    lo, hi = ports.reshape(-1, 2).min(axis=0), ports.reshape(-1, 2).max(axis=0)
    step = 2.0 ** np.ceil(np.log2(max(float(np.max(hi - lo)), 1.0))) * 4.0
    return np.round(0.5 * (lo + hi) / step) * step


@jax.jit
def _to_caller_frame(pivots, origin, ends_run, ends_caller):
    """Pivots of the programs' frame in the caller's: a coordinate equal to one of its route's
    ports there becomes the caller's port coordinate, so every route ends exactly on its
    ports and its port segments stay on their axes."""
    out = pivots + origin
    for k in (0, 1):
        same = pivots == ends_run[:, None, k, :]
        out = jnp.where(same, ends_caller[:, None, k, :], out)
    return out


def _checked_boxes(boxes, ports, tangents):
    """The caller's boxes as float64 (M, 2, 2) after the checks that name a bad one."""
    import numpy as np

    from .initialization import _checked_ports

    arr = np.asarray(boxes, dtype=np.float64)
    if arr.size == 0:
        return arr.reshape(0, 2, 2)
    if arr.ndim != 3 or arr.shape[1:] != (2, 2):
        raise ValueError(f"obstacle_bboxes must have shape (M, 2, 2), got {arr.shape}")
    bad = np.flatnonzero(~np.isfinite(arr).all(axis=(1, 2)))
    if len(bad):
        raise ValueError(f"obstacle_bboxes[{int(bad[0])}] is {arr[bad[0]].tolist()}; every coordinate must be finite")
    lo, hi = arr.min(axis=1), arr.max(axis=1)
    # A port strictly inside a box has no way out; the Manhattan start refuses it, and so
    # does every other start.
    _checked_ports(ports, tangents, [tuple(a) + tuple(b) for a, b in zip(lo, hi)])
    return arr


# The clearance each mode keeps between routes, centre to centre: the free mode's is fixed
# in its program (2.1 + 1 µm); the constrained mode's is route_collision_width +
# route_collision_margin. Routes settle inside the collision cost's rounded corner, its first
# 0.1 µm, so the verdict allows that much below it.
FREE_MODE_CLEARANCE = 3.1
_CLEARANCE_ROUNDING = 0.1
# A length-matching group counts as matched when its lengths (plus their offsets) lie within
# this many µm of each other, or within this fraction of the group's longest when that is more.
LENGTH_SPREAD_TOL = 1.0
LENGTH_SPREAD_REL = 2e-3
# A run this much shorter (relative) than its bends' runways still fits them: the radius it
# allows is short by the bending costs' rounding and float32, not by anything drawn.
_RUNWAY_SLACK = 1e-3
# A pivot this close (µm) to the line through its neighbours is no corner: the free mode's
# runs carry such kinks, which are drawn straight.
_KINK_TOL = 0.05


def _fit_faults(pivots, ports, tangents, boxes, clearance, runway, groups, offsets, lengths):
    """What is wrong with a fit's polylines, one text per fault, judged by the engine's
    verdict on their corner lists; the length spread of every group is measured here."""
    import numpy as np

    from quillmoth import _engine

    routes = []
    for p in np.asarray(pivots, dtype=np.float64):
        p = _engine.polyline_dedupe(np.ascontiguousarray(p), 0.0)
        routes.append(_engine.polyline_drop_collinear(p, _KINK_TOL, 0.0))
    verdict = _engine.judge_routes(
        routes,
        np.ascontiguousarray(ports, dtype=np.float64),
        np.ascontiguousarray(tangents, dtype=np.float64),
        None if boxes is None else np.ascontiguousarray(np.concatenate(
            (np.min(boxes, axis=1), np.max(boxes, axis=1)), axis=1), dtype=np.float64),
        spacing=clearance - _CLEARANCE_ROUNDING,
        runway=runway,
    )
    faults = []
    for pv in verdict.pairs:
        pair = f"routes {pv.a} and {pv.b}"
        for n, what in ((pv.crossings, "cross"), (pv.overlaps, "overlap"), (pv.touches, "touch")):
            if n:
                faults.append(f"{pair} {what} ({n}\u00d7)")
        if math.isfinite(pv.gap):
            faults.append(f"{pair} come {pv.gap:.3g} \u00b5m apart, closer than {pv.required:.3g} \u00b5m")
        for n, i, j in ((pv.a_behind, pv.a, pv.b), (pv.b_behind, pv.b, pv.a)):
            if n:
                faults.append(f"route {i} passes behind route {j}'s port" + ("s" if n > 1 else ""))
    for rv in verdict.routes:
        r = f"route {rv.route}"
        if rv.missing:
            faults.append(f"{r} is not finite")
            continue
        if rv.off_ports:
            faults.append(f"{r} does not end on its ports")
        if rv.wrong_way:
            faults.append(f"{r} leaves or reaches a port against the port's direction")
        if rv.boxes:
            faults.append(f"{r} enters box(es) {list(rv.boxes)}")
        if rv.short_segments:
            faults.append(f"{r} has {rv.short_segments} segment(s) too short for their bends")
        if rv.self_crossings or rv.self_overlaps:
            faults.append(f"{r} crosses or runs over itself")
    total = np.asarray(lengths, dtype=np.float64) + np.asarray(offsets, dtype=np.float64)
    for gi, group in enumerate(groups):
        if len(group) < 2:
            continue
        spread = float(np.ptp(total[list(group)]))
        allowed = max(LENGTH_SPREAD_TOL, LENGTH_SPREAD_REL * float(np.max(total[list(group)])))
        if not spread <= allowed:
            faults.append(
                f"length_matching_groups[{gi}]={list(group)} spreads {spread:.3g} \u00b5m "
                f"(lengths with offsets {np.round(total[list(group)], 2).tolist()}; matched within {allowed:.3g})"
            )
    return faults


def fit(
    port_centers: jax.Array,
    port_tangents: jax.Array | None = None,
    internal_pivots: int | jax.Array = 6,
    min_radius: float = 5.0,
    target_radius: float | None = None,
    max_steps: int = 1000,
    lr: float = 0.5,
    lr_decay: str | None = "matched",
    lr_final: float | None = None,
    lr_anneal_at: float = 0.02,
    lr_anneal_steps: int = 2000,
    tol: float = 1e-6,
    patience: int | dict[str, int] = 50,
    obstacle_bboxes: jax.Array | None = None,
    length_matching_groups: list[list[int]] | None = None,
    length_matching_offsets: list[list[float]] | None = None,
    artifact_path: Path | str | None = None,
    pbar: bool = True,
    record_history: bool = False,
    scheduler: Any | None = None,
    non_manhattan_schedule: float | dict = 0.0,
    bending_schedule: float | dict = 0.0,
    uniformity_schedule: float | dict = 0.0,
    lengthening_schedule: float | dict = 0.0,
    radius_mismatch_schedule: float | dict = 0.0,
    min_radius_violation_schedule: float | dict = 0.0,
    anchor_proximity_schedule: float | dict = 0.0,
    route_collision_schedule: float | dict = 0.0,
    route_ordering_schedule: float | dict = 0.0,
    obstacle_collision_schedule: float | dict = 0.0,
    length_matching_schedule: float | dict = 0.0,
    port_straightening_schedule: float | dict = 0.0,
    schedule_smoothness: float = 10.0,
    collinear_threshold: float = 1e-4,
    lifted_90_snap: float = 0.0,
    anchor_tolerance: float = 0.0,
    anchors: Any = None,
    anchor_batch_index: int | None = 0,
    initialization: str = "z",
    orthobind: bool = False,
    match_bend_count: bool = True,
    bend_matching_on_straight_segments: bool = False,
    length_matching_bumps: int = 0,
    two_bend_corner_detour: bool | None = None,
    route_spacing: float = 3.0,
    ensure_min_dof: bool = True,
    port_extension_pivots: int = 0,
    bend_type: str = "euler",
    euler_p: float = 0.5,
    with_arc_floorplan: bool = False,
    **_extra_kwargs: Any,
) -> dict[str, Any]:
    """Refine the routes of a batch of port pairs by gradient descent.

    Returns a dict with the final "pivots", the "loss_history" and "costs_history",
    whether the run "converged" and on what it "stopped_on", the number of "steps",
    the "total_time" in seconds, whether the constrained mode ran ("orthobind"), and,
    with ``record_history``, the "pivots_history".

    The result's "pivots" are whole polylines (B, K, 2): row 0 is the start port, the last
    row the end port (in the constrained mode trailing rows repeat it). To start a second
    ``fit`` from a result, pass its interior rows::

        again = fit(ports, tangents, internal_pivots=res["pivots"][:, 1:-1], ...)

    (with ``initialization="manhattan", orthobind=True`` to rebuild the constrained mode's
    rails from them); passing the whole polylines would add the ports as two more pivots.

    Clearance between routes, centre to centre, and off obstacle boxes: the free mode keeps
    3.1 µm between routes (so that they end at least 3 µm apart) and 1 µm off boxes, fixed in
    its program. The constrained mode keeps ``route_collision_width + route_collision_margin``
    between routes (defaults 0 and 1, so 1 µm) and ``obstacle_margin`` (default 1) off boxes;
    pass ``route_collision_width=route_spacing`` for routes that end at least
    ``route_spacing`` apart. ``route_spacing`` itself sets how far apart the constrained mode
    places the detours it adds before the run. Empty ``obstacle_bboxes``,
    ``length_matching_groups=[]`` and empty ``anchors`` mean none.

    The returned routes are judged before they are handed back: crossings, overlaps and touches
    between routes, routes closer than the mode's clearance (less 0.1 µm, the collision cost's
    rounding), entries into boxes, runs too short for their bends at ``min_radius``, routes
    that cross or run over themselves, and length-matching groups (the implied group of all
    routes too, when matching is on) whose drawn lengths plus offsets spread more than
    ``LENGTH_SPREAD_TOL`` (1 µm) or ``LENGTH_SPREAD_REL`` (0.2 %) of the group's longest,
    whichever is more. One warning names every route and fault found; a clean result is
    silent. The programs run in a frame centred on the scene, so their float32 precision
    follows the scene's size, not its position; every route starts and ends exactly on the
    caller's ports as float32 holds them. Unknown keywords are a TypeError.
    """
    from quillmoth.bends import BendModel
    from quillmoth.scheduler import Scheduler, build_algo_params

    _check_keywords(_extra_kwargs)
    # The loop's result is built from its last step, so a run without steps has none.
    if max_steps < 1:
        raise ValueError(f"max_steps must be at least 1, got {max_steps}")

    if scheduler is None:
        scheduler = Scheduler(
            non_manhattan=non_manhattan_schedule,
            bending=bending_schedule,
            uniformity=uniformity_schedule,
            lengthening=lengthening_schedule,
            radius_mismatch=radius_mismatch_schedule,
            min_radius_violation=min_radius_violation_schedule,
            anchor_proximity=anchor_proximity_schedule,
            route_collision=route_collision_schedule,
            route_ordering=route_ordering_schedule,
            obstacle_collision=obstacle_collision_schedule,
            length_matching=length_matching_schedule,
            port_straightening=port_straightening_schedule,
            lr=lr,
            lr_decay=lr_decay,
            lr_final=lr_final,
            lr_anneal_at=lr_anneal_at,
            lr_anneal_steps=lr_anneal_steps,
            max_steps=max_steps,
            schedule_smoothness=schedule_smoothness,
        )
    algo_params = build_algo_params(
        min_radius=min_radius,
        collinear_threshold=collinear_threshold,
        lifted_90_snap=lifted_90_snap,
        anchor_tolerance=anchor_tolerance,
        target_radius=target_radius,
    )
    scene = _normalised_inputs(port_centers, port_tangents, internal_pivots, obstacle_bboxes,
                               length_matching_groups, length_matching_offsets)
    artifact = _load_artifact(_find_clay("step_fn", Path(artifact_path) if artifact_path else None))
    bend_model = BendModel.resolve(bend_type, euler_p, with_arc_floorplan)
    start = _initial_routes(scene, bend_model, min_radius, target_radius, initialization, port_extension_pivots,
                            route_spacing)
    bundle_ordering, bundle_normal_ccw = compute_bundle_ordering(scene.port_centers, scene.port_tangents)

    params, topo_args = start.params, ()
    if orthobind:
        # The constrained mode's three clearances arrive in the catch-all, since fit's public
        # signature is its fifty parameters and nothing more; from here on they are named.
        constrained = _constrained_switch(
            scene, start, scheduler, initialization, min_radius=min_radius, target_radius=target_radius,
            bend_type=bend_type, bend_model=bend_model, match_bend_count=match_bend_count,
            on_straight_segments=bend_matching_on_straight_segments, length_matching_bumps=length_matching_bumps,
            two_bend_corner_detour=two_bend_corner_detour, ensure_min_dof=ensure_min_dof,
            route_spacing=route_spacing, **_extra_kwargs,
        )
        if constrained is not None:
            artifact, params, scheduler, topo_args = constrained

    step_inputs = (scene.port_centers, scene.port_tangents, bundle_ordering, bundle_normal_ccw, start.obstacle_bboxes,
                   scene.lm_group_mask, scene.lm_route_offsets)
    run = _step_loop(artifact, params, scheduler, step_inputs, algo_params, jnp.asarray(bend_model.params),
                     topo_args, scene, max_steps=max_steps, patience=patience, tol=tol, anchors=anchors,
                     anchor_batch_index=anchor_batch_index, record_history=record_history, pbar=pbar)
    return _result(run, scene, topo_args, min_radius, bend_model, record_history)


class _Scene(NamedTuple):
    """The caller's inputs as the programs take them: in float32, in a frame centred on the
    scene, with the length-matching groups as a mask and per-route offsets."""

    port_centers: jax.Array  # (B, 2, 2) in the programs' frame
    port_tangents: jax.Array  # (B, 2, 2)
    ends_caller: jax.Array  # the caller's ports as float32 holds them
    origin: Any  # float64 (2,): where the programs' frame sits in the caller's
    caller_boxes: Any  # the caller's boxes, float64 (M, 2, 2), or None
    user_obstacle_bboxes: Any  # the boxes in the programs' frame; None for none
    n_internal: int
    explicit_pivots: Any  # the caller's initial pivots (B, N, 2) in the programs' frame, or None
    user_lm_groups: Any  # the caller's groups unchanged, or None
    groups: list  # the groups matched: the caller's, or one of every route
    lm_group_mask: jax.Array  # float32 (G, B)
    lm_route_offsets: jax.Array  # float32 (B,)

    @property
    def batch_size(self) -> int:
        return self.port_centers.shape[0]


def _normalised_inputs(port_centers, port_tangents, internal_pivots, obstacle_bboxes, length_matching_groups,
                       length_matching_offsets) -> _Scene:
    """The checked inputs of `fit` in the programs' frame; every check that names a bad input
    runs here, before a program is loaded."""
    import numpy as np

    caller_ports = np.asarray(port_centers, dtype=np.float64)
    if caller_ports.ndim == 2:
        caller_ports = caller_ports[None]
    if caller_ports.ndim == 3 and caller_ports.shape[0] == 0:
        raise ValueError("port_centers holds no routes; fit needs at least one port pair")
    batch_size = _promote(port_centers, 3).shape[0]
    if port_tangents is None:
        port_tangents = jnp.broadcast_to(jnp.asarray([[[1.0, 0.0], [-1.0, 0.0]]], jnp.float32), (batch_size, 2, 2))
    else:
        port_tangents = _promote(port_tangents, 3)
    _check_ports(caller_ports, port_tangents)
    caller_boxes = None if obstacle_bboxes is None else _checked_boxes(obstacle_bboxes, caller_ports, port_tangents)

    # The programs run in float32 in a frame centred on the scene; the caller's ports are
    # moved there in float64, and the results moved back.
    origin = _scene_origin(caller_ports)
    try:
        # Any integer counts, numpy's and JAX's scalar integers included.
        n_internal = operator.index(internal_pivots)
        explicit_pivots = None
    except TypeError:
        explicit_pivots = _promote(np.asarray(internal_pivots, dtype=np.float64) - origin, 3)
        n_internal = explicit_pivots.shape[1]
    user_obstacle_bboxes = None if caller_boxes is None else jnp.asarray(caller_boxes - origin, jnp.float32)
    if user_obstacle_bboxes is not None and user_obstacle_bboxes.shape[0] == 0:
        user_obstacle_bboxes = None
    groups, lm_group_mask, lm_route_offsets = _matching_inputs(length_matching_groups, length_matching_offsets,
                                                               batch_size)
    return _Scene(
        port_centers=jnp.asarray(caller_ports - origin, jnp.float32),
        port_tangents=port_tangents,
        ends_caller=jnp.asarray(caller_ports, jnp.float32),
        origin=origin,
        caller_boxes=caller_boxes,
        user_obstacle_bboxes=user_obstacle_bboxes,
        n_internal=n_internal,
        explicit_pivots=explicit_pivots,
        user_lm_groups=length_matching_groups,
        groups=groups,
        lm_group_mask=lm_group_mask,
        lm_route_offsets=lm_route_offsets,
    )


def _matching_inputs(user_lm_groups, length_matching_offsets, batch_size):
    """(groups, group mask (G, B), per-route offsets (B,)) of the length matching; without
    groups every route is in one."""
    if length_matching_offsets is not None and user_lm_groups is None:
        raise ValueError("length_matching_offsets requires length_matching_groups to be set")
    if user_lm_groups is not None and type(user_lm_groups) is not list:
        raise TypeError(
            f"length_matching_groups must be a list of lists of route indices, got {type(user_lm_groups).__name__}"
        )
    groups = user_lm_groups if user_lm_groups is not None else [list(range(batch_size))]
    for gi, group in enumerate(groups):
        for r in group:
            # Out-of-range indices would vanish from the mask or wrap to another route.
            if not 0 <= operator.index(r) < batch_size:
                raise ValueError(
                    f"length_matching_groups[{gi}]={list(group)} names route {r}, "
                    f"outside 0..{batch_size - 1}"
                )
    n_groups = len(groups)
    # The programs take at least one group row; a row without members matches nothing.
    lm_group_mask = jnp.zeros((max(n_groups, 1), batch_size), jnp.float32)
    for gi, group in enumerate(groups):
        for r in group:
            lm_group_mask = lm_group_mask.at[gi, r].set(1.0)
    lm_route_offsets = jnp.zeros((batch_size,), jnp.float32)
    if length_matching_offsets is not None:
        if len(length_matching_offsets) != n_groups:
            raise ValueError(
                f"length_matching_offsets has {len(length_matching_offsets)} groups "
                f"but length_matching_groups has {n_groups}"
            )
        for gi, (group, offsets) in enumerate(zip(groups, length_matching_offsets)):
            if len(offsets) != len(group):
                raise ValueError(f"Group {gi}: {len(offsets)} offsets but {len(group)} routes")
            for k, (r, off) in enumerate(zip(group, offsets)):
                if not math.isfinite(float(off)):
                    raise ValueError(f"length_matching_offsets[{gi}][{k}] is {off!r}; every offset must be finite")
                lm_route_offsets = lm_route_offsets.at[r].set(float(off))
    return groups, lm_group_mask, lm_route_offsets


class _Start(NamedTuple):
    """Where the run starts from."""

    internal_pts: jax.Array  # (B, N, 2), N at least three
    params: tuple  # the free mode's (d_start (B,), middle pivots (B, N-2, 2), d_end (B,))
    obstacle_bboxes: jax.Array  # the programs' box input: the caller's boxes, or one zero box


def _initial_routes(scene, bend_model, min_radius, target_radius, initialization, port_extension_pivots,
                    route_spacing) -> _Start:
    """The initial pivots (the caller's, or a Manhattan or straight start) and the free mode's
    parameters made from them."""
    initial_offset = float(target_radius if target_radius else min_radius) * bend_model.init_clearance_90
    port_centers, port_tangents = scene.port_centers, scene.port_tangents
    if scene.explicit_pivots is not None:
        internal_pts = scene.explicit_pivots
    elif initialization == "manhattan":
        internal_pts = initialize_manhattan(
            port_centers,
            port_tangents,
            scene.n_internal,
            initial_offset,
            port_extension_pivots,
            obstacle_bboxes=scene.user_obstacle_bboxes,
            bend_runway_factor=bend_model.init_clearance_90,
            route_spacing=route_spacing,
        )
    else:
        internal_pts = initialize_z(port_centers, port_tangents, scene.n_internal, initial_offset,
                                    port_extension_pivots)
    internal_pts = _densify_internal_pivots(jnp.asarray(internal_pts, jnp.float32), port_centers)
    obstacle_bboxes = scene.user_obstacle_bboxes
    if obstacle_bboxes is None:
        obstacle_bboxes = jnp.zeros((1, 2, 2), jnp.float32)

    # The free mode moves the first and last pivots only along their ports' axes.
    start_pos, end_pos = port_centers[:, 0, :], port_centers[:, 1, :]
    start_tan, end_tan = port_tangents[:, 0, :], port_tangents[:, 1, :]
    start_is_h = jnp.abs(start_tan[:, 0]) > jnp.abs(start_tan[:, 1])
    end_is_h = jnp.abs(end_tan[:, 0]) > jnp.abs(end_tan[:, 1])
    first, last = internal_pts[:, 0, :], internal_pts[:, -1, :]
    d_start = jnp.where(start_is_h, first[:, 0] - start_pos[:, 0], first[:, 1] - start_pos[:, 1])
    d_end = jnp.where(end_is_h, end_pos[:, 0] - last[:, 0], end_pos[:, 1] - last[:, 1])
    return _Start(internal_pts, (d_start, internal_pts[:, 1:-1, :], d_end), obstacle_bboxes)


def _constrained_switch(scene, start, scheduler, initialization, *, min_radius, target_radius, bend_type,
                        bend_model, match_bend_count, on_straight_segments, length_matching_bumps,
                        two_bend_corner_detour, ensure_min_dof, route_spacing, route_collision_width=None,
                        route_collision_margin=None, obstacle_margin=None):
    """(program, rails, schedule, extra program inputs) of the constrained mode, or None, with
    a warning naming why, when the mode cannot run. Its warnings point at the caller of `fit`."""
    import warnings

    reason = f"initialization={initialization!r} (constrained needs 'manhattan')"
    if initialization == "manhattan":
        from quillmoth.orthobind import extract_topology, ports_are_axis_aligned
        from quillmoth.scheduler import schedule_is_active

        # Without groups, matching (when it is on) matches every route: that group gets the
        # detours an explicit one would, or its short routes could not grow.
        detour_groups = scene.user_lm_groups
        if detour_groups is None and schedule_is_active(scheduler.length_matching):
            detour_groups = scene.groups

        if not ports_are_axis_aligned(scene.port_tangents):
            reason = "port tangents are not axis-aligned"
        else:
            topo, rails0, applicable = extract_topology(
                start.internal_pts,
                scene.port_centers,
                scene.port_tangents,
                min_radius,
                bend_type=bend_type,
                bend_runway_factor=bend_model.init_clearance_90,
                length_matching_groups=detour_groups,
                match_bend_count=match_bend_count,
                on_straight_segments=on_straight_segments,
                length_matching_bumps=length_matching_bumps,
                obstacle_bboxes=start.obstacle_bboxes,
                two_bend_corner_detour=two_bend_corner_detour,
                ensure_min_dof=ensure_min_dof,
                target_radius=target_radius,
                route_spacing=route_spacing,
            )
            if applicable:
                import dataclasses

                stuck = {int(r) for r in topo.get("dof_missing", [])}
                for gi, group in enumerate(scene.user_lm_groups or []):
                    routes = sorted(r for r in group if r in stuck)
                    if routes:
                        warnings.warn(
                            f"length_matching_groups[{gi}]={list(group)}: route(s) {routes} have no feasible "
                            "detour, so their length cannot change however the rails slide. "
                            "They stay in the length-matching cost.",
                            stacklevel=3,
                        )
                artifact = _load_artifact(_find_clay("step_fn_manhattan"))
                scheduler = dataclasses.replace(scheduler, non_manhattan=0.0, bending=0.0)
                rcw = jnp.asarray(route_collision_width if route_collision_width else 0.0, jnp.float32)
                rcm = jnp.asarray(route_collision_margin if route_collision_margin is not None else 1.0, jnp.float32)
                om = jnp.asarray(obstacle_margin if obstacle_margin is not None else 1.0, jnp.float32)
                topo_args = (rcw, rcm, om, topo["corners0"], topo["horiz"], topo["rail0"], topo["free_mask"],
                             topo["last_valid"])
                return artifact, rails0, scheduler, topo_args
            reason = topo.get("reason") or "topology not applicable"
    warnings.warn(
        f"orthobind was requested but not applied ({reason}); falling back to the free-2D finetune.",
        stacklevel=3,
    )
    return None


class _Run(NamedTuple):
    """What the step loop leaves for the result."""

    stopper: Any
    metrics: Any  # the last step's
    loss_history: list
    costs_history: list
    pivots_history: list | None
    total_time: float
    matching_active: bool


def _step_loop(artifact, params, scheduler, step_inputs, algo_params, bend_params, topo_args, scene, *, max_steps,
               patience, tol, anchors, anchor_batch_index, record_history, pbar) -> _Run:
    """Steps of the program until `max_steps` have run or the stopper says stop; each step's
    parameters and optimizer state feed the next."""
    import numpy as np

    # The step program returns arrays placed on the device; the initial ones must be
    # placed the same way, or the second step compiles the whole program once more.
    params = jax.device_put(params, jax.devices()[0])
    opt_state = jax.device_put(_init_adam_state(params), jax.devices()[0])
    start_time = time.perf_counter()
    stopper, annealer, matching_active = _stopper_and_annealer(scheduler, scene, max_steps, patience, tol)
    loss_history = []
    costs_history = []
    pivots_history = [] if record_history else None
    shifted = bool(np.any(scene.origin != 0.0))
    if anchors is not None and shifted:
        anchors = np.asarray(anchors, dtype=np.float64) - scene.origin
    anchors_arr = _prepare_anchors(anchors, scene.port_centers, anchor_batch_index)
    origin32 = jnp.asarray(scene.origin, jnp.float32)

    progress = tqdm(range(max_steps), desc="fit", disable=not pbar)
    try:
        for step in progress:
            step_arr = jnp.asarray(float(step), jnp.float32)
            resolved = scheduler.resolve(step)
            new_params, new_opt_state, loss, metrics = artifact.call(
                params, opt_state, step_arr, *step_inputs, resolved["cost_weights"], annealer.value(), algo_params,
                bend_params, *topo_args, anchors_arr,
            )
            loss_val = float(loss)
            if shifted:
                metrics = dict(metrics, pivots=_to_caller_frame(metrics["pivots"], origin32, scene.port_centers,
                                                                scene.ends_caller))
            loss_history.append(loss_val)
            costs_history.append(metrics)
            annealer.observe(step, metrics)
            if record_history:
                pivots_history.append(metrics["pivots"])
            should_stop = stopper.observe(loss_val, metrics)
            progress.set_postfix_str(f"obj={loss_val:.3e}  {stopper.status()}")
            if should_stop:
                break
            params = new_params
            opt_state = new_opt_state
    finally:
        progress.close()
    total_time = time.perf_counter() - start_time
    return _Run(stopper, metrics, loss_history, costs_history, pivots_history, total_time, matching_active)


def _stopper_and_annealer(scheduler, scene, max_steps, patience, tol):
    """The early stopper over the active costs, the learning-rate annealer, and whether length
    matching is on."""
    from quillmoth.scheduler import COST_NAMES, schedule_is_active
    from quillmoth.stopping import EarlyStopper, LrAnnealer

    active_costs = {name for name in COST_NAMES if schedule_is_active(getattr(scheduler, name))}
    stopper = EarlyStopper(patience, tol, active_costs=active_costs)
    lr = scheduler.lr
    lr_decay = getattr(scheduler, "lr_decay", "matched")
    lr_final = getattr(scheduler, "lr_final", None)
    anneal_at = getattr(scheduler, "lr_anneal_at", 0.02)
    anneal_steps = getattr(scheduler, "lr_anneal_steps", 2000)
    matching_active = schedule_is_active(scheduler.length_matching)
    annealer = LrAnnealer(
        lr,
        max_steps,
        lr_decay=lr_decay,
        lr_final=lr_final,
        anneal_at=anneal_at,
        anneal_steps=anneal_steps,
        group_mask=scene.lm_group_mask,
        route_offsets=scene.lm_route_offsets,
        matching_active=matching_active,
    )
    return stopper, annealer, matching_active


def _result(run, scene, topo_args, min_radius, bend_model, record_history):
    """The result dict of `fit`, after the verdict on its routes has warned of every fault."""
    import warnings

    import numpy as np

    final = run.stopper.final_pivots(run.metrics["pivots"])
    batch_size = scene.batch_size
    if getattr(final, "shape", None) == (batch_size, *final.shape[1:]) and len(final.shape) == 3:
        judged = next((m for m in reversed(run.costs_history) if m.get("pivots") is final), run.metrics)
        clearance = FREE_MODE_CLEARANCE if not topo_args else float(topo_args[0]) + float(topo_args[1])
        faults = _fit_faults(
            final, scene.ends_caller, scene.port_tangents, scene.caller_boxes, clearance,
            float(min_radius) * bend_model.init_clearance_90 * (1.0 - _RUNWAY_SLACK),
            scene.groups if scene.user_lm_groups is not None or run.matching_active else [],
            scene.lm_route_offsets,
            judged.get("route_lengths", np.zeros(batch_size)),
        )
        if faults:
            warnings.warn(
                "fit returned routes that break its rules: " + "; ".join(faults) + ". They are returned so "
                "they can be inspected, drawn or refined further.",
                stacklevel=3,
            )
    result = {
        "pivots": final,
        "loss_history": run.loss_history,
        "costs_history": run.costs_history,
        "converged": run.stopper.stopped_early,
        "stopped_on": run.stopper.trigger,
        "steps": len(run.loss_history),
        "total_time": run.total_time,
        "orthobind": bool(topo_args),
    }
    if record_history:
        result["pivots_history"] = run.pivots_history
    return result


def _find_backbones_clay(clay_path: Path | None = None) -> Path:
    return _find_clay("generate_backbones", clay_path)


def generate_backbones(
    pivots: jax.Array, *, artifact_path: Path | str | None = None, bend_params: Any = None, **_kwargs: Any
) -> dict[str, jax.Array]:
    """Backbone specs (straight runs, bend radii and angles) of route pivots, for drawing."""
    pivots = jnp.asarray(pivots)
    single = pivots.ndim == 2
    if single:
        pivots = pivots[None, :, :]
    artifact = _load_artifact(_find_backbones_clay(Path(artifact_path) if artifact_path else None))
    if bend_params is None:
        from quillmoth.bends import BendModel

        bend_params = BendModel.resolve(
            _kwargs.get("bend_type", "euler"),
            _kwargs.get("euler_p", 0.5),
            _kwargs.get("with_arc_floorplan", False),
        ).params
    result = artifact.call(pivots, jnp.asarray(bend_params, jnp.float32))
    if not single:
        return result
    return {k: (v[0] if getattr(v, "ndim", 0) > 0 else v) for k, v in result.items()}


def unbatch_backbones(backbones: dict[str, jax.Array]) -> list[dict[str, jax.Array]]:
    """One backbone spec per route from a batched spec."""
    piv = backbones["pivots"]
    if piv.ndim == 2:
        return [backbones]
    return [
        {k: (v[i] if hasattr(v, "ndim") else v) for k, v in backbones.items()} for i in range(piv.shape[0])
    ]


def length(points: jax.Array) -> jax.Array:
    """Path length of each polyline along the second-to-last axis."""
    points = jnp.asarray(points)
    diffs = points[..., 1:, :] - points[..., :-1, :]
    return jnp.sum(jnp.sqrt(jnp.sum(diffs * diffs, axis=-1)), axis=-1)
