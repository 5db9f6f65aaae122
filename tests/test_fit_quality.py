"""What a layout engineer gets out of ``fit`` on a length-matching bundle."""

import json

import jax.numpy as jnp
import numpy as np
import pytest

from conftest import SCENES
from quillmoth import kilnward

SCENE = SCENES / "lm4.json"


def _needs_clay(name):
    # A skip would pass a run that never judged the results; `make test` exports the clays
    # first, so a missing one is a set-up fault worth stopping on.
    path = kilnward.CLAYS_DIR / f"{name}.hlo"
    if not path.exists():
        pytest.fail(f"the fit quality tests need the exported program {path}; `make clays` "
                    "(part of `make test`) exports it", pytrace=False)

# The weights the exporter's documentation recommends for length matching in the free mode.
RECOMMENDED = dict(
    length_matching_schedule=1.0,
    non_manhattan_schedule={"initial": 1.0, "final": 4.0, "start": 0.3, "end": 0.5},
    bending_schedule=2.0,
    lengthening_schedule=0.05,
    route_collision_schedule=1.0,
    port_straightening_schedule=1.0,
    lr_decay="cosine",
)
ROUTE_SPACING = 3.0
# The same, for the constrained mode (routes Manhattan by construction), whose clearance is
# route_collision_width + route_collision_margin.
RECOMMENDED_CONSTRAINED = dict(
    length_matching_schedule=1.0,
    route_collision_schedule=4.0,
    min_radius_violation_schedule=1.0,
    lengthening_schedule=0.05,
    lr_decay="cosine",
    route_spacing=ROUTE_SPACING,
    route_collision_width=ROUTE_SPACING,
)
# The recommended settings end with routes the spacing apart; float32 corners may lose a nm.
SPACING_SLACK = 1e-3
AXIS_TOL = 0.5  # µm off the axis over a whole segment


def _orient(u, v, w):
    return (v[..., 0] - u[..., 0]) * (w[..., 1] - u[..., 1]) - (v[..., 1] - u[..., 1]) * (w[..., 0] - u[..., 0])


def _pt_seg(p, a, b):
    d = b - a
    den = np.sum(d * d, axis=-1)
    t = np.clip(np.sum((p - a) * d, axis=-1) / np.where(den > 0.0, den, 1.0), 0.0, 1.0)
    return np.hypot(*np.moveaxis(p - (a + t[..., None] * d), -1, 0))


def pair_faults(p, q, tol=1e-6):
    """(crossings, overlaps, gap) of two polylines at any angle: proper crossings of two
    segments, collinear pieces shared over more than ``tol``, and the closest approach.
    Plain numpy, so that it shares nothing with the engine's predicates."""
    p, q = np.asarray(p, np.float64), np.asarray(q, np.float64)
    a, b = p[:-1, None], p[1:, None]
    c, d = q[None, :-1], q[None, 1:]
    o1, o2, o3, o4 = _orient(a, b, c), _orient(a, b, d), _orient(c, d, a), _orient(c, d, b)
    len_ab = np.hypot(*np.moveaxis(b - a, -1, 0))
    scale = tol * np.maximum(np.maximum(len_ab, np.hypot(*np.moveaxis(d - c, -1, 0))), 1.0)
    proper = (o1 * o2 < 0) & (o3 * o4 < 0) & (np.minimum.reduce([abs(o1), abs(o2), abs(o3), abs(o4)]) > scale)
    gaps = np.minimum.reduce([_pt_seg(a, c, d), _pt_seg(b, c, d), _pt_seg(c, a, b), _pt_seg(d, a, b)])
    u = (b - a) / np.maximum(len_ab, 1e-300)[..., None]
    tc, td = np.sum((c - a) * u, axis=-1), np.sum((d - a) * u, axis=-1)
    shared = np.minimum(len_ab, np.maximum(tc, td)) - np.maximum(0.0, np.minimum(tc, td))
    overlaps = (np.maximum(abs(o1), abs(o2)) <= scale) & ~proper & (shared > tol)
    return int(proper.sum()), int(overlaps.sum()), float(np.where(proper, 0.0, gaps).min())


def batch_faults(routes):
    """Summed crossings and overlaps over every pair of routes, and the smallest gap."""
    total = [0, 0, np.inf]
    for i in range(len(routes)):
        for j in range(i + 1, len(routes)):
            c, o, g = pair_faults(routes[i], routes[j])
            total = [total[0] + c, total[1] + o, min(total[2], g)]
    return tuple(total)


