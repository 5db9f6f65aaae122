"""Length freedom and equal bend counts for the routes of length-matching groups."""

import operator
import warnings

import numpy as np

from quillmoth.orthobind.clearance import _excursion_fits, _bulge_clearance
from quillmoth.orthobind.corners import _raw_slack, _bend_count, _note, _TOL
from quillmoth.orthobind.crossings import _any_route_crossing
from quillmoth.orthobind.detours import _feasible_hole, _add_dof_excursions, _fill_stairs_to
from quillmoth.orthobind.nesting import _reorient_and_nest, _aligned_loop_plan, _is_nested_turn, _nested_hole_plan
from quillmoth.orthobind.shapes import (
    _corner_hole, _hole_bulge_dir, _hole_span_dir, _straight_segment_loop, _hole_sizes,
)


def _match_group_bend_counts(raw_corners, groups, centroid, floor, width, on_straight_segments,
                             length_matching_bumps=0, obstacles=(), two_bend_corner_detour=None,
                             route_spacing=3.0, notes=None, exempt=None):
    """Detours that give every length-matching group length freedom and, where parity allows,
    equal bend counts; returns one new corner array per route of the batch.

    Each group gets several candidate layouts (aligned group plans, then plain per-route
    builds with loops and with holes) and keeps the best by (declined detours, crossings,
    unequal bend counts, total bends). Reorientation by ``_reorient_and_nest`` replaces entries
    of ``raw_corners`` in place, so later groups see it; the detours a group wins live only in
    the result. The longest routes that the group leaves without a detour on purpose are added
    to the set ``exempt``.
    """
    forced = max(0, int(length_matching_bumps))
    out = [np.array(c, copy=True) for c in raw_corners]
    raw_len = [float(np.abs(np.diff(np.asarray(c, dtype=float), axis=0)).sum()) for c in raw_corners]

    # The routes of the group being built stand as reoriented; every other route as the groups
    # before it left it, detours included.
    active = set()

    def _others(r):
        return [raw_corners[j] if j in active else out[j] for j in range(len(raw_corners)) if j != r]

    def _n_for(r):
        if forced:
            return forced
        return 1 if _raw_slack(raw_corners[r]) < 1.0 else 0

    def _holes_can_serve(g, n_r):
        max_len = max(raw_len[r] for r in g)
        for r in g:
            c = raw_corners[r]
            if n_r[r] <= 0 or _bend_count(c) == 0:
                continue
            need = max(0.5 * (max_len - raw_len[r]), floor)
            hole = _feasible_hole(c, floor, _others(r), obstacles, need)
            if hole is None:
                return False
            ci, mirror = hole
            c = np.asarray(c, dtype=float)
            seg = np.hypot(*np.diff(c, axis=0).T)
            sizes = _hole_sizes(seg[ci - 1], seg[ci], ci - 1 == 0, ci + 1 == len(c) - 1, floor, mirror)
            span = floor if sizes is None else sizes[1]
            room = _bulge_clearance(c[ci], _hole_bulge_dir(c, ci, mirror), _hole_span_dir(c, ci, mirror),
                                    span, _others(r), obstacles, need)
            if room < need - _TOL:
                return False
        return True

    def _build_group(g, n_r, two_bend, equalize, aligned=False):
        gnotes = []
        max_len = max(raw_len[r] for r in g)
        built = {r: np.array(raw_corners[r], copy=True) for r in g}

        def _others_now(r):
            return [built[j] if j in built else out[j] for j in range(len(raw_corners)) if j != r]

        todo = sorted((r for r in g if n_r[r] > 0), key=lambda r: _bend_count(raw_corners[r]) == 0)
        plan = hole_plan = None
        if aligned and todo and all(n_r[r] == 1 for r in todo):
            # Straight routes take their nested loops on their one segment, which makes them
            # nested staples; holes need a corner.
            if two_bend is False:
                plan = _aligned_loop_plan(todo, raw_corners, floor, route_spacing, centroid, obstacles, raw_len)
            elif all(_bend_count(raw_corners[r]) > 0 for r in todo):
                if _holes_can_serve(g, n_r) and not _is_nested_turn(todo, raw_corners):
                    hole_plan = _nested_hole_plan(todo, raw_corners, floor, route_spacing, obstacles)
        if aligned and plan is None and hole_plan is None:
            return None
        if plan is not None or hole_plan is not None:
            # The nested detours only clear one another all together: each is measured against
            # the others' detours in place.
            nested = {}
            for r in todo:
                if plan is not None:
                    si, center, depth, mouth, side = plan[r]
                    nested[r] = _straight_segment_loop(raw_corners[r], si, depth, mouth, side, center=center)
                else:
                    ci, mirror, delta, step = hole_plan[r]
                    nested[r] = _corner_hole(raw_corners[r], ci, delta, step, mirror)
            fits = {r: _excursion_fits(raw_corners[r], nested[r],
                                       [nested.get(j, built[j]) if j in built else out[j]
                                        for j in range(len(raw_corners)) if j != r], obstacles, route_spacing)
                    for r in todo}
            for r in todo:
                if fits[r]:
                    built[r] = nested[r]
                else:
                    _note(gnotes, f"route {r}: the group's nested detour comes within {route_spacing:g} um of "
                                  "another route or too close to an obstacle; not added")
        for r in todo:
            if plan is not None or hole_plan is not None:
                continue
            else:
                built[r] = _add_dof_excursions(
                    raw_corners[r], n_r[r], centroid, floor, width, others=_others_now(r), obstacles=obstacles,
                    two_bend=two_bend, need=0.5 * (max_len - raw_len[r]), notes=gnotes, label=f"route {r}",
                    spacing=route_spacing)
        if not equalize:
            return built, gnotes
        target = max(_bend_count(c) for c in built.values())
        # One route at a time, each against the group as the fillers before it left it.
        for r in g:
            built[r] = _fill_stairs_to(built[r], target, floor, _others_now(r), obstacles, notes=gnotes,
                                       label=f"route {r}", spacing=route_spacing)
        return built, gnotes

    def _score(result):
        built, gnotes = result
        counts = [_bend_count(c) for c in built.values()]
        crossing = _any_route_crossing(list(built.values()))
        return (len(gnotes), 1 if crossing else 0, 1 if len(set(counts)) > 1 else 0, sum(counts))

    for gi, group in enumerate(groups):
        shown = [operator.index(r) for r in group]
        # A route named twice (or once from each end of the batch) is still one route: one key,
        # one build, one set of notes, and never one of its own "other" routes.
        g = list(dict.fromkeys(r + len(raw_corners) if r < 0 else r for r in shown))
        if not g:
            continue
        active.clear()
        active.update(g)
        _reorient_and_nest(g, raw_corners, raw_len, floor, route_spacing, _others, obstacles)
        b = {r: _bend_count(raw_corners[r]) for r in g}
        n_r = {r: _n_for(r) for r in g}
        if forced == 0 and len(g) > 1:
            gmax = max(raw_len[r] for r in g)
            deficits = [gmax - raw_len[r] for r in g if raw_len[r] < gmax - _TOL]
            if deficits and min(deficits) >= 2.0 * floor - _TOL:
                for r in g:
                    if raw_len[r] >= gmax - _TOL:
                        n_r[r] = 0
                        if exempt is not None:
                            exempt.add(r)
        equalize = len({v % 2 for v in b.values()}) == 1
        if not equalize:
            warnings.warn(
                f"length_matching_groups[{gi}]={shown}: routes have mixed bend-count parity {b}; cannot "
                "equalize bend count (odd vs even is a topological invariant of the ports). Each route still "
                "gets its own length excursion; soft length matching applies but bend counts will differ.",
                stacklevel=2)
        cands = []
        for tb in ((False, True) if two_bend_corner_detour is None else (two_bend_corner_detour,)):
            aligned_cand = _build_group(g, n_r, tb, equalize, aligned=True)
            if aligned_cand is not None:
                cands.append(aligned_cand)
        if two_bend_corner_detour is None:
            cands.append(_build_group(g, n_r, False, equalize))
            if _holes_can_serve(g, n_r):
                cands.append(_build_group(g, n_r, True, equalize))
        else:
            cands.append(_build_group(g, n_r, two_bend_corner_detour, equalize))
        # min keeps the first of equal scores: aligned before plain, loops before holes.
        built, gnotes = min(cands, key=_score)
        for r in g:
            out[r] = built[r]
        if gnotes:
            warnings.warn(
                f"length_matching_groups[{gi}]={shown}: {len(gnotes)} detour(s) declined because the hosting "
                "geometry is too short for a min-radius-feasible bend. Length and/or bend-count matching will "
                "be incomplete for these routes; give the router more room (larger scene, wider "
                "route_spacing) or lower min_radius.\n  - " + "\n  - ".join(gnotes),
                stacklevel=2)
        if notes is not None:
            notes.extend(gnotes)
    return out
