import math

import numpy as np
import pytest

from quillmoth import _engine as eng

BOX = (0.0, 0.0, 10.0, 10.0)


@pytest.mark.parametrize(
    "seg, tol, expected",
    [
        ((-5, 5, 15, 5), 0.0, True),  # straight through
        ((-5, 0, 15, 0), 0.0, False),  # along the bottom edge
        ((-5, 10, 15, 10), 0.0, False),  # along the top edge
        ((10, -5, 10, 15), 0.0, False),  # along the right edge
        ((-5, -5, 0, 0), 0.0, False),  # ends on a corner
        ((0, 0, 0, 0), 0.0, False),  # a point on the corner
        ((5, 5, 5, 5), 0.0, True),  # a point inside
        ((-5, 5, 0, 5), 0.0, False),  # stops at the edge
        ((-5, 5, 0.001, 5), 0.0, True),  # just enters
        ((-5, 5, 0.001, 5), 0.01, False),  # within tolerance
        ((-5, 0.005, 15, 0.005), 0.01, False),  # grazes inside the tolerance band
        ((-5, 0.5, 15, 0.5), 0.01, True),
        ((-1, 11, 11, -1), 0.0, True),  # a diagonal through the middle
        ((-1, 1, 1, -1), 0.0, False),  # a diagonal touching the corner only
    ],
)
def test_segment_meets_box(seg, tol, expected):
    assert eng.segment_meets_box(*seg, BOX, tol) is expected


@pytest.mark.parametrize("box", [(0, 0, 10, 0), (5, 0, 5, 10), (3, 3, 3, 3), (10, 10, 0, 0)])
def test_boxes_without_interior_block_nothing(box):
    assert not eng.segment_meets_box(-5, 5, 15, 5, box, 0.0)
    assert not eng.segment_meets_box(5, -5, 5, 15, box, 0.0)


@pytest.mark.parametrize(
    "args",
    [
        (math.nan, 0, 1, 0, BOX, 0.0),
        (0, 0, math.inf, 0, BOX, 0.0),
        (0, 0, 1, 0, (0, 0, math.nan, 1), 0.0),
        (0, 0, 1, 0, BOX, math.nan),
    ],
)
def test_non_finite_input_is_a_value_error(args):
    with pytest.raises(ValueError, match="finite"):
        eng.segment_meets_box(*args)


def _random_boxes(rng, n):
    lo = rng.uniform(0, 1000, size=(n, 2))
    size = rng.uniform(0, 60, size=(n, 2))
    size[rng.random(n) < 0.05] = 0.0  # some degenerate boxes
    return np.ascontiguousarray(np.hstack([lo, lo + size]))


def _random_segments(rng, n):
    a = rng.uniform(-50, 1050, size=(n, 2))
    b = a.copy()
    horizontal = rng.random(n) < 0.5
    length = rng.uniform(0, 300, size=n)
    b[horizontal, 0] += length[horizontal]
    b[~horizontal, 1] += length[~horizontal]
    # Some segments lie exactly on box edges, where the answer is most fragile.
    return a, b


@pytest.mark.parametrize("n_boxes", [0, 1, 7, 9, 200, 1500])
def test_index_agrees_with_scan(n_boxes):
    rng = np.random.default_rng(n_boxes)
    boxes = _random_boxes(rng, n_boxes)
    index = eng.BoxIndex(boxes.reshape(-1, 4))
    assert len(index) == n_boxes
    a, b = _random_segments(rng, 400)
    if n_boxes:
        # Snap some segments onto box edges.
        k = rng.integers(0, n_boxes, size=100)
        a[:100, 1] = boxes[k, 1]
        b[:100, 1] = boxes[k, 1]
    for tol in (0.0, 0.5):
        for (x0, y0), (x1, y1) in zip(a, b):
            expect = [i for i, bx in enumerate(boxes) if eng.segment_meets_box(x0, y0, x1, y1, tuple(bx), tol)]
            assert index.hits(x0, y0, x1, y1, tol) == expect
            assert index.blocked(x0, y0, x1, y1, tol) is bool(expect)


