"""Bundle score, obstacle blame, the fallback chain and the entry points, with the
strategies replaced where a test fixes what they return."""

import sys
import warnings

from dataclasses import replace

import numpy as np
import pytest



from quillmoth import initialization as init

EAST, WEST, NORTH, SOUTH = (1.0, 0.0), (-1.0, 0.0), (0.0, 1.0), (0.0, -1.0)


def _ports(*routes):
    c = np.array([[r[0], r[1]] for r in routes], dtype=float)
    t = np.array([[r[2], r[3]] for r in routes], dtype=float)
    return c, t


def _user_warnings(rec):
    return [w for w in rec if issubclass(w.category, UserWarning)]


def _here():
    return sys._getframe(1).f_lineno


def _sk(*pts):
    return np.array(pts, dtype=float)


# ---------------------------------------------------------------------------
# Bundle score


def test_score_empty():
    s = init._score_bundle([], np.zeros((0, 2, 2)))
    assert s.is_clean and s.key == (0, 0, 0, 0, 0, 0, 0, 0, 0, 0.0) and s.describe() == "no faults"


def test_score_failed_routes_are_left_out():
    c, _ = _ports(((0, 0), (100, 0), EAST, WEST), ((0, 10), (100, 10), EAST, WEST), ((0, 20), (100, 20), EAST, WEST))
    crossing = _sk((0, 0), (50, 0), (50, 30), (100, 30), (100, 0))
    s = init._score_bundle([_sk((0, 0), (100, 0)), None, _sk((0, 20), (100, 20))], c)
    assert s.failed_routes == (1,) and s.failed == 1 and not s.is_clean
    assert s.length == 200.0 and s.turns == 0 and s.crossing_pairs == () and s.overlap_pairs == ()
    # Snapping the ends onto the ports: a first point off the port makes a diagonal.
    s = init._score_bundle([_sk((0, 3), (100, 3)), _sk((1, 11), (100, 11), (100, 10)), _sk((0, 20), (100, 20))], c)
    assert s.failed_routes == (1,) and s.length == 200.0
    s = init._score_bundle([crossing, None, None], c)
    assert s.failed_routes == (1, 2) and s.turns == 3


@pytest.mark.parametrize(
    "route, terminal_min, runway",
    [
        (_sk((0, 0), (100, 0)), 100.0, 0),
        (_sk((0, 0), (100, 0)), 100.5, 2),
        (_sk((0, 0), (10, 0), (10, 30), (100, 30)), 10.0 + 0.001, 0),  # exactly terminal_min - eps is enough
        (_sk((0, 0), (10, 0), (10, 30), (100, 30)), 10.0 + 0.0011, 1),
        (_sk((0, 0), (0, 0), (20, 0), (20, 30), (100, 30)), 20.0, 0),  # a zero-length end segment is skipped
        (_sk((0, 0), (10, 0), (10, 30), (100, 30)), None, 0),
        (_sk((0, 0), (10, 0), (10, 30), (100, 30)), 0.0, 0),
    ],
)
def test_score_runway(route, terminal_min, runway):
    c = np.array([[route[0], route[-1]]])
    s = init._score_bundle([route], c, terminal_min=terminal_min)
    assert s.runway == runway and s.runway_routes == ((0,) if runway else ())
    assert s.is_clean is (runway == 0)


def test_score_turns_and_length():
    route = _sk((0, 0), (10, 0), (20, 0), (20, 0), (20, 30))
    s = init._score_bundle([route], np.array([[route[0], route[-1]]]))
    # The collinear point at x 10 counts; both ends of the repeated point are next to a zero-length segment.
    assert s.turns == 1 and s.length == 50.0


# Two routes crossing at (50, 0): route a runs along y 0 from a bend at x 38 to a bend at x 100;
# route b comes down x 50 from a port at y 4 or from a bend.
@pytest.mark.parametrize(
    "a, b, tight",
    [
        (_sk((0, 20), (38, 20), (38, 0), (100, 0), (100, 30)), _sk((50, 40), (50, -40), (200, -40)), 1),  # 12 from a bend
        (_sk((0, 20), (20, 20), (20, 0), (100, 0), (100, 30)), _sk((50, 4), (50, -40), (200, -40)), 1),  # 4 from a port
        (_sk((0, 20), (20, 20), (20, 0), (80, 0), (80, 30)), _sk((30, 30), (50, 30), (50, -30), (200, -30)), 0),  # 30 from bends
        # The arm is half the bend radius (10 here): a clearance of 4.9 past the bend is tight, 5.1 is not.
        (_sk((0, 20), (35.1, 20), (35.1, 0), (100, 0), (100, 30)), _sk((50, 40), (50, -40), (200, -40)), 1),
        (_sk((0, 20), (34.9, 20), (34.9, 0), (100, 0), (100, 30)), _sk((50, 40), (50, -40), (200, -40)), 0),
    ],
)
def test_score_tight_crossings(a, b, tight):
    c = np.array([[a[0], a[-1]], [b[0], b[-1]]])
    s = init._score_bundle([a, b], c, terminal_min=10.0, runway_factor=1.0)
    assert s.crossings == 1 and s.crossing_pairs == ((0, 1),) and s.crossings_tight == tight
    assert s.tight_pairs == (((0, 1),) if tight else ()) and not s.is_clean
    loose = init._score_bundle([a, b], c)
    assert loose.crossings == 1 and loose.crossings_tight == 0