@pytest.mark.parametrize("p, q, faults", [
    ([(0, 0), (10, 10)], [(0, 10), (10, 0)], (1, 0, 0.0)),         # diagonal crossing
    ([(0, 0), (10, 2)], [(5, -5), (5, 5)], (1, 0, 0.0)),            # off-axis against an axis
    ([(0, 0), (10, 0)], [(5, 0), (20, 0)], (0, 1, 0.0)),            # shared run
    ([(0, 0), (10, 0)], [(10, 0), (20, 0)], (0, 0, 0.0)),           # end to end
    ([(0, 0), (10, 0)], [(5, 3), (5, 5)], (0, 0, 3.0)),
    ([(0, 0), (10, 0), (10, 10)], [(-5, 5), (20, 5.5)], (1, 0, 0.0)),
])
def test_pair_faults(p, q, faults):
    assert pair_faults(p, q) == pytest.approx(faults)
    assert pair_faults(q, p) == pytest.approx(faults)


def test_lm4_matches_lengths_with_manhattan_clear_routes():
    _needs_clay("step_fn")
    scene = json.loads(SCENE.read_text())
    ports = jnp.asarray(scene["port_centers"], jnp.float32)
    group = scene["length_matching_groups"][0]
    res = kilnward.fit(ports, jnp.asarray(scene["port_tangents"], jnp.float32), internal_pivots=8,
                       initialization="manhattan", max_steps=1000,
                       length_matching_groups=scene["length_matching_groups"], pbar=False,
                       **RECOMMENDED)
    before = np.asarray(res["costs_history"][0]["route_lengths"], np.float64)
    P = np.asarray(res["pivots"], np.float64)
    np.testing.assert_allclose(P[:, 0], np.asarray(ports[:, 0]), atol=1e-4)
    np.testing.assert_allclose(P[:, -1], np.asarray(ports[:, 1]), atol=1e-4)
    seg = np.diff(P, axis=1)
    off_axis = np.minimum(np.abs(seg[..., 0]), np.abs(seg[..., 1]))
    assert off_axis.max() < AXIS_TOL, off_axis.max(axis=1)
    # Lengths match the group's longest route as it was: matching lengthens the short routes.
    # The drawn lengths of the step whose pivots fit returned.
    best = next(m for m in res["costs_history"] if m["pivots"] is res["pivots"])
    drawn = np.asarray(best["route_lengths"], np.float64)
    target = before[group].max()
    assert np.all(np.abs(drawn[group] - target) < 0.01 * target), (drawn, target)
    # Clearance everywhere, ports included: no crossing, and no pivot of one route closer than
    # the route spacing (less the penalty's rounding) to a segment of another.
    crossings, overlaps, gap = batch_faults(P)
    assert crossings == overlaps == 0 and gap >= ROUTE_SPACING - SPACING_SLACK, (crossings, overlaps, gap)


def test_lm4_constrained_grows_short_routes_to_the_longest():
    _needs_clay("step_fn_manhattan")
    # The longest route starts with a jog past its end port's axis: sliding it flat sheds
    # length that no rail can win back, so it must hold its length while the others grow.
    scene = json.loads(SCENE.read_text())
    ports = jnp.asarray(scene["port_centers"], jnp.float32)
    group = scene["length_matching_groups"][0]
    max_steps = 1000
    res = kilnward.fit(ports, jnp.asarray(scene["port_tangents"], jnp.float32), internal_pivots=8,
                       initialization="manhattan", orthobind=True, max_steps=max_steps,
                       length_matching_groups=scene["length_matching_groups"], pbar=False,
                       **RECOMMENDED_CONSTRAINED)
    assert res["orthobind"]
    assert res["converged"] and res["steps"] < max_steps, (res["steps"], res["stopped_on"])
    before = np.asarray(res["costs_history"][0]["route_lengths"], np.float64)
    best = next(m for m in res["costs_history"] if m["pivots"] is res["pivots"])
    drawn = np.asarray(best["route_lengths"], np.float64)
    target = before[group].max()
    assert np.all(np.abs(drawn[group] - target) < 0.01 * target), (drawn, target)
    # Every bend fits its runs: 1e-4 is a radius short by under 0.005 µm (the cost is
    # quadratic over its first 0.1 µm).
    assert float(best["min_radius_violation"]) < 1e-4
    P = np.asarray(res["pivots"], np.float64)
    seg = np.diff(P, axis=1)
    assert np.all(np.minimum(np.abs(seg[..., 0]), np.abs(seg[..., 1])) == 0.0)
    crossings, overlaps, gap = batch_faults(P)
    assert crossings == overlaps == 0 and gap >= ROUTE_SPACING - SPACING_SLACK, (crossings, overlaps, gap)


