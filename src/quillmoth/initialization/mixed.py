"""The mixed strategy: a group whose ports do not all face one way, routed member by
member, a member the router could not make routed alone or given a plain Z. A group
left with faults is routed again with room left for the members still to come."""

from __future__ import annotations

import warnings
from dataclasses import replace

import jax.numpy as jnp
import numpy as np

from quillmoth.manhattan_router import bundle_rail_bridge_v2
from quillmoth.manhattan_router.bundle.members import _facing_classes, _LaterInClasses, _route_in_order, _row_pitch

# Looked up in the module at each call, so that a stand-in put there is the one used.
from . import score as _score
from . import single as _single
from .geometry import _points64
from .score import _warn_if_faulty
from .single import _warn_on_self_crossing


def _z_skeleton(s_pos, e_pos, s_tan, e_tan, delta):
    s = jnp.asarray(s_pos)
    e = jnp.asarray(e_pos)
    st = jnp.asarray(s_tan)
    et = jnp.asarray(e_tan)
    p1 = s + delta * st
    p2 = e + delta * et
    return jnp.stack([s, p1, p2, e])


def _members(port_centers, port_tangents, params, inflate_delta, split=None):
    """One member-by-member pass: every member's skeleton, degenerate ones replaced,
    and the members the router had to relax rules for. With `split` = (order, wall),
    the members go in that order with room left for the ones still to come on their own
    start side, and the wall as one more keep-out box; with `split` = "classes", the
    classes of members leaving and arriving the same ways go one after another, each
    as a bundle."""
    batch_size = port_centers.shape[0]
    result = [None] * batch_size
    ports = [_points64(port_centers[:, 0, :]), _points64(port_centers[:, 1, :]),
             _points64(port_tangents[:, 0, :]), _points64(port_tangents[:, 1, :])]
    if split is None:
        skels, info = bundle_rail_bridge_v2(
            *ports,
            delta=params.initial_offset,
            obstacles=params.obstacles,
            turn_bias=params.turn_bias,
            sliding_bias=params.sliding_bias,
            route_skeletons=params.route_skeletons,
            route_spacing=params.route_spacing,
            route_width=params.route_width,
            dbu=params.dbu,
            inflate_delta=inflate_delta,
        )
    else:
        if split == "classes":
            later = _LaterInClasses(_facing_classes(ports[2], ports[3]), ports[0], ports[2])
            order, keepouts, nested = later.order, list(params.route_skeletons or []), False
        else:
            order, wall = split
            # Each side of the row is routed from its end inwards: every member still to
            # come lies outside this one's bend onto the row, and asks no room there.
            later = _LaterInClasses(_facing_classes(ports[2]), ports[0], ports[2], end_later_left=0, end_later_right=0)
            keepouts, nested = list(params.route_skeletons or []) + [wall], True
        # The ports face several ways: the rows are the sides they leave from.
        pitches = [p for p in (_row_pitch(ports[0], ports[2]), _row_pitch(ports[1], ports[3])) if p is not None]
        skels, info = _route_in_order(
            *ports, params.initial_offset, params.obstacles, order, later, route_spacing=params.route_spacing,
            turn_bias=params.turn_bias, sliding_bias=params.sliding_bias, route_skeletons=keepouts,
            inflate_delta=True, dbu=params.dbu, port_pitch=min(pitches) if pitches else None, nested_rows=nested,
        )
    for i in range(batch_size):
        sk = _points64(skels[i])
        if len(sk) > 2:
            result[i] = sk
        elif params.fallback_to_individual:
            s_pos, e_pos = _points64(port_centers[i])
            s_tan, e_tan = _points64(port_tangents[i])
            result[i] = _single._get_manhattan_skeleton(
                s_pos,
                e_pos,
                s_tan,
                e_tan,
                params.initial_offset,
                obstacles=params.obstacles if params.obstacles else None,
                turn_bias=params.turn_bias,
                sliding_bias=params.sliding_bias,
                route_skeletons=params.route_skeletons,
                route_spacing=params.route_spacing,
                dbu=params.dbu,
            )
        else:
            result[i] = _z_skeleton(
                port_centers[i, 0], port_centers[i, 1], port_tangents[i, 0], port_tangents[i, 1], params.initial_offset
            )
    infos = info.get("infos") or [] if isinstance(info, dict) else []
    relaxed = [(i, inf["relaxed"]) for i, inf in enumerate(infos) if isinstance(inf, dict) and inf.get("relaxed")]
    return result, relaxed


def _score_of(result, port_centers, port_tangents, params):
    return _score._score_bundle(result, port_centers, obstacles=params.obstacles or [],
                                **_score._judging(params, port_tangents))


def _key(result, port_centers, port_tangents, params):
    return _score_of(result, port_centers, port_tangents, params).key


def _faults(result, port_centers, port_tangents, params):
    """The fault part of the chain's score of a pass (lower is better), None when clean."""
    score = _score_of(result, port_centers, port_tangents, params)
    # Turns and length are left out: a pass is only preferred for fewer faults.
    return None if score.is_clean else replace(score, turns=0, length=0.0).key


def _in_classes(port_tangents):
    """Whether the group is bundles of their own: two or more classes of members that
    leave and arrive the same ways, none of a single member."""
    classes = _facing_classes(_points64(port_tangents[:, 0, :]), _points64(port_tangents[:, 1, :]))
    return len(classes) > 1 and min(len(c) for c in classes) > 1