@pytest.mark.parametrize(
    "other, touches",
    [
        (_sk((20, 30), (50, 30), (100, 30)), 1),  # an interior point on a's vertical
        (_sk((50, 30), (100, 30)), 1),  # a port on a's vertical
        (_sk((50, 50), (80, 50), (80, 90)), 1),  # a's end port on b's start port
        (_sk((60, 0), (60, 40), (100, 40)), 0),  # apart
        (_sk((20, -20), (20, 20), (30, 20)), 0),  # a proper crossing only
    ],
)
def test_score_routes_that_touch_collide(other, touches):
    a = _sk((0, 0), (50, 0), (50, 50))
    c = lambda *r: np.array([[x[0], x[-1]] for x in r])  # noqa: E731
    s = init._score_bundle([a, other], c(a, other))
    assert s.touches == touches and s.overlaps == 0
    assert s.crossings == (touches or int(other[0, 0] == 20 and other[0, 1] == -20))
    assert s.is_clean is (s.crossings == 0)
    if touches:
        assert "1 of those where a port or corner of one route lies on the other" in s.describe()
        # A touch cannot be legalized by a crossing component: it ranks with overlaps.
        assert s.key[1] == 1


def test_score_overlapping_routes():
    a = _sk((0, 0), (50, 0), (50, 50))
    sharing = _sk((0, 10), (50, 10), (50, 40), (100, 40))
    s = init._score_bundle([a, sharing], np.array([[a[0], a[-1]], [sharing[0], sharing[-1]]]))
    assert s.overlaps == 1 and s.overlap_pairs == ((0, 1),) and s.crossings == 0


def test_score_obstacles_and_describe():
    a = _sk((0, 1), (12, 1), (12, 4), (-2, 4), (-2, 20))  # two segments through box 3
    b = _sk((5, -10), (5, 10), (30, 10))  # one segment through box 3
    obstacles = [(100, 100, 110, 110), (200, 200, 210, 210), (300, 300, 310, 310), (0, 0, 10, 5.26)]
    c = np.array([[a[0], a[-1]], [b[0], b[-1]]])
    s = init._score_bundle([a, b], c, obstacles=obstacles)
    assert (s.obstacle_boxes, s.obstacle_pairs, s.hit_boxes) == (1, 2, (3,))
    assert s.describe() == "1 obstacle(s) crossed: [3]; 2 crossing(s) between routes [[0, 1]]"
    assert s.describe(obstacles).startswith("1 obstacle(s) crossed: (0.0, 0.0, 10.0, 5.3)")
    as_objects = [init.Obstacle(*o) for o in obstacles]
    assert init._score_bundle([a, b], c, obstacles=as_objects) == s


def test_describe_and_key_order():
    s = init._BundleScore(
        failed=1, failed_routes=(2,), crossings=2, crossings_tight=1, crossing_pairs=((0, 1),), tight_pairs=((0, 1),)
    )
    assert s.describe() == (
        "1 unroutable route(s) [2]; 2 crossing(s) between routes [[0, 1]]; 1 of those with too little straight run "
        "for a crossing component, between routes [[0, 1]]"
    )
    full = init._BundleScore(
        failed=1, overlaps=2, obstacle_boxes=1, self_contacts=1, crossings=1, runway=3,
        failed_routes=(4,), overlap_pairs=((0, 1), (2, 3)), self_contact_routes=(5,), crossing_pairs=((1, 2),),
        runway_routes=(0, 3), hit_boxes=(0,),
    )
    assert full.describe([(1, 2, 3, 4)]) == (
        "1 unroutable route(s) [4]; 2 overlapping segment pair(s) between routes [[0, 1], [2, 3]]; "
        "1 obstacle(s) crossed: (1.0, 2.0, 3.0, 4.0); 1 self-crossing(s)/overlap(s) on route(s) [5]; "
        "1 crossing(s) between routes [[1, 2]]; 3 port-side bend(s) without runway on route(s) [0, 3]"
    )
    assert init._BundleScore(crossings=5).key < init._BundleScore(failed=1).key
    assert init._BundleScore(obstacle_boxes=3).key < init._BundleScore(self_contacts=1).key
    assert init._BundleScore(obstacle_pairs=4, crossings_tight=9).is_clean