def test_index_polyline_and_errors():
    index = eng.BoxIndex(np.array([[0.0, 0.0, 10.0, 10.0], [20.0, 0.0, 30.0, 10.0]]))
    pts = np.array([[-5.0, 5.0], [-5.0, 20.0], [25.0, 20.0], [25.0, 5.0], [40.0, 5.0]])
    assert index.blocked_segments(pts).tolist() == [False, False, True, True]
    assert index.blocked_segments(np.zeros((1, 2))).tolist() == []
    with pytest.raises(ValueError, match="finite"):
        index.blocked(0.0, math.nan, 1.0, 0.0)
    with pytest.raises(ValueError, match="finite"):
        eng.BoxIndex(np.array([[0.0, 0.0, math.inf, 1.0]]))


# ---------------------------------------------------------------------------
# The verdict over a set of routes, at the edges of its predicates

ULP = math.ulp(100.0)
H = [(0.0, 0.0), (100.0, 0.0)]  # a horizontal run along y = 0


def _verdict(routes, shift=0.0, f32=False, **kw):
    def arr(r):
        a = np.asarray(r, dtype=np.float64) + shift
        return np.ascontiguousarray(a.astype(np.float32).astype(np.float64) if f32 else a)

    return eng.judge_routes([arr(r) for r in routes], **kw)


def _pair(v):
    (p,) = v.pairs or [None]
    return None if p is None else (p.crossings, p.overlaps, p.touches, p.gap < math.inf)


@pytest.mark.parametrize(
    "other, spacing, expected",
    [
        ([(50.0, -10.0), (50.0, 10.0)], 0.0, (1, 0, 0, False)),  # a proper crossing
        ([(50.0, 0.0), (50.0, 10.0)], 0.0, (0, 0, 1, False)),  # a T: its end on the run
        ([(100.0, 0.0), (100.0, 10.0)], 0.0, (0, 0, 1, False)),  # ends touching
        ([(100.0 + ULP, 0.0), (100.0 + ULP, 10.0)], 0.0, (0, 0, 1, False)),  # 1 ulp past the end: still touching
        ([(50.0, 1e-7), (50.0, 10.0)], 0.0, (0, 0, 1, False)),  # within rounding of the run
        ([(50.0, 2e-6), (50.0, 10.0)], 0.0, None),  # off it: apart
        ([(50.0, 2e-6), (50.0, 10.0)], 3.0, (0, 0, 0, True)),  # ... but closer than the spacing
        ([(20.0, 5e-7), (80.0, 5e-7)], 0.0, (0, 1, 0, False)),  # collinear within rounding: overlap
        ([(20.0, 2e-6), (80.0, 2e-6)], 0.0, None),  # parallel, 2e-6 apart: no overlap
        ([(100.0, 0.0), (200.0, 0.0)], 0.0, (0, 0, 1, False)),  # end to end on one line: a touch, no overlap
        ([(99.0, 0.0), (200.0, 0.0)], 0.0, (0, 1, 0, False)),
        ([(0.0, 3.0), (100.0, 3.0)], 3.0, None),  # side by side at exactly the spacing
        # Two straight routes: their port legs may run as close as their ports are.
        ([(0.0, 3.0 - 1e-2), (100.0, 3.0 - 1e-2)], 3.0, None),
        ([(0.0, 10.0), (10.0, 10.0), (10.0, 2.0), (90.0, 2.0), (90.0, 10.0), (100.0, 10.0)], 3.0, (0, 0, 0, True)),
        ([(50.0, 2.0), (50.0, 10.0)], 3.0, (0, 0, 0, True)),  # a corner or port 2 from the run
        ([(103.0, -5.0), (103.0, 5.0)], 3.0, None),  # passes the run's end at the spacing
        ([(102.0, -5.0), (102.0, 5.0)], 3.0, (0, 0, 0, True)),  # passes 2 from its end (a port)
    ],
)
@pytest.mark.parametrize("shift, f32", [(0.0, False), (0.37, False), (20000.3, True)])
def test_verdict_pair_boundaries(other, spacing, expected, shift, f32):
    if f32 and any(0 < abs(c - round(c)) < 1e-3 for p in other for c in p):
        pytest.skip("float32 far from the origin cannot hold an offset below a database unit")
    v = _verdict([H, other], shift, f32, spacing=spacing)
    assert _pair(v) == expected