def _two_groups(shift):
    """Three L's turning down with staggered ends, and above them three Z's of different lengths."""
    pc = [[[0, 10 * i], [300 + 50 * i, -200 - 10 * i]] for i in range(3)]
    pc += [[[0, 100 + 10 * i], [500 + 40 * i, 250 + 10 * i]] for i in range(3)]
    pt = [[[1, 0], [0, 1]]] * 3 + [[[1, 0], [-1, 0]]] * 3
    return jnp.asarray(np.asarray(pc, np.float64) + shift, jnp.float32), jnp.asarray(pt, jnp.float32), \
        [[0, 1, 2], [3, 4, 5]]


def test_constrained_two_groups_match_with_clear_routes_and_fitting_bends():
    _needs_clay("step_fn_manhattan")
    ports, tangents, groups = _two_groups(0.37)
    res = kilnward.fit(ports, tangents, internal_pivots=8, initialization="manhattan", orthobind=True,
                       max_steps=1000, length_matching_groups=groups, pbar=False, **RECOMMENDED_CONSTRAINED)
    assert res["orthobind"] and res["converged"]
    before = np.asarray(res["costs_history"][0]["route_lengths"], np.float64)
    best = next(m for m in res["costs_history"] if m["pivots"] is res["pivots"])
    drawn = np.asarray(best["route_lengths"], np.float64)
    for g in groups:
        target = before[g].max()
        assert np.all(np.abs(drawn[g] - target) < 0.01 * target), (g, drawn, target)
    assert float(best["min_radius_violation"]) < 1e-4
    P = np.asarray(res["pivots"], np.float64)
    crossings, overlaps, gap = batch_faults(P)
    assert crossings == overlaps == 0 and gap >= ROUTE_SPACING - SPACING_SLACK, (crossings, overlaps, gap)


def _l_and_z_groups(shift):
    """Three L's turning up to staggered ends, and below them three Z's whose lengths differ."""
    pc = [[[0, 10 * i], [200 + 60 * i, 200 + 20 * i]] for i in range(3)]
    pc += [[[0, -40 - 10 * i], [400 - 30 * i, -150 - 10 * i]] for i in range(3)]
    pt = [[[1, 0], [0, -1]]] * 3 + [[[1, 0], [-1, 0]]] * 3
    return jnp.asarray(np.asarray(pc, np.float64) + shift, jnp.float32), jnp.asarray(pt, jnp.float32), \
        [[0, 1, 2], [3, 4, 5]]


def test_free_two_groups_end_manhattan_without_crossings():
    _needs_clay("step_fn")
    ports, tangents, groups = _l_and_z_groups(0.0)
    res = kilnward.fit(ports, tangents, internal_pivots=8, initialization="manhattan", max_steps=1000,
                       length_matching_groups=groups, pbar=False, record_history=True, **RECOMMENDED)
    start = np.asarray(res["pivots_history"][0], np.float64)
    assert batch_faults(start)[:2] == (0, 0)
    P = np.asarray(res["pivots"], np.float64)
    seg = np.diff(P, axis=1)
    assert np.minimum(np.abs(seg[..., 0]), np.abs(seg[..., 1])).max() < AXIS_TOL
    crossings, overlaps, gap = batch_faults(P)
    assert crossings == overlaps == 0 and gap >= ROUTE_SPACING - SPACING_SLACK, (crossings, overlaps, gap)
    best = next(m for m in res["costs_history"] if m["pivots"] is res["pivots"])
    drawn = np.asarray(best["route_lengths"], np.float64)
    for g in groups:
        assert np.ptp(drawn[g]) < 0.01 * drawn[g].max(), (g, drawn)


# ---------------------------------------------------------------- the checker of whole fits