@pytest.mark.parametrize("factor", [0, 0.0, -1.0, float("nan"), float("inf")])
def test_score_rejects_bad_runway_factor(factor):
    with pytest.raises(ValueError, match="runway_factor must be a positive finite number"):
        init._score_bundle([], np.zeros((0, 2, 2)), runway_factor=factor)
    with pytest.raises(ValueError, match="bend_runway_factor"):
        init.build_skeletons(np.zeros((0, 2, 2)), np.zeros((0, 2, 2)), 5.0, bend_runway_factor=factor)


def test_score_counts_earlier_routes():
    # A route of an earlier group runs across x 50; its keep-out boxes bind this bundle too.
    keepouts = [(48.5, -50.0, 51.5, 50.0)]
    a = _sk((0, 0), (100, 0))
    c = np.array([[a[0], a[-1]]])
    plain = init._score_bundle([a], c)
    s = init._score_bundle([a], c, route_skeletons=keepouts)
    assert plain.is_clean and not s.is_clean and s.key > plain.key
    assert (s.keepout_boxes, s.keepout_routes, s.obstacle_boxes) == (1, (0,), 0)
    assert s.describe() == "1 keep-out box(es) of earlier routes crossed by route(s) [0]"
    assert not init._bundle_skeletons_valid([a], c, route_skeletons=keepouts)


# ---------------------------------------------------------------------------
# Obstacle hits and blame


def test_obstacle_box_forms():
    class Both(list):
        x_min, y_min, x_max, y_max = 9, 8, 7, 6

    assert init._obstacle_box(Both([0, 1, 2, 3])) == (9.0, 8.0, 7.0, 6.0)
    assert init._obstacle_box([0, 1, 2, 3]) == (0.0, 1.0, 2.0, 3.0)
    assert init._obstacle_box(np.array([0, 1, 2, 3])) == (0.0, 1.0, 2.0, 3.0)


def test_obstacle_hits_order_and_ports():
    boxes = [(100, 100, 101, 101), (18, 5, 22, 15), (0, 0, 1, 1), (0, 0, 1, 1), (300, 300, 301, 301), (5, -2, 8, 2)]
    route0 = _sk((0, 0), (20, 0), (20, 20))  # first segment meets box 5, second box 1
    route2 = _sk((0, 50), (19, 50), (19, 10), (30, 10))  # box 1 only
    pc = np.array([[(0, 0), (20, 20)], [(0, 0), (1, 0)], [(0, 50), (30, 10)]], dtype=float)
    hits = init._obstacle_hits([route0, None, route2], pc, boxes)
    assert list(hits) == [5, 1] and hits == {5: {0}, 1: {0, 2}}
    assert init._obstacle_hits([None, _sk((0, 0))], pc[:2], boxes) == {}
    # The ends are tested from the ports: a skeleton starting off its port still crosses box 5.
    assert init._obstacle_hits([_sk((9, 0), (20, 0), (20, 20))], pc[:1], boxes) == {5: {0}, 1: {0}}


def test_rank_blame():
    assert init._rank_blame({}, None, None) == []
    obstacles = [(0, 0, 10, 10), (0, 0, 50, 5), (0, 0, 10, 10), (0, 0, 10, 10)]
    pc = np.array([[(0, 0), (100, 100)]], dtype=float)
    hits = {3: {0, 1}, 0: {0, 1}, 1: {0, 1}, 2: {0}}
    assert init._rank_blame(hits, obstacles, pc) == [1, 0, 3, 2]


@pytest.mark.parametrize(
    "rows, expected",
    [
        ([((0, 0), (100, 0), EAST, WEST)], True),
        ([((0, 0), (100, 0), EAST, WEST), ((0, 10), (100, 10), EAST, WEST)], True),
        ([((0, 0), (100, 0), EAST, WEST), ((5, 10), (100, 10), EAST, WEST)], True),
        ([((0, 0), (100, 0), EAST, WEST), ((20, 10), (100, 10), EAST, WEST)], False),
        ([((0, 0), (100, 0), EAST, WEST), ((0, 10), (130, 10), EAST, WEST)], False),
        # tangents that cancel leave that end untested
        ([((0, 0), (100, 0), EAST, WEST), ((50, 1), (100, 10), WEST, WEST)], True),
    ],
)
def test_backbone_offsettable(rows, expected):
    assert init._backbone_offsettable(*_ports(*rows)) is expected