def test_verdict_port_gaps():
    pc = np.array([[(0.0, 0.0), (0.0, 200.0)], [(-100.0, 100.0), (100.0, 100.0)]])
    pt = np.array([[(0.0, 1.0), (0.0, -1.0)], [(1.0, 0.0), (-1.0, 0.0)]])
    behind = [(0, 0), (0, 85.84), (-100.008, 85.84), (-100.008, 149.73), (0, 149.73), (0, 200)]
    v = eng.judge_routes([np.array(behind, float), pc[1].copy()], pc, pt, spacing=3.0)
    (p,) = v.pairs
    assert (p.a, p.b, p.crossings, p.touches) == (0, 1, 0, 0)
    assert p.port_gap == pytest.approx(0.008) and p.gap == pytest.approx(0.008) and p.required == 3.0
    # A coupler: two ports 2 apart; their legs may run 2 apart, not closer.
    pc2 = np.array([[(0.0, 0.0), (100.0, -50.0)], [(0.0, 2.0), (100.0, 52.0)]])
    pt2 = np.array([[(1.0, 0.0), (-1.0, 0.0)]] * 2)
    legs = [np.array([(0, 0), (30, 0), (30, -50), (100, -50)], float),
            np.array([(0, 2), (30, 2), (30, 52), (100, 52)], float)]
    assert eng.judge_routes(legs, pc2, pt2, spacing=3.0).clean
    squeezed = [legs[0], np.array([(0, 2), (10, 2), (10, 1.5), (30, 1.5), (30, 52), (100, 52)], float)]
    (p,) = eng.judge_routes(squeezed, pc2, pt2, spacing=3.0).pairs
    # The squeezed stretch is a run, not a leg: it owes the full spacing.
    assert p.gap == pytest.approx(1.5) and p.required == 3.0
    pinched = [legs[0], np.array([(0, 1.5), (30, 1.5), (30, 52), (100, 52)], float)]
    pc3 = pc2.copy()
    pc3[1, 0] = (0, 1.5)
    (p,) = eng.judge_routes(pinched, pc3, pt2, spacing=3.0).pairs or [None]
    assert p is None  # ports 1.5 apart: legs 1.5 apart are theirs


# Route 1 runs straight from its port at (-100, 100) facing +x; route 0 gets round it
# by a vertical run `d` behind that port, from y0 to y1. Spacing 3 and runway 7.08 put
# the port's device 10.08 deep and 3 to either side of its axis.
def _round_the_back(d, y0=85.84, y1=149.73):
    x = -100.0 - d
    return [(0, 0), (0, y0), (x, y0), (x, y1), (0, y1), (0, 200)]


@pytest.mark.parametrize(
    "route, behind",
    [
        (_round_the_back(0.008), 1),
        (_round_the_back(5.0), 1),
        (_round_the_back(9.0), 1),
        (_round_the_back(10.5), 0),  # beyond the device
        # Turning back level with the port's side: 3 from its axis is outside, 2.5 inside.
        ([(0, 0), (0, 50), (-109, 50), (-109, 97), (-120, 97), (-120, 150), (0, 150), (0, 200)], 0),
        ([(0, 0), (0, 50), (-109, 50), (-109, 97.5), (-120, 97.5), (-120, 150), (0, 150), (0, 200)], 1),
    ],
)
@pytest.mark.parametrize("shift, f32", [(0.0, False), (0.37, False), (20000.3, True)])
def test_verdict_behind_a_port(route, behind, shift, f32):
    pc = np.array([[(0.0, 0.0), (0.0, 200.0)], [(-100.0, 100.0), (100.0, 100.0)]]) + shift
    pt = np.array([[(0.0, 1.0), (0.0, -1.0)], [(1.0, 0.0), (-1.0, 0.0)]])
    if f32:
        pc = pc.astype(np.float32).astype(np.float64)
    v = _verdict([route, [(-100.0, 100.0), (100.0, 100.0)]], shift, f32, port_centers=pc, port_tangents=pt,
                 spacing=3.0, runway=7.08)
    got = [(p.a_behind, p.b_behind, p.crossings) for p in v.pairs if p.a_behind or p.b_behind]
    assert got == ([(behind, 0, 0)] if behind else [])
    # Without a spacing there is no device to stand behind the port.
    assert not any(p.a_behind for p in _verdict([route, [(-100.0, 100.0), (100.0, 100.0)]], shift, f32,
                                                port_centers=pc, port_tangents=pt, runway=7.08).pairs)