def _said_pass(port_centers, port_tangents, params, inflate_delta, split=None):
    """A pass with what its members' routers said held back, so that only the pass
    that is kept speaks."""
    with warnings.catch_warnings(record=True) as said:
        warnings.simplefilter("always")
        result, relaxed = _members(port_centers, port_tangents, params, inflate_delta, split)
    return result, relaxed, said


# How many cuts of a shared end row the mixed path tries.
_ROW_CUTS = 2


def _row_splits(port_centers, port_tangents, delta, spacing):
    """Ways to route a group whose end ports all face one way from the two ends of
    their row: (order, wall) for each cut of the row that leaves each side one run of
    the start ports' cyclic order round their centroid (the only cuts routes that do
    not cross can take), both sides first in turn. Each side goes from its own end of
    the row towards the cut: the member at the end turns onto the row innermost, so
    every member still to come lies outside the bends onto the row of the ones before
    it. The wall, a thin keep-out standing out of the cut and longer than any way round
    the group, holds each side to its own end of the row."""
    ends = np.asarray(port_centers[:, 1, :], dtype=np.float64)
    end_tangents = np.asarray(port_tangents[:, 1, :], dtype=np.float64)
    B = len(ends)
    if B < 2 or not np.allclose(end_tangents, end_tangents[0]):
        return []
    out_of_row = end_tangents[0] / np.hypot(*end_tangents[0])
    row = np.argsort(ends @ np.array([-out_of_row[1], out_of_row[0]]), kind="stable")
    starts = np.asarray(port_centers[:, 0, :], dtype=np.float64)
    d = starts - starts.mean(axis=0)
    cyclic = np.empty(B, dtype=np.int64)
    cyclic[np.argsort(np.arctan2(d[:, 1], d[:, 0]), kind="stable")] = np.arange(B)
    reach = float(np.ptp(np.concatenate([starts, ends]), axis=0).sum()) + 2.0 * B * (delta + spacing)
    splits = []
    # The cuts nearest the row's ends first (one member alone at an end of the row, the
    # others round its far end), and only the first few: each is a pass of the whole
    # group.
    cuts = sorted(range(1, B), key=lambda m: (min(m, B - m), m))
    for m in cuts:
        if len(splits) == 2 * _ROW_CUTS:
            break
        at = np.sort(cyclic[row[:m]])
        if np.count_nonzero(np.diff(np.append(at, at[0] + B)) > 1) > 1:
            continue
        a, b = ends[row[m - 1]], ends[row[m]]
        foot, tip = 0.55 * a + 0.45 * b, 0.45 * a + 0.55 * b + reach * out_of_row
        wall = (*np.minimum(foot, tip).tolist(), *np.maximum(foot, tip).tolist())
        low, high = [int(i) for i in row[:m]], [int(i) for i in row[m:][::-1]]
        splits += [(low + high, wall), (high + low, wall)]
    return splits


def _route_mixed(port_centers, port_tangents, params):
    result, relaxed, said = _said_pass(port_centers, port_tangents, params, inflate_delta=False)
    if port_centers.shape[0] > 1:
        faults = _faults(result, port_centers, port_tangents, params)
        if _in_classes(port_tangents):
            # A group of bundles routed member by member in one order can wrap each
            # bundle round the others; each bundle in turn keeps to its own turn. Of
            # two clean passes the chain's score (turns, then length) keeps the better.
            classes, classes_relaxed, classes_said = _said_pass(port_centers, port_tangents, params, True, "classes")
            class_faults = _faults(classes, port_centers, port_tangents, params)
            if (class_faults is None and faults is None and _key(classes, port_centers, port_tangents, params)
                    < _key(result, port_centers, port_tangents, params)) or (
                    faults is not None and (class_faults is None or class_faults < faults)):
                result, relaxed, said, faults = classes, classes_relaxed, classes_said, class_faults
        if faults is not None:
            # Members routed tight against the ones before them can close off the way
            # for the members after them; a second pass gives every member the room of
            # the members still to come, and is kept only where it leaves fewer faults.
            wider, wider_relaxed, wider_said = _said_pass(port_centers, port_tangents, params, inflate_delta=True)
            wider_faults = _faults(wider, port_centers, port_tangents, params)
            if wider_faults is None or wider_faults < faults:
                result, relaxed, said, faults = wider, wider_relaxed, wider_said, wider_faults
            # Members that leave from all round a device for one row of ends: routed in
            # turn, each takes its own shortest way and may close off the way round the
            # row's far end for the rest. Each cut of the row is routed from its two ends.
            for split in [] if faults is None else _row_splits(port_centers, port_tangents, params.initial_offset,
                                                               params.route_spacing):
                sided, sided_relaxed, sided_said = _said_pass(port_centers, port_tangents, params, True, split)
                sided_faults = _faults(sided, port_centers, port_tangents, params)
                if sided_faults is None or sided_faults < faults:
                    result, relaxed, said, faults = sided, sided_relaxed, sided_said, sided_faults
                if faults is None:
                    break
    for w in said:
        # Where a member routed alone has always said it: at this strategy's caller.
        warnings.warn(w.message, w.category, stacklevel=2)
    _warn_on_self_crossing(result)
    _warn_if_faulty(
        "manhattan init: member-by-member routing of a group whose ports do not all face one way",
        result,
        port_centers,
        port_tangents,
        params,
        params.obstacles or [],
        relaxed=relaxed,
    )
    return result