# ---------------------------------------------------------------------------
# Fallback chain, strategies replaced


class Chain:
    """Replaces the strategies and the score; every candidate is a list holding its label."""

    def __init__(self, monkeypatch, scores, n_real=0, blamed=(), valid=(), binding=None, negotiated_raises=False):
        self.calls = []
        self.scores = scores
        self.n_real = n_real
        self.valid = set(valid)
        self.binding = binding
        monkeypatch.setattr(init.bundle, "_route_bundle", self.route_bundle)
        monkeypatch.setattr(init.negotiated, "_route_negotiated", self.route_negotiated)
        monkeypatch.setattr(init.score, "_score_bundle", lambda skels, *a, **k: self.scores[skels[0]])
        monkeypatch.setattr(init.score, "_bundle_skeletons_valid", lambda skels, *a, **k: skels[0] in self.valid)
        monkeypatch.setattr(init.blame, "_obstacle_hits", self.hits)
        monkeypatch.setattr(init.blame, "_rank_blame", lambda hits, obstacles, pc: list(blamed))
        monkeypatch.setattr(init.score, "_close_pairs", lambda skels, pc, spacing, **kw: [])
        self.negotiated_raises = negotiated_raises

    def label(self, params):
        if not params.iterative_bundle_routing:
            return "backbone"
        if params.obstacles == [] and params.route_skeletons is None:
            return "free"
        dropped = self.n_real + 1 - len(params.obstacles)  # one port patch rides along
        return f"drop{dropped}" if dropped else "iterative"

    def route_bundle(self, pc, pt, params):
        label = self.label(params)
        self.calls.append(label)
        return [label]

    def route_negotiated(self, pc, pt, params):
        self.calls.append("negotiated")
        self.negotiated_params = params
        if self.negotiated_raises:
            raise RuntimeError("lattice failed")
        return ["negotiated"]

    def hits(self, skels, pc, obstacles, dbu):
        if skels[0] == "free":
            return {0: {0}}
        return {k: {0} for k in (self.binding or [])}


DIRTY = init._BundleScore(crossings=2, crossing_pairs=((0, 1),))
CLEAN = init._BundleScore()
BUNDLE = _ports(((0, 0), (100, 50), EAST, WEST), ((0, 10), (100, 60), EAST, WEST))


def _params(obstacles, **kw):
    base = dict(
        initial_offset=5.0, obstacles=obstacles, turn_bias="center", sliding_bias=0.5, route_skeletons=None,
        route_spacing=3.0, route_width=2.0, fallback_to_iterative=False, iterative_bundle_routing=False,
        fallback_to_individual=False,
    )
    base.update(kw)
    return init._RoutingParams(**base)


def _run_chain(real, ports=BUNDLE):
    params = _params(list(real) + [(-10, -10, -5, -5)])  # the real obstacles, then one port patch
    with warnings.catch_warnings(record=True) as rec:
        warnings.simplefilter("always")
        out = init._route_bundle_with_fallback(*ports, params, real); line = _here()  # noqa: E702
    return out, _user_warnings(rec), line


def test_chain_returns_first_clean_candidate(monkeypatch):
    chain = Chain(monkeypatch, {"backbone": CLEAN})
    out, rec, _ = _run_chain([])
    assert out == ["backbone"] and rec == [] and chain.calls == ["backbone"]
    chain = Chain(monkeypatch, {"backbone": DIRTY, "iterative": DIRTY, "negotiated": CLEAN})
    out, rec, _ = _run_chain([])
    assert out == ["negotiated"] and rec == [] and chain.calls == ["backbone", "iterative", "negotiated"]


def test_chain_names_routes_closer_than_the_spacing(monkeypatch):
    Chain(monkeypatch, {"backbone": CLEAN})
    monkeypatch.setattr(init.score, "_close_pairs", lambda skels, pc, spacing, **kw: [((0, 1), 1.5)])
    out, rec, _ = _run_chain([])
    (w,) = rec
    assert out == ["backbone"] and str(w.message) == (
        "route_bundle: the bundle is routed, but with routes closer than route_spacing 3 \u00b5m "
        "(pair, smallest gap in \u00b5m): [0, 1] 1.50."
    )
    Chain(monkeypatch, {"backbone": DIRTY, "iterative": DIRTY, "negotiated": DIRTY, "free": DIRTY})
    monkeypatch.setattr(init.score, "_close_pairs", lambda skels, pc, spacing, **kw: [((0, 1), 1.5)])
    _, rec, _ = _run_chain([])
    (w,) = rec
    assert str(w.message).endswith(" Also: routes closer than route_spacing 3 \u00b5m (pair, smallest gap in \u00b5m): [0, 1] 1.50.")


