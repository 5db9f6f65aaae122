"""The bundle fallback chain: backbone, member by member, negotiated, obstacle-drop
rounds and the obstacle-free last resort, stopping at the first clean bundle and
otherwise keeping the best-scoring candidate, with a warning."""

from __future__ import annotations

from dataclasses import replace

# Looked up in the module at each call, so that a stand-in put there is the one used.
from . import blame as _blame
from . import bundle as _bundle
from . import negotiated as _negotiated
from . import score as _score
from .bundle import _backbone_offsettable
from .geometry import _fmt_box
from .score import _describe_close

_FALLBACK_DROP_ROUNDS = 6


def _route_bundle_with_fallback(port_centers, port_tangents, params, real_obstacles):
    judging = _score._judging(params, port_tangents)
    pool = []

    def _consider(label, skels):
        score = _score._score_bundle(skels, port_centers, obstacles=real_obstacles, **judging)
        pool.append((score, len(pool), label, skels))
        return score.is_clean

    import warnings

    def _clean(skels):
        # Routes closer than the spacing pass the score; they are still worth a word.
        close = _score._close_pairs(skels, port_centers, params.route_spacing, port_tangents=port_tangents)
        if close:
            warnings.warn(
                f"route_bundle: the bundle is routed, but with {_describe_close(close, params.route_spacing)}.",
                UserWarning,
                stacklevel=3,
            )
        return skels

    if _backbone_offsettable(port_centers, port_tangents):
        skels = _bundle._route_bundle(port_centers, port_tangents, params)
        if _consider("backbone offset", skels):
            return _clean(skels)

    it = _bundle._route_bundle(port_centers, port_tangents, replace(params, iterative_bundle_routing=True))
    if _consider("iterative", it):
        return _clean(it)

    try:
        neg = _negotiated._route_negotiated(port_centers, port_tangents, replace(params, obstacles=real_obstacles))
        if _consider("negotiated", neg):
            return _clean(neg)
    except Exception:
        # The negotiated router is one candidate among several; its failure only
        # removes it from the pool.
        pass

    free_params = replace(params, iterative_bundle_routing=True, obstacles=[], route_skeletons=None)
    free = _bundle._route_bundle(port_centers, port_tangents, free_params)

    real = list(real_obstacles)
    patches = list(params.obstacles or [])[len(real) :]
    drop_note = None
    blamed = [] if not real else _blame._rank_blame(_blame._obstacle_hits(free, port_centers, real, params.dbu), real, port_centers)

    if blamed:
        m = len(blamed)
        sizes = list(range(1, min(m, _FALLBACK_DROP_ROUNDS))) + [m]
        for n in sizes:
            drop = sorted(blamed[:n])
            dropped = set(drop)
            kept = [o for j, o in enumerate(real) if j not in dropped]
            cand = _bundle._route_bundle(
                port_centers, port_tangents, replace(params, iterative_bundle_routing=True, obstacles=kept + patches)
            )
            if not _score._bundle_skeletons_valid(cand, port_centers, obstacles=kept, **judging):
                continue
            binding = [drop[k] for k in _blame._obstacle_hits(cand, port_centers, [real[j] for j in drop], params.dbu)]
            listed = binding if binding else drop
            boxes = "; ".join(_fmt_box(real[j]) for j in listed)
            drop_note = (
                f"route_bundle: no strategy could route around all {len(real)} obstacles. Gave up "
                f"{len(listed)} of them so the bundle could be routed: {boxes}. Every other obstacle is "
                "still honored; the returned routes cross only the listed ones."
            )
            _consider("obstacle drop", cand)
            break

    _consider("obstacle-free (last resort)", free)

    score, _index, label, best = min(pool, key=lambda c: (c[0].key, c[1]))
    if label == "obstacle drop":
        message = drop_note
    elif label == "obstacle-free (last resort)":
        message = (
            "route_bundle: backbone, iterative, and negotiated strategies all produced a crossing, "
            "degenerate, or unbuildable result, and no partial obstacle drop helped; falling back to "
            "obstacle-free iterative routing. The returned routes are Manhattan but MAY cross obstacles "
            "or each other \u2014 consider adjusting the port pairing/spacing or finetuning."
        )
    else:
        message = (
            f"route_bundle: no strategy could route this bundle perfectly. Returning the best of {len(pool)} "
            f"candidates ({label}), which still has: {score.describe(obstacles=real_obstacles)}. This was "
            "preferred over giving up obstacles; a crossing can be legalized with a crossing component."
        )
    close = _score._close_pairs(best, port_centers, params.route_spacing, port_tangents=port_tangents)
    if close:
        message += f" Also: {_describe_close(close, params.route_spacing)}."
    warnings.warn(message, UserWarning, stacklevel=2)
    return best