def corner_list(p, kink=0.05):
    """Corners of a polyline: repeated points dropped, and points within `kink` µm of the
    line through their neighbours (the free mode's straight runs carry such kinks)."""
    p = np.asarray(p, np.float64)
    p = p[np.r_[True, np.hypot(*np.diff(p, axis=0).T) > 0]]
    keep = [p[0]]
    for k in range(1, len(p) - 1):
        a, b = keep[-1], p[k + 1]
        d = b - a
        off = abs((p[k][0] - a[0]) * d[1] - (p[k][1] - a[1]) * d[0]) / max(np.hypot(*d), 1e-300)
        if off > kink:
            keep.append(p[k])
    keep.append(p[-1])
    return np.array(keep)


def _enters_box(a, b, box, tol=1e-3):
    """Segment a-b meets the interior of the box shrunk by `tol` (Liang-Barsky)."""
    lo, hi = np.minimum(box[:2], box[2:]) + tol, np.maximum(box[:2], box[2:]) - tol
    t0, t1 = 0.0, 1.0
    d = b - a
    for ax in (0, 1):
        if d[ax] == 0:
            if not lo[ax] < a[ax] < hi[ax]:
                return False
            continue
        u0, u1 = sorted(((lo[ax] - a[ax]) / d[ax], (hi[ax] - a[ax]) / d[ax]))
        t0, t1 = max(t0, u0), min(t1, u1)
    return t0 < t1


def _turns(c):
    d = np.diff(c, axis=0)
    return np.degrees(np.abs(np.arctan2(d[:-1, 0] * d[1:, 1] - d[:-1, 1] * d[1:, 0], np.sum(d[:-1] * d[1:], axis=1))))


def whole_fit_faults(pivots, ports, boxes, clearance, min_radius, groups=(), offsets=None, target_radius=None,
                     slack=1e-3, spread_tol=1.0, spread_rel=2e-3, tangents=None):
    """Every rule a fit's polylines break, independently of the engine: crossings and overlaps
    between routes, two routes closer than `clearance` (or than their closest ports, where
    those are closer), entries into boxes, runs shorter than their bends' runways at
    `min_radius` (by more than the fraction `slack`), groups whose drawn lengths (plus offsets) spread wider
    than the tolerance, and, given `tangents`, port legs that leave or reach their port going the other
    way. Returns {"pairs", "boxes", "short", "spread", "legs"}: lists of what broke."""
    from quillmoth.bends import BendModel

    model = BendModel.resolve()
    routes = [corner_list(p) for p in np.asarray(pivots, np.float64)]
    ports = np.asarray(ports, np.float64)
    out = {"pairs": [], "boxes": [], "short": [], "spread": [], "legs": []}
    for i, c in enumerate(routes if tangents is not None else []):
        t = np.asarray(tangents, np.float64)[i]
        first, last = c[1] - c[0], c[-1] - c[-2]
        if (np.dot(first, t[0]) < 0.5 * np.hypot(*first)) or (np.dot(last, -t[1]) < 0.5 * np.hypot(*last)):
            out["legs"].append(i)
    for i in range(len(routes)):
        for j in range(i + 1, len(routes)):
            c, o, g = pair_faults(routes[i], routes[j])
            need = min(clearance, min(np.hypot(*(ports[i][a] - ports[j][b])) for a in (0, 1) for b in (0, 1)))
            if c or o or g < need - 1e-3:
                out["pairs"].append((i, j, c, o, g))
    for i, c in enumerate(routes):
        for k in range(len(c) - 1):
            for m, box in enumerate(np.asarray(boxes if boxes is not None else [], np.float64).reshape(-1, 4)):
                if _enters_box(c[k], c[k + 1], box):
                    out["boxes"].append((i, m))
        take = min_radius * model.runway(_turns(c)) if len(c) > 2 else np.zeros(0)
        runs = np.hypot(*np.diff(c, axis=0).T)
        need = np.concatenate(([0.0], take)) + np.concatenate((take, [0.0]))
        if len(c) > 2 and np.any(runs < need * (1.0 - slack)):
            out["short"].append(i)
    r = target_radius or min_radius
    lengths = []
    for c in routes:
        t = _turns(c) if len(c) > 2 else np.zeros(0)
        lengths.append(np.sum(np.hypot(*np.diff(c, axis=0).T)) + r * np.sum(model.length(t) - 2 * model.runway(t)))
    total = np.asarray(lengths)
    if offsets is not None:
        total = total + np.asarray(offsets, np.float64)
    for gi, g in enumerate(groups):
        if len(g) > 1 and np.ptp(total[list(g)]) > max(spread_tol, spread_rel * np.max(total[list(g)])):
            out["spread"].append((gi, float(np.ptp(total[list(g)]))))
    return out