def test_chain_negotiated_candidate_sees_the_real_obstacles(monkeypatch):
    # The lattice router makes its own port runs: it gets the caller's obstacles, not the
    # port patch the other candidates route around, and every other option unchanged.
    chain = Chain(monkeypatch, {"backbone": DIRTY, "iterative": DIRTY, "negotiated": CLEAN}, n_real=1)
    real = [(40.0, 20.0, 60.0, 30.0)]
    keepouts = [(500.0, 500.0, 510.0, 510.0)]
    params = _params(real + [(-10, -10, -5, -5)], route_skeletons=keepouts, dbu=0.001)
    out = init._route_bundle_with_fallback(*BUNDLE, params, real)
    assert out == ["negotiated"]
    seen = chain.negotiated_params
    assert seen.obstacles == real and seen.obstacles is not params.obstacles
    assert seen == replace(params, obstacles=real)


def test_chain_best_of_message(monkeypatch):
    worse = init._BundleScore(crossings=3, crossing_pairs=((0, 1),))
    chain = Chain(monkeypatch, {"iterative": DIRTY, "negotiated": worse, "free": worse})
    staggered = _ports(((0, 0), (100, 50), EAST, WEST), ((40, 10), (100, 60), EAST, WEST))
    out, rec, line = _run_chain([], ports=staggered)
    assert chain.calls == ["iterative", "negotiated", "free"]  # not offsettable: no backbone candidate
    (w,) = rec
    assert out == ["iterative"]
    assert str(w.message) == (
        "route_bundle: no strategy could route this bundle perfectly. Returning the best of 3 candidates "
        "(iterative), which still has: 2 crossing(s) between routes [[0, 1]]. This was preferred over giving up "
        "obstacles; a crossing can be legalized with a crossing component."
    )
    assert w.category is UserWarning and w.filename == __file__ and w.lineno == line


def test_chain_negotiated_failure_is_skipped(monkeypatch):
    chain = Chain(monkeypatch, {"backbone": DIRTY, "iterative": DIRTY, "free": DIRTY}, negotiated_raises=True)
    out, rec, _ = _run_chain([])
    assert out == ["backbone"] and len(rec) == 1
    assert "best of 3 candidates (backbone offset)" in str(rec[0].message)
    assert chain.calls == ["backbone", "iterative", "negotiated", "free"]


def test_chain_last_resort_message_even_when_clean(monkeypatch):
    Chain(monkeypatch, {"backbone": DIRTY, "iterative": DIRTY, "negotiated": DIRTY, "free": CLEAN})
    out, rec, _ = _run_chain([])
    (w,) = rec
    assert out == ["free"]
    assert str(w.message) == (
        "route_bundle: backbone, iterative, and negotiated strategies all produced a crossing, degenerate, or "
        "unbuildable result, and no partial obstacle drop helped; falling back to obstacle-free iterative routing. "
        "The returned routes are Manhattan but MAY cross obstacles or each other \u2014 consider adjusting the port "
        "pairing/spacing or finetuning."
    )


@pytest.mark.parametrize(
    "n_blamed, rounds",
    [(1, [1]), (2, [1, 2]), (3, [1, 2, 3]), (6, [1, 2, 3, 4, 5, 6]), (7, [1, 2, 3, 4, 5, 7]), (10, [1, 2, 3, 4, 5, 10])],
)
def test_chain_drop_rounds(monkeypatch, n_blamed, rounds):
    real = [(20 * k, 0, 20 * k + 10, 10) for k in range(n_blamed)]
    scores = {"backbone": DIRTY, "iterative": DIRTY, "negotiated": DIRTY, "free": DIRTY}
    chain = Chain(monkeypatch, scores, n_real=n_blamed, blamed=range(n_blamed))
    _run_chain(real)
    assert [c for c in chain.calls if c.startswith("drop")] == [f"drop{n}" for n in rounds]