def test_verdict_behind_a_port_of_a_coupler_or_its_own():
    # Coupler outputs 1.5 apart, route 1's 5 behind route 0's: route 1's leg runs along
    # the edge of route 0's device, as close as the ports are, and does not enter it.
    pc = np.array([[(0.0, 0.0), (100.0, -50.0)], [(-5.0, 1.5), (100.0, 51.5)]])
    pt = np.array([[(1.0, 0.0), (-1.0, 0.0)]] * 2)
    legs = [[(0, 0), (30, 0), (30, -50), (100, -50)], [(-5, 1.5), (40, 1.5), (40, 51.5), (100, 51.5)]]
    assert eng.judge_routes([np.array(r, float) for r in legs], pc, pt, spacing=3.0, runway=7.08).clean
    # A route can get back behind its own port, within the spacing of its axis, only by
    # turning sooner than its bends allow: that is its fault, not a pass behind another
    # route's port.
    own = [(0, 0), (10, 0), (10, -2), (-8, -2), (-8, -20), (80, -20), (80, -50), (100, -50)]
    v = eng.judge_routes([np.array(own, float), np.array(legs[1], float)], pc, pt, spacing=3.0, runway=7.08)
    assert v.routes[0].short_segments and not any(p.a_behind or p.b_behind for p in v.pairs)


@pytest.mark.parametrize(
    "route, field, expected",
    [
        ([(0, 0), (10, 0), (10, 5), (10, 2)], "self_overlaps", 1),  # runs back over its last run
        # Twice through one waypoint: up, back down, up again, then on from where it turned.
        ([(0, 0), (100, 0), (100, 30), (100, 15), (100, 30), (600, 30)], "self_overlaps", 5),
        # A waypoint behind the start port: the last run goes back over the first leg.
        ([(0, 0), (7.08, 0), (7.08, -14.16), (-64.16, -14.16), (-64.16, 0), (600, 0)], "self_overlaps", 2),
        ([(0, 0), (10, 0), (10, 5), (5, 5), (5, -5)], "self_crossings", 1),
        ([(0, 0), (10, 0), (10, 5)], "self_overlaps", 0),
        ([(0, 0), (20, 0), (20, 30), (40, 30)], "short_segments", 0),  # runway 10: legs 20 and 10, run 30
        ([(0, 0), (20, 0), (20, 19.9), (40, 19.9)], "short_segments", 1),  # an interior run under two runways
        ([(0, 0), (9.9, 0), (9.9, 30), (40, 30)], "short_segments", 1),  # a port leg under one
        ([(0, 0), (5, 0)], "short_segments", 0),  # straight: no bend to fit
    ],
)
@pytest.mark.parametrize("shift", [0.0, 0.37, 20000.3])
def test_verdict_route_boundaries(route, field, expected, shift):
    (r,) = _verdict([route], shift, runway=10.0).routes
    assert getattr(r, field) == expected


@pytest.mark.parametrize(
    "route, boxes",
    [
        ([(-5.0, 0.0), (15.0, 0.0)], []),  # along the bottom edge
        ([(-5.0, 5.0), (0.0, 5.0)], []),  # stops on the edge
        ([(-5.0, 5.0), (0.0004, 5.0)], []),  # within half a database unit of it
        ([(-5.0, 5.0), (0.002, 5.0)], [0]),  # enters
    ],
)
def test_verdict_box_entry(route, boxes):
    (r,) = eng.judge_routes([np.array(route)], boxes=np.array([BOX])).routes
    assert r.boxes == boxes and r.faulty == bool(boxes)


def test_verdict_ports_and_tangents():
    pc = np.array([[(0.0, 0.0), (100.0, 0.0)]])
    east = np.array([[(1.0, 0.0), (-1.0, 0.0)]])
    west = np.array([[(-1.0, 0.0), (1.0, 0.0)]])
    route = np.array([(0.0, 0.0), (100.0, 0.0)])
    assert eng.judge_routes([route], pc, east).clean
    (r,) = eng.judge_routes([route], pc, west).routes
    assert r.wrong_way == 2 and not r.off_ports
    (r,) = eng.judge_routes([route + (0.0, 0.01)], pc, east).routes
    assert r.off_ports
    (r,) = eng.judge_routes([None], pc, east).routes
    assert r.missing and r.faulty
    with pytest.raises(ValueError, match="port_centers must have one"):
        eng.judge_routes([route, route], pc, east)