def _interior(corners, n=6):
    """`n` interior pivots along a corner list: its corners, then midpoints of its longest runs."""
    c = [np.asarray(p, np.float64) for p in corners]
    while len(c) - 2 < n:
        k = int(np.argmax([np.hypot(*(c[i + 1] - c[i])) for i in range(len(c) - 1)]))
        c.insert(k + 1, 0.5 * (c[k] + c[k + 1]))
    return np.array(c[1:-1])


STRAIGHT_LOW = [(0, 0), (200, 0)]
STRAIGHT_HIGH = [(0, 20), (200, 20)]
# Two-route scenes whose routes are handed to fit as they are (no weight moves them), each
# breaking one rule: (routes, boxes, groups, offsets, what the checker must find).
FAULTS = {
    "clean": ([STRAIGHT_LOW, STRAIGHT_HIGH], [], [], None, None),
    "crossing": ([[(0, 0), (100, 0), (100, 40), (200, 40)], [(0, 30), (150, 30), (150, 10), (200, 10)]],
                 [], [], None, "pairs"),
    "gap": ([[(0, 0), (60, 0), (60, 18), (140, 18), (140, 0), (200, 0)], STRAIGHT_HIGH], [], [], None, "pairs"),
    "box": ([STRAIGHT_LOW, STRAIGHT_HIGH], [[80, -10, 120, 10]], [], None, "boxes"),
    "short": ([[(0, 0), (100, 0), (100, 5), (200, 5)], [(0, 30), (200, 30)]], [], [], None, "short"),
    "spread": ([STRAIGHT_LOW, [(0, 20), (260, 20)]], [], [[0, 1]], None, "spread"),
    "spread offset": ([STRAIGHT_LOW, [(0, 20), (260, 20)]], [], [[0, 1]], [[60.0, 0.0]], None),
    "leg against its port": ([[(0, 0), (-30, 0), (-30, -60), (170, -60), (170, 0), (200, 0)], STRAIGHT_HIGH],
                             [], [], None, "legs"),
}


@pytest.mark.parametrize("shift", [0.37, 20000.3])
@pytest.mark.parametrize("orthobind", [False, True], ids=["free", "constrained"])
@pytest.mark.parametrize("row", list(FAULTS))
def test_fit_warns_exactly_when_its_result_breaks_a_rule(row, orthobind, shift):
    _needs_clay("step_fn_manhattan")
    import warnings

    routes, boxes, groups, offsets, kind = FAULTS[row]
    pc = np.array([[r[0], r[-1]] for r in routes], np.float64) + shift
    pt = np.array([[[1, 0], [-1, 0]]] * len(routes), np.float64)
    pivots = np.stack([_interior(r) for r in routes]) + shift
    boxes = np.asarray(boxes, np.float64).reshape(-1, 4) + shift
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        res = kilnward.fit(pc, pt, internal_pivots=pivots, initialization="manhattan", orthobind=orthobind,
                           obstacle_bboxes=boxes.reshape(-1, 2, 2) if len(boxes) else None,
                           length_matching_groups=groups, length_matching_offsets=offsets, max_steps=1, pbar=False,
                           **({"route_collision_width": 3.0} if orthobind else {}))
    assert res["orthobind"] is orthobind
    clearance = 3.0 if not orthobind else 3.9  # the mode's clearance less the costs' rounding
    found = whole_fit_faults(res["pivots"], pc.astype(np.float32), boxes, clearance, 5.0, groups,
                             None if offsets is None else np.concatenate(offsets), tangents=pt)
    verdicts = [w for w in caught if "break its rules" in str(w.message)]
    assert [k for k, v in found.items() if v] == ([kind] if kind else [])
    assert len(verdicts) == (1 if kind else 0)
    if kind:
        # at the caller's line, naming what broke
        assert verdicts[0].filename == __file__
        text = str(verdicts[0].message)
        named = {"pairs": "routes 0 and 1", "boxes": "route 0 enters box(es) [0]",
                 "short": "route 0 has 1 segment(s) too short", "spread": "length_matching_groups[0]=[0, 1] spreads 60",
                 "legs": "route 0 leaves or reaches a port against the port's direction"}
        assert named[kind] in text, text


