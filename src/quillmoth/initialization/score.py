"""The bundle score: every fault of a candidate set of routes, ranked so that the
fallback chain can keep the best, with the words that describe them."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from quillmoth.bends import INIT_EULER_CLEARANCE_90 as _EULER_FACTOR

from .checks import _require_runway_factor
from .geometry import (
    _as_obstacles,
    _box_array,
    _box_tol,
    _fmt_box,
    _fmt_list,
    _fmt_pairs,
    _judge,
    _route_box_hits,
    _snapped,
)

_CROSSING_ARM_RATIO = 0.5


@dataclass
class _BundleScore:
    failed: int = 0
    overlaps: int = 0
    obstacle_boxes: int = 0
    obstacle_pairs: int = 0
    self_contacts: int = 0
    crossings: int = 0
    crossings_tight: int = 0
    runway: int = 0
    turns: int = 0
    length: float = 0.0
    failed_routes: tuple = ()
    overlap_pairs: tuple = ()
    crossing_pairs: tuple = ()
    self_contact_routes: tuple = ()
    tight_pairs: tuple = ()
    runway_routes: tuple = ()
    hit_boxes: tuple = ()
    # Keep-out boxes of routes made before this bundle (earlier port groups or the
    # caller's own) that the bundle runs through; ranked like obstacle crossings.
    keepout_boxes: int = 0
    keepout_pairs: int = 0
    keepout_routes: tuple = ()
    # Routes whose first or last leg leaves or reaches its port against the port's
    # direction (a bend behind the port), when the tangents were given.
    wrong_way: int = 0
    wrong_way_routes: tuple = ()
    # Points where a port or corner of one route lies on another route; counted in
    # `crossings` too.
    touches: int = 0
    # Ports that another route passes behind, through where the port's device stands
    # (when the tangents and the spacing were given).
    # (i, j) pairs: route i passes behind a port of route j.
    behind: int = 0
    behind_pairs: tuple = ()

    @property
    def key(self) -> tuple:
        # A leg behind its port weighs like a route that was not made.
        # Touching routes, like overlapping ones, cannot be mended by a crossing component.
        # Where a device ends behind its port is only assumed (one runway and the spacing),
        # so passing behind another route's port weighs like a port leg without runway.
        return (
            self.failed + self.wrong_way,
            self.overlaps + self.touches,
            self.self_contacts,
            self.obstacle_boxes + self.keepout_boxes,
            self.obstacle_pairs + self.keepout_pairs,
            self.crossings,
            self.crossings_tight,
            self.runway + self.behind,
            self.turns,
            self.length,
        )

    @property
    def is_clean(self) -> bool:
        return (
            self.failed == 0
            and self.wrong_way == 0
            and self.overlaps == 0
            and self.obstacle_boxes == 0
            and self.keepout_boxes == 0
            and self.behind == 0
            and self.self_contacts == 0
            and self.crossings == 0
            and self.runway == 0
        )

    def describe(self, obstacles=None) -> str:
        parts = []
        if self.failed:
            parts.append(f"{self.failed} unroutable route(s) {_fmt_list(self.failed_routes)}")
        if self.wrong_way:
            parts.append(
                f"{self.wrong_way} port leg(s) running against the port's direction on route(s) "
                f"{_fmt_list(self.wrong_way_routes)}"
            )
        if self.overlaps:
            parts.append(f"{self.overlaps} overlapping segment pair(s) between routes {_fmt_pairs(self.overlap_pairs)}")
        if self.obstacle_boxes:
            if obstacles is not None:
                boxes = "; ".join(_fmt_box(obstacles[k]) for k in self.hit_boxes)
            else:
                boxes = _fmt_list(self.hit_boxes)
            parts.append(f"{self.obstacle_boxes} obstacle(s) crossed: {boxes}")
        if self.keepout_boxes:
            parts.append(
                f"{self.keepout_boxes} keep-out box(es) of earlier routes crossed by route(s) "
                f"{_fmt_list(self.keepout_routes)}"
            )
        if self.behind:
            passes = ", ".join(f"route {i} passes behind route {j}'s port" for i, j in self.behind_pairs)
            parts.append(f"{self.behind} port(s) passed behind, where the device stands: {passes}")
        if self.self_contacts:
            parts.append(
                f"{self.self_contacts} self-crossing(s)/overlap(s) on route(s) {_fmt_list(self.self_contact_routes)}"
            )
        if self.crossings:
            parts.append(f"{self.crossings} crossing(s) between routes {_fmt_pairs(self.crossing_pairs)}")
        if self.touches:
            parts.append(f"{self.touches} of those where a port or corner of one route lies on the other")
        if self.crossings_tight:
            parts.append(
                f"{self.crossings_tight} of those with too little straight run for a crossing component, "
                f"between routes {_fmt_pairs(self.tight_pairs)}"
            )
        if self.runway:
            parts.append(f"{self.runway} port-side bend(s) without runway on route(s) {_fmt_list(self.runway_routes)}")
        return "; ".join(parts) if parts else "no faults"


def _avoidable_intrusion(s, box, box_row, dbu, tol=1e-6):
    """The route meets the keep-out box beyond the stretches that run from a port lying
    in the box until the route first gets out: ports of two groups closer than the
    spacing put every route between them into that box there."""
    inside = ((s >= box_row[:2] - tol) & (s <= box_row[2:] + tol)).all(axis=1)
    a, b = 0, len(s) - 1
    while a < b and inside[a]:
        a += 1  # segments before point a start inside the box
    while b > a and inside[b]:
        b -= 1  # segments from point b on end inside it
    rest = s[a : b + 1]
    return len(rest) >= 2 and bool(_route_box_hits(rest, [box], box_row.reshape(1, 4), dbu))


def _score_bundle(
    skeletons,
    port_centers,
    eps: float = 0.001,
    terminal_min: "float | None" = None,
    obstacles=None,
    dbu=None,
    runway_factor: float = _EULER_FACTOR,
    route_skeletons=None,
    port_tangents=None,
    route_spacing=None,
) -> _BundleScore:
    import numpy as np

    from quillmoth.manhattan_router import Obstacle as _Obstacle

    # A zero factor would divide by zero below and a negative one would turn every
    # crossing loose; neither is a bend.
    runway_factor = _require_runway_factor(runway_factor, "runway_factor")
    boxes = _as_obstacles(list(obstacles) if obstacles is not None else [], _Obstacle)
    box_arr = _box_array(boxes)
    keepouts = _as_obstacles(list(route_skeletons) if route_skeletons is not None else [], _Obstacle)
    keepout_arr = _box_array(keepouts)
    pc = np.asarray(port_centers, dtype=float)
    pt = None if port_tangents is None else np.asarray(port_tangents, dtype=float)[: len(skeletons)]

    # Every route judged as if it began and ended exactly on its ports.
    snapped = [None if sk is None else _snapped(sk, pc, i) for i, sk in enumerate(skeletons)]
    consumption = float(terminal_min) if terminal_min is not None and terminal_min != 0 else 0.0
    # The zones behind the ports need the ports, their tangents and the spacing.
    zoned = pt is not None and route_spacing is not None and route_spacing > 0 and len(skeletons) > 1
    verdict = _judge(
        snapped,
        port_centers=pc[: len(skeletons)] if zoned else None,
        port_tangents=pt,
        spacing=float(route_spacing) if zoned else 0.0,
        boxes=box_arr,
        box_tol=_box_tol(dbu),
        axis_tol=float(eps),
        runway=consumption,
        crossing_arm=_CROSSING_ARM_RATIO * consumption / runway_factor,
    )

    failed_routes = []
    wrong_way_routes = []
    runway = 0
    runway_routes = []
    hits = {}
    keepout_hits = {}
    self_contacts = 0
    self_contact_routes = []
    kept = set()
    length = 0.0
    turns = 0
    for i, v in enumerate(verdict.routes):
        if v.missing or v.oblique:
            failed_routes.append(i)
            continue
        kept.add(i)
        s = snapped[i]
        if v.wrong_way:
            wrong_way_routes.append(i)
        if terminal_min is not None and v.runway:
            runway += v.runway
            runway_routes.append(i)
        for j in v.boxes:
            hits.setdefault(j, set()).add(i)
        for j in _route_box_hits(s, keepouts, keepout_arr, dbu):
            if _avoidable_intrusion(s, keepouts[j], keepout_arr[j], dbu):
                keepout_hits.setdefault(j, set()).add(i)
        n_self = v.self_crossings + v.self_overlaps
        if n_self != 0:
            self_contacts += n_self
            self_contact_routes.append(i)
        length += v.length
        turns += v.turns

    crossings = crossings_tight = overlaps = touches = behind = 0
    crossing_pairs, tight_pairs, overlap_pairs, behind_pairs = [], [], [], []
    for p in verdict.pairs:
        if p.a not in kept or p.b not in kept:
            continue
        pair = (p.a, p.b)
        # Touching collides like a crossing, with no straight run for a crossing
        # component at all.
        touches += p.touches
        n_cross = p.crossings + p.touches
        n_tight = p.tight + p.touches
        if n_cross:
            crossings += n_cross
            crossing_pairs.append(pair)
            if n_tight:
                crossings_tight += n_tight
                tight_pairs.append(pair)
        if p.overlaps:
            overlaps += p.overlaps
            overlap_pairs.append(pair)
        for n, by, of in ((p.a_behind, p.a, p.b), (p.b_behind, p.b, p.a)):
            if n:
                behind += n
                behind_pairs.append((by, of))

    keepout_route_set = set().union(*keepout_hits.values()) if keepout_hits else set()
    return _BundleScore(
        failed=len(failed_routes),
        overlaps=overlaps,
        obstacle_boxes=len(hits),
        obstacle_pairs=sum(len(v) for v in hits.values()),
        self_contacts=self_contacts,
        crossings=crossings,
        crossings_tight=crossings_tight,
        runway=runway,
        turns=turns,
        length=float(length),
        failed_routes=tuple(failed_routes),
        overlap_pairs=tuple(overlap_pairs),
        crossing_pairs=tuple(crossing_pairs),
        self_contact_routes=tuple(self_contact_routes),
        tight_pairs=tuple(tight_pairs),
        runway_routes=tuple(runway_routes),
        hit_boxes=tuple(sorted(hits)),
        keepout_boxes=len(keepout_hits),
        keepout_pairs=sum(len(v) for v in keepout_hits.values()),
        keepout_routes=tuple(sorted(keepout_route_set)),
        wrong_way=len(wrong_way_routes),
        wrong_way_routes=tuple(wrong_way_routes),
        touches=touches,
        behind=behind,
        behind_pairs=tuple(sorted(behind_pairs)),
    )


def _judging(params, port_tangents):
    """The score's keywords for a bundle routed under `params`: every strategy's result is
    judged with the same runway, keep-outs, tangents and spacing; only the obstacles differ
    (real ones, or those kept in a drop round)."""
    return dict(
        terminal_min=params.initial_offset,
        dbu=params.dbu,
        runway_factor=params.bend_runway_factor,
        route_skeletons=params.route_skeletons,
        port_tangents=port_tangents,
        route_spacing=params.route_spacing,
    )


def _bundle_skeletons_valid(
    skeletons,
    port_centers,
    eps: float = 0.001,
    terminal_min: "float | None" = None,
    obstacles=None,
    dbu=None,
    runway_factor: float = _EULER_FACTOR,
    route_skeletons=None,
    port_tangents=None,
    route_spacing=None,
) -> bool:
    return _score_bundle(
        skeletons,
        port_centers,
        eps=eps,
        terminal_min=terminal_min,
        obstacles=obstacles,
        dbu=dbu,
        runway_factor=runway_factor,
        route_skeletons=route_skeletons,
        port_tangents=port_tangents,
        route_spacing=route_spacing,
    ).is_clean


def _close_pairs(skeletons, port_centers, spacing, port_tangents=None):
    """((i, j), gap) for route pairs that come closer than `spacing` anywhere (side by
    side, at a corner or at a port), where their ports do not already sit that close."""
    pc = np.asarray(port_centers, dtype=float)
    if not spacing > 0 or sum(sk is not None for sk in skeletons) < 2:
        return []
    snapped = [None if sk is None else _snapped(sk, pc, i) for i, sk in enumerate(skeletons)]
    pt = None if port_tangents is None else np.asarray(port_tangents, dtype=float)[: len(skeletons)]
    verdict = _judge(snapped, pc[: len(skeletons)], pt, spacing=float(spacing))
    return [((p.a, p.b), float(p.gap)) for p in verdict.pairs if np.isfinite(p.gap)]


def _describe_close(close, spacing):
    pairs = ", ".join(f"[{i}, {j}] {g:.2f}" for (i, j), g in close)
    return f"routes closer than route_spacing {spacing:g} µm (pair, smallest gap in µm): {pairs}"


def _warn_if_faulty(what, skeletons, port_centers, port_tangents, params, real_obstacles, relaxed=(), stacklevel=3):
    """Judge a strategy's result as the fallback chain judges its candidates, and warn
    naming the routes and their faults; the routes are returned unchanged. `stacklevel`
    is the caller's, as if it warned itself."""
    import warnings

    score = _score_bundle(skeletons, port_centers, obstacles=real_obstacles, **_judging(params, port_tangents))
    notes = [] if score.is_clean else [score.describe(obstacles=real_obstacles)]
    notes += [f"route {i} was routed with the {r} relaxed" for i, r in relaxed]
    close = _close_pairs(skeletons, port_centers, params.route_spacing, port_tangents=port_tangents)
    if close:
        notes.append(_describe_close(close, params.route_spacing))
    if notes:
        warnings.warn(
            f"{what} returned routes that still have: {'; '.join(notes)}. They are returned so they can be "
            "inspected or finetuned.",
            UserWarning,
            stacklevel=stacklevel + 1,
        )
    return skeletons