def test_chain_drop_message(monkeypatch):
    real = [(0, 0, 10, 10), (20, 0, 30, 10.25), (40, 0, 50, 10)]
    scores = {"backbone": DIRTY, "iterative": DIRTY, "negotiated": DIRTY, "free": DIRTY, "drop2": CLEAN}
    # Blame order 2, 0: the second round drops both; its routes cross only obstacle 2.
    chain = Chain(monkeypatch, scores, n_real=3, blamed=[2, 0], valid=["drop2"], binding=[1])
    out, rec, _ = _run_chain(real)
    assert out == ["drop2"] and chain.calls[-2:] == ["drop1", "drop2"]
    (w,) = rec
    assert str(w.message) == (
        "route_bundle: no strategy could route around all 3 obstacles. Gave up 1 of them so the bundle could be "
        "routed: (40.0, 0.0, 50.0, 10.0). Every other obstacle is still honored; the returned routes cross only the "
        "listed ones."
    )
    # When the routes cross none of the dropped obstacles, all of them are listed.
    Chain(monkeypatch, scores, n_real=3, blamed=[2, 0], valid=["drop2"], binding=[])
    _, rec, _ = _run_chain(real)
    assert "Gave up 2 of them so the bundle could be routed: (0.0, 0.0, 10.0, 10.0); (40.0, 0.0, 50.0, 10.0)." in str(
        rec[0].message
    )


def test_chain_equal_keys_go_to_the_first(monkeypatch):
    Chain(monkeypatch, {"backbone": DIRTY, "iterative": DIRTY, "negotiated": DIRTY, "free": DIRTY})
    out, _, _ = _run_chain([])
    assert out == ["backbone"]


# ---------------------------------------------------------------------------
# Entry points, strategies replaced

THREE = _ports(*[((0, y), (100, y), EAST, WEST) for y in (0, 10, 20, 30, 40)][:3])
FIVE = _ports(*[((0, y), (100, y + 50), EAST, WEST) for y in (0, 10, 20, 30, 40)])


@pytest.fixture
def strategies(monkeypatch):
    """Every strategy returns three-point skeletons and records its options."""
    log = []

    def make(name):
        def strategy(pc, pt, params, *rest):
            log.append((name, params, rest))
            pc = np.asarray(pc)
            return [_sk(p[0], (p[1][0], p[0][1]), p[1]) for p in pc]

        return strategy

    for where, name in ((init.waypoints, "_route_waypoints"), (init.single, "_route_single"),
                        (init.negotiated, "_route_negotiated"), (init.bundle, "_route_bundle"),
                        (init.mixed, "_route_mixed"), (init.chain, "_route_bundle_with_fallback")):
        monkeypatch.setattr(where, name, make(name))
    return log


@pytest.mark.parametrize(
    "rows, kw, chosen",
    [
        (FIVE, {"waypoints": [None, [((5, 5), None)], None, None, None], "negotiated_bundle_routing": True}, "_route_waypoints"),
        (FIVE, {"waypoints": [None, [], None]}, "_route_bundle_with_fallback"),
        ((FIVE[0][:1], FIVE[1][:1]), {"negotiated_bundle_routing": True}, "_route_single"),
        (FIVE, {"negotiated_bundle_routing": True}, "_route_negotiated"),
        (FIVE, {"backbone_bundle_routing": True, "iterative_bundle_routing": True}, "_route_bundle"),
        (FIVE, {"iterative_bundle_routing": True}, "_route_bundle"),
        (_ports(((0, 0), (100, 50), EAST, WEST), ((0, 10), (100, 60), NORTH, WEST)), {}, "_route_mixed"),
    ],
)
def test_dispatch(strategies, rows, kw, chosen):
    init.build_skeletons(*rows, 5.0, **kw)
    ((name, params, _),) = strategies
    assert name == chosen
    if kw.get("backbone_bundle_routing"):
        assert not params.iterative_bundle_routing and not params.fallback_to_iterative
    if kw.get("iterative_bundle_routing") and not kw.get("backbone_bundle_routing"):
        assert params.iterative_bundle_routing


@pytest.mark.parametrize(
    "kw, patched",
    [({}, True), ({"port_patch_width": 0}, False), ({"port_patch_width": 0.0}, False),
     ({"port_patch_width": 4.0}, True), ({"negotiated_bundle_routing": True}, False)],
)
def test_port_patches_reach_the_routers(strategies, kw, patched):
    obstacles = [(40, 20, 60, 30)]
    init.build_skeletons(*FIVE, 5.0, obstacles=obstacles, **kw)
    ((name, params, rest),) = strategies
    assert (len(params.obstacles) > 1) is patched and params.obstacles[0] == obstacles[0]
    if name == "_route_bundle_with_fallback":
        assert rest == ([(40, 20, 60, 30)],)  # scored against the real obstacles only
    assert obstacles == [(40, 20, 60, 30)]


def test_runway_factor_option(strategies):
    init.build_skeletons(*FIVE, 5.0)
    init.build_skeletons(*FIVE, 5.0, bend_runway_factor=1)
    assert [p.bend_runway_factor for _, p, _ in strategies] == [1.4162503480911255, 1.0]
    assert isinstance(strategies[1][1].bend_runway_factor, float)