PUBLIC_SCENES = sorted(p.stem for p in SCENES.glob("*.json"))


def _box_counts_by_routes():
    most = {}
    for name in PUBLIC_SCENES:
        scene = json.loads((SCENES / f"{name}.json").read_text())
        b = len(scene["port_centers"])
        most[b] = max(most.get(b, 0), len(scene["obstacles"]))
    return most


# Each array shape compiles the step program once more. Boxes without interior are no
# obstacles (the routes come out the same to the bit), so a scene's boxes are padded with them
# to the most boxes of any scene with as many routes: scenes of one route count then share the
# free mode's program. The constrained mode's shapes follow its topology too.
BOXES_BY_ROUTES = _box_counts_by_routes()


@pytest.mark.parametrize("orthobind", [False, True], ids=["free", "constrained"])
@pytest.mark.parametrize("name", PUBLIC_SCENES)
def test_drawn_paths_of_a_fit_end_on_their_ports(name, orthobind):
    _needs_clay("step_fn_manhattan")
    import warnings

    from quillmoth.bends import BendModel, attach_smooth_paths

    scene = json.loads((SCENES / f"{name}.json").read_text())
    ports = np.asarray(scene["port_centers"], np.float64) + 0.37
    boxes = np.asarray(scene["obstacles"], np.float64).reshape(-1, 2, 2) + 0.37
    pads = BOXES_BY_ROUTES[len(ports)] - len(boxes)
    boxes = np.concatenate([boxes, np.broadcast_to(ports.min(axis=(0, 1)), (pads, 2, 2))])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the verdict on a run this short is not what is tested
        res = kilnward.fit(ports, np.asarray(scene["port_tangents"], np.float64), internal_pivots=8,
                           min_radius=scene["min_radius"], initialization="manhattan", orthobind=orthobind,
                           obstacle_bboxes=boxes if len(boxes) else None, max_steps=3, pbar=False,
                           **(RECOMMENDED_CONSTRAINED if orthobind else RECOMMENDED))
        spec = kilnward.generate_backbones(res["pivots"])
        spec = dict(spec, bend_radii=jnp.minimum(spec["bend_radii"], scene["min_radius"]))
        paths = attach_smooth_paths(spec, BendModel.resolve(), 8)["smooth_path"]
    ports32 = ports.astype(np.float32).astype(np.float64)
    np.testing.assert_array_equal(paths[:, 0], ports32[:, 0])
    np.testing.assert_array_equal(paths[:, -1], ports32[:, 1])
    tangents = np.asarray(scene["port_tangents"], np.float64)
    for path, (ts, te) in zip(paths, tangents):
        steps = np.diff(path, axis=0)
        steps = steps[np.hypot(*steps.T) > 0]
        # leaving along the start tangent and arriving against the end tangent, within the
        # free mode's slant
        for step, t in ((steps[0], ts), (-steps[-1], te)):
            assert step @ t > 0.999 * np.hypot(*step) * np.hypot(*t), (step, t)


def _fuzz637():
    # seed 637 of the bench's random scenes: six routes up past two boxes, one group
    xs = [(-38.0, -255.5), (-27.0, -244.5), (-16.0, -299.5), (-5.0, -288.5), (6.0, -277.5), (17.0, -266.5)]
    return {"pc": [[[a, 13.0], [b, 1169.0]] for a, b in xs], "pt": [[[0.0, 1.0], [0.0, 1.0]]] * 6,
            "obstacles": [[-297.5, 319.0, -155.5, 496.5], [211.0, 959.0, 240.5, 1092.0]],
            "radius": 5.91918882820606, "groups": [list(range(6))]}


def _fuzz827():
    # seed 827: four routes down and across past seven boxes
    xs = [-34.5, -20.5, -6.5, 7.5]
    return {"pc": [[[x, -19.0], [x + 500.0, -753.5]] for x in xs], "pt": [[[0.0, -1.0], [0.0, -1.0]]] * 4,
            "obstacles": [[670.0, -652.5, 769.0, -488.0], [748.0, -245.5, 860.5, -137.5],
                          [-317.0, -797.0, -266.5, -774.5], [260.5, -205.0, 293.0, -9.5],
                          [-7.0, 166.0, 167.0, 353.5], [322.5, 18.0, 443.5, 32.0], [-14.0, 145.5, 53.5, 219.0]],
            "radius": 8.034816259725776, "groups": [list(range(4))]}


def _fuzz800():
    # seed 800: mixed connections between devices whose outlines are boxes
    return {"pc": [[[84.0, 225.5], [1087.5, -595.0]], [[51.0, 243.0], [1111.0, -522.5]],
                   [[95.0, 225.5], [1076.5, -595.0]], [[1050.0, -543.0], [-829.5, 339.0]]],
            "pt": [[[0.0, -1.0], [0.0, -1.0]], [[-1.0, 0.0], [0.0, 1.0]], [[0.0, -1.0], [0.0, -1.0]],
                   [[-1.0, 0.0], [0.0, 1.0]]],
            "obstacles": [[-555.0, -82.0, -356.5, -50.0], [59.5, -778.0, 138.0, -619.5], [822.0, 106.0, 957.0, 188.0],
                          [-141.0, -265.0, 42.5, -88.0], [127.5, 610.5, 324.0, 733.0], [1288.5, -797.0, 1307.5, -693.0],
                          [-753.5, 399.5, -719.5, 473.0], [-659.0, -425.5, -609.5, -279.5], [4.5, -894.5, 80.0, -797.0],
                          [474.0, -444.5, 607.5, -298.5], [51.0, 225.5, 101.0, 275.5], [1050.0, -595.0, 1122.5, -522.5],
                          [-849.0, 302.0, -812.5, 339.0]],
            "radius": 5.063666961582523, "groups": [list(range(4))]}


def _l_bundle4():
    pc = [[[0, 10 * i], [300 + 40 * i, 200 + 10 * i]] for i in range(4)]
    return {"pc": pc, "pt": [[[1, 0], [0, -1]]] * 4, "obstacles": [], "radius": 5.0, "groups": None}


def _nested_u4():
    # four U-turns nested in one another, one group: the inner ones must grow by far
    pc = [[[0, 10 * i], [0, 70 - 10 * i]] for i in range(4)]
    return {"pc": pc, "pt": [[[1, 0], [1, 0]]] * 4, "obstacles": [], "radius": 5.0, "groups": [[0, 1, 2, 3]]}


@pytest.mark.parametrize("orthobind", [False, True], ids=["free", "constrained"])
@pytest.mark.parametrize("make", [_fuzz637, _fuzz827, _fuzz800, _l_bundle4, _nested_u4],
                         ids=["fuzz637", "fuzz827", "fuzz800", "L bundle", "nested U"])
def test_fit_warns_on_the_faulty_results_users_met(make, orthobind):
    _needs_clay("step_fn_manhattan")
    import warnings

    s = make()
    pc = np.asarray(s["pc"], np.float64) + 0.37
    boxes = np.asarray(s["obstacles"], np.float64).reshape(-1, 4) + 0.37
    groups = s["groups"]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        res = kilnward.fit(pc, np.asarray(s["pt"], np.float64), internal_pivots=9, min_radius=s["radius"],
                           initialization="manhattan", obstacle_bboxes=boxes.reshape(-1, 2, 2) if len(boxes) else None,
                           length_matching_groups=groups, max_steps=60, pbar=False,
                           **(RECOMMENDED_CONSTRAINED if orthobind else dict(RECOMMENDED, obstacle_collision_schedule=1.0)))
    found = whole_fit_faults(res["pivots"], pc.astype(np.float32), boxes, 3.9 if res["orthobind"] else 3.0, s["radius"],
                             groups if groups is not None else [list(range(len(pc)))])
    verdicts = [str(w.message) for w in caught if "break its rules" in str(w.message)]
    assert len(verdicts) == (1 if any(found.values()) else 0), (found, verdicts)
    # each route pair and route the checker blames is named
    for i, j, *_ in found["pairs"]:
        assert f"routes {i} and {j}" in verdicts[0]
    for i, m in found["boxes"]:
        assert f"route {i} enters box(es)" in verdicts[0]
    for gi, _ in found["spread"]:
        assert f"length_matching_groups[{gi}]=" in verdicts[0]