def test_port_groups(monkeypatch, strategies):
    calls = []
    original = init.build_skeletons

    def spy(pc, pt, offset, **kw):
        calls.append((np.asarray(pc)[:, 0, 1].tolist(), kw))
        return original(pc, pt, offset, **kw)

    monkeypatch.setattr(init.build, "build_skeletons", spy)
    caller_keepouts = [(500, 500, 510, 510)]
    wps = [None, None, None, None, None]
    out = original(*FIVE, 5.0, port_groups=[[0, 1], [], [2, 3, 4], [3, 1]], route_skeletons=caller_keepouts,
                   waypoints=wps, waypoint_shared=[([0, 1], [])])
    assert [ys for ys, _ in calls] == [[20, 30, 40], [0, 10], [30, 10]]  # largest first, equal lengths in order
    first, second, third = (kw for _, kw in calls)
    # The caller's keep-out boxes bind every group, beside those of the groups before it.
    assert first["route_skeletons"] == caller_keepouts
    # The fake strategy routes each route as (start, (end x, start y), end).
    fake = {i: _sk(p[0], (p[1][0], p[0][1]), p[1]) for i, p in enumerate(FIVE[0])}

    def boxes(*routes):
        return [b for r in routes for b in init._skeleton_to_obstacles(fake[r], 3.0)]

    assert second["route_skeletons"] == caller_keepouts + boxes(2, 3, 4)
    # Routes 3 and 1 are routed again: their own earlier skeletons do not bind them.
    assert third["route_skeletons"] == caller_keepouts + boxes(2, 4, 0)
    assert first["waypoints"] == [None, None, None] and "waypoint_shared" not in first
    # Every route gets the skeleton of its own ports, from the last group it is in.
    for i, sk in enumerate(out):
        np.testing.assert_array_equal(np.asarray(sk)[[0, -1]], FIVE[0][i])
    assert [name for name, _, _ in strategies].count("_route_bundle_with_fallback") == 3
    assert original(*FIVE, 5.0, port_groups=[]) == [None] * 5


def test_empty_batch():
    empty = np.zeros((0, 2, 2))
    assert init.build_skeletons(empty, empty, 5.0) == []
    assert init.initialize_manhattan(empty, empty, 4, 5.0).shape == (0, 4, 2)
    assert init.initialize_manhattan(empty, empty, None, 5.0).shape == (0, 2, 2)


@pytest.mark.parametrize(
    "box, where",
    [([[5, 5], [1, 1]], "(5.0, 5.0, 1.0, 1.0)"), ([[5, 1], [1, 5]], "(5.0, 1.0, 1.0, 5.0)")],
)
def test_swapped_obstacle_corners_are_rejected(strategies, box, where):
    boxes = np.array([[[0, 0], [1, 1]], box], dtype=float)
    with pytest.raises(ValueError, match=r"obstacle 1 has its corners swapped: " + where.replace("(", r"\(").replace(")", r"\)")):
        init.initialize_manhattan(*FIVE, 4, 5.0, obstacle_bboxes=boxes)
    with pytest.raises(ValueError, match="obstacle 0"):
        init.build_skeletons(*FIVE, 5.0, obstacles=[(5, 5, 1, 1)])


def test_initialize_manhattan_pivot_counts(monkeypatch):
    seven = _sk((0, 0), (10, 0), (10, 10), (20, 10), (20, 20), (30, 20), (30, 50))
    monkeypatch.setattr(init.build, "build_skeletons", lambda *a, **k: [seven, None])
    pc, pt = _ports(((0, 0), (30, 50), EAST, SOUTH), ((0, 100), (100, 100), EAST, WEST))
    piv = init.initialize_manhattan(pc, pt, 3, 5.0)
    assert piv.shape == (2, 5, 2)
    np.testing.assert_allclose(piv[0], seven[1:-1])
    np.testing.assert_allclose(piv[1, :, 0], np.linspace(5, 95, 5), atol=1e-4)
    assert init.initialize_manhattan(pc, pt, None, 5.0).shape == (2, 5, 2)
    monkeypatch.setattr(init.build, "build_skeletons", lambda *a, **k: [None, None])
    piv = init.initialize_manhattan(pc, pt, None, 5.0)
    assert piv.shape == (2, 2, 2)
    np.testing.assert_allclose(piv[1], [(5, 100), (95, 100)])


def test_initialize_manhattan_obstacles(monkeypatch):
    seen = []
    monkeypatch.setattr(init.build, "build_skeletons", lambda pc, pt, off, obstacles, **k: seen.append((obstacles, k)) or [None])
    pc, pt = _ports(((0, 0), (100, 0), EAST, WEST))
    init.initialize_manhattan(pc, pt, 2, 5.0, 3, obstacle_bboxes=None)
    init.initialize_manhattan(pc, pt, 2, 5.0, obstacle_bboxes=np.zeros((0, 2, 2)))
    init.initialize_manhattan(pc, pt, 2, 5.0, obstacle_bboxes=np.array([[[1, 2], [3, 4]]]))
    assert [o for o, _ in seen] == [[], [], [(1.0, 2.0, 3.0, 4.0)]]
    assert "route_skeletons" not in seen[0][1] and "port_extension_pivots" not in seen[0][1]


# A value other than the default for every option that a call hands on as it was given.
PASSED_ON = {"turn_bias": "end", "sliding_bias": 0.25, "port_patch_width": 7.0, "fallback_to_iterative": True,
             "iterative_bundle_routing": True, "fallback_to_individual": True, "negotiated_bundle_routing": True,
             "backbone_bundle_routing": True, "route_spacing": 4.5, "route_width": 1.5, "dbu": 0.002,
             "bend_runway_factor": 1.25}


def test_every_option_reaches_the_inner_calls(monkeypatch, strategies):
    # The options of each group's call and of initialize_manhattan's call are those the
    # caller gave, whatever options the signatures gain.
    import inspect

    calls = []
    original = init.build_skeletons

    def spy(pc, pt, offset, *args, **kw):
        calls.append(kw)
        return original(pc, pt, offset, *args, **kw)

    monkeypatch.setattr(init.build, "build_skeletons", spy)
    own = {"port_centers", "port_tangents", "initial_offset", "obstacles", "route_skeletons", "port_groups",
           "waypoints", "waypoint_shared"}
    options = {name: PASSED_ON[name] for name in inspect.signature(original).parameters if name not in own}
    original(*FIVE, 5.0, port_groups=[[0, 1], [2, 3, 4]], **options)
    assert len(calls) == 2 and all({k: kw[k] for k in options} == options for kw in calls)

    calls.clear()
    init.initialize_manhattan(*FIVE, 4, 5.0, **options)
    (kw,) = calls
    shared = set(inspect.signature(init.initialize_manhattan).parameters) & set(inspect.signature(original).parameters)
    assert set(kw) == shared - {"port_centers", "port_tangents", "initial_offset", "obstacles"}
    assert {k: kw[k] for k in options} == options


def test_chain_sees_routes_of_earlier_groups(monkeypatch):
    # An earlier group's route runs down x 50; the backbone candidate runs straight through
    # its keep-out boxes and must not be taken as clean.
    keepouts = [(48.5, -100.0, 51.5, 100.0)]
    pc, pt = _ports(((0, 0), (100, 0), EAST, WEST), ((0, 10), (100, 10), EAST, WEST))
    straight = [_sk((0, 0), (100, 0)), _sk((0, 10), (100, 10))]
    around = [_sk((0, 0), (20, 0), (20, 150), (80, 150), (80, 0), (100, 0)),
              _sk((0, 10), (10, 10), (10, 160), (90, 160), (90, 10), (100, 10))]
    monkeypatch.setattr(init.bundle, "_route_bundle", lambda pc, pt, p: straight if not p.iterative_bundle_routing else around)
    params = _params([], route_skeletons=keepouts)
    with warnings.catch_warnings(record=True) as rec:
        warnings.simplefilter("always")
        out = init._route_bundle_with_fallback(pc, pt, params, [])
    assert out is around and _user_warnings(rec) == []
    # When nothing avoids them, the warning names what was crossed.
    monkeypatch.setattr(init.bundle, "_route_bundle", lambda pc, pt, p: straight)
    monkeypatch.setattr(init.negotiated, "_route_negotiated", lambda pc, pt, p: straight)
    with warnings.catch_warnings(record=True) as rec:
        warnings.simplefilter("always")
        init._route_bundle_with_fallback(pc, pt, params, [])
    (w,) = _user_warnings(rec)
    assert "(backbone offset), which still has: 1 keep-out box(es) of earlier routes crossed by route(s) [0, 1]." in str(
        w.message
    )


def test_score_fails_routes_that_are_not_finite():
    pc = np.array([[(0, 0), (10, 0)], [(0, 5), (10, 5)]], dtype=float)
    for bad in ([(0, 0), (np.nan, 0), (10, 0)], [(0, 0), (5, np.inf), (10, 0)]):
        s = init._score_bundle([_sk(*bad), _sk((0, 5), (10, 5))], pc, obstacles=[(2, -1, 3, 1)])
        assert s.failed_routes == (0,) and not s.is_clean and s.length == 10.0
