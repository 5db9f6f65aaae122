"""The cost terms of the refinement, measured on route polylines.

A polyline batch is (B, K, 2): the start port, the pivots (or corners) and the end port of every
route; trailing rows may repeat the end port. Every term is zero exactly when its condition
holds and stays finite, with finite gradients, on degenerate input (zero-length segments,
coincident pivots). Every term but uniformity (a relative spacing, dimensionless) is a distance
in µm: how far a segment lies off its axis, a run falls short of its bends, a route intrudes
on another or on an obstacle, falls short of its group's longest, or exceeds the straight
port-to-port distance. Each is charged linearly (its corner at zero rounded over 0.1 µm), so
its gradient does not vanish at the boundary and one weight unit is one unit of force per µm
whatever the term: weights compare directly. A non_manhattan weight above the length-matching
weight holds every segment on its axis against the pull of matching; one below lets routes
bend off their axes to gain length.

Segments shorter than ``collinear_threshold`` count as zero-length: a corner split over
coincident pivots turns once, at the pivot that leaves along a real segment.
"""

from __future__ import annotations

import math
from typing import NamedTuple

import jax
import jax.numpy as jnp
from jax import lax

from quillmoth.bends import bend_length_per_radian, bend_runway
from quillmoth.scheduler import COST_NAMES

# Collision settings of the free mode, which has no inputs for them: routes 2.1 + 1 = 3.1 µm
# apart, centre to centre, and 1 µm off the boxes. Routes settle inside the cost's rounded corner
# (its first 0.1 µm), so the extra 0.1 leaves them at least 3 µm apart, the default route spacing.
# The constrained mode takes all three as inputs, from fit's route_collision_width,
# route_collision_margin and obstacle_margin (defaults 0, 1 and 1 there, so 1 µm between routes
# unless the caller asks for more).
DEFAULT_ROUTE_COLLISION_WIDTH = 2.1
DEFAULT_ROUTE_COLLISION_MARGIN = 1.0
DEFAULT_OBSTACLE_MARGIN = 1.0

# Turns below this (rad) carry no bend: the runway formula is undefined at 0 and negligible here.
_MIN_TURN = 1e-3
# A corner turning back on itself needs an unbounded runway; cap it just short of that.
_MAX_TURN = math.pi - 1e-2
_MAX_LENGTH_TURN = 0.75 * math.pi
# Turning scale (rad) over which a corner fades from "straight run" to "bend" when runs and
# spacing are classified; the classification carries no gradient.
_BEND_SCALE = 0.1
# Interior points per route at which the side-by-side order of a bundle is compared.
_ORDER_SAMPLES = 15
_TINY = 1e-12
# Violations measured as distances (µm) are charged linearly beyond this, quadratically inside.
_HUBER = 0.1
# A route that leaves (or enters) its port backwards folds over itself, and each µm of that
# buys two µm of length: charged at twice that, so length matching at an equal weight never
# pays for it.
_BACKWARDS = 4.0
# Lengths (µm) this close to a group's longest count as tied for it (free mode). Inside the
# matching cost's rounded corner a route just below the longest feels almost no pull, yet
# Adam scales that pull to a full step: with a narrower tie, routes a hair apart leapfrog one
# another upward and the group climbs past a longest route that cannot follow.
_TIE = _HUBER
_NEG = -1e30
# Segment pairs farther apart than the route clearance plus this much (µm) plus this fraction
# of the largest coordinate are not visited by the route collision.
_PRUNE_SLACK = 1e-3
_PRUNE_RELATIVE = 2.0 ** -16
# Pairs visited per pass, per segment of the batch: a bundle's pairs that meet fit in one
# or two passes, and each pass costs little beyond its slots.
_CHUNK = 4


def _sqrt0(x):
    """sqrt with a zero gradient at 0 instead of an infinite one."""
    pos = x > 0.0
    return jnp.where(pos, jnp.sqrt(jnp.where(pos, x, 1.0)), 0.0)


def _cross(a, b):
    return a[..., 0] * b[..., 1] - a[..., 1] * b[..., 0]


def _dot(a, b):
    return a[..., 0] * b[..., 0] + a[..., 1] * b[..., 1]


def _gather_rows(x, idx):
    """x (B, S, 2) at per-route indices idx (B, J), clipped into range."""
    idx = jnp.clip(idx, 0, x.shape[1] - 1)
    return jnp.stack(
        [jnp.take_along_axis(x[..., 0], idx, axis=1), jnp.take_along_axis(x[..., 1], idx, axis=1)],
        axis=-1,
    )


def _turn_angle(u_in, u_out):
    """Signed turn (rad, CCW positive) between unit vectors; 0 where either is the zero vector."""
    ok = (_dot(u_in, u_in) > 0.5) & (_dot(u_out, u_out) > 0.5)
    c = jnp.where(ok, _cross(u_in, u_out), 0.0)
    d = jnp.where(ok, _dot(u_in, u_out), 1.0)
    return jnp.where(ok, jnp.arctan2(c, d), 0.0)


class Geometry(NamedTuple):
    seg: jax.Array  # (B, S, 2) segment vectors
    ell: jax.Array  # (B, S) segment lengths
    arc: jax.Array  # (B, K) arc length at every row
    theta: jax.Array  # (B, K) signed turn at every row (0 at the ports)
    straight: jax.Array  # (B, K) 1 where a row lies on a straight run, fading to 0 at bends
    bendness: jax.Array  # (B, K) 1 where a row carries a real turn, fading to 0 when straight
    rho: jax.Array  # (B, K) bend runway per unit radius
    bend_len: jax.Array  # (B, K) drawn bend length per unit radius
    first_seg: jax.Array  # (B, 2) first segment that is not zero-length (zero vector if none)
    last_seg: jax.Array  # (B, 2) last such segment, pointing back into the end port


def route_geometry(P, bend_params, algo_params) -> Geometry:
    eps = algo_params["collinear_threshold"]
    p = bend_params[0]
    floorplan = bend_params[1] > 0.5
    seg = P[:, 1:] - P[:, :-1]
    l2 = _dot(seg, seg)
    ell = _sqrt0(l2)
    real = l2 > eps * eps
    u = seg / jnp.where(real, ell, 1.0)[..., None] * real[..., None]
    n_seg = seg.shape[1]
    ar = jnp.arange(n_seg)
    # Nearest real segment at or before / at or after every segment (-1 / n_seg if none).
    prev = lax.cummax(jnp.where(real, ar, -1), axis=1)
    nxt = -lax.cummax(jnp.where(real, -ar, -n_seg), axis=1, reverse=True)
    u_in = _gather_rows(u, prev[:, :-1]) * (prev[:, :-1] >= 0)[..., None]
    u_ahead = _gather_rows(u, nxt[:, 1:]) * (nxt[:, 1:] < n_seg)[..., None]
    # A corner's turn belongs to the pivot whose own outgoing segment is real, so a corner
    # spread over coincident pivots is counted once.
    theta_in = _turn_angle(u_in, u[:, 1:])
    through = lax.stop_gradient(_turn_angle(u_in, u_ahead))
    has_dirs = (_dot(u_in, u_in) > 0.5) & (_dot(u_ahead, u_ahead) > 0.5)
    straight_in = jnp.where(has_dirs, jnp.exp(-jnp.square(through / _BEND_SCALE)), 0.0)
    straight_in = jnp.where(straight_in > 1e-6, straight_in, 0.0)
    zero = jnp.zeros_like(P[:, :1, 0])
    theta = jnp.concatenate([zero, theta_in, zero], axis=1)
    straight = jnp.concatenate([zero, straight_in, zero], axis=1)
    bendness = 1.0 - jnp.exp(-jnp.square(lax.stop_gradient(theta) / _BEND_SCALE))

    a = jnp.abs(theta)
    has = a > _MIN_TURN
    snap = jnp.deg2rad(algo_params["lifted_90_snap"])
    a = jnp.where(jnp.abs(a - 0.5 * jnp.pi) < snap, 0.5 * jnp.pi, a)
    a_safe = jnp.clip(jnp.where(has, a, 1.0), _MIN_TURN, _MAX_TURN)
    rho = jnp.where(has, bend_runway(a_safe, p, floorplan, xp=jnp), 0.0)
    # The drawn length saves (2 runways - arc) per bend, which grows without bound towards a
    # hairpin; counted in full, folding a route back on itself would make it "shorter" without
    # limit, which length matching and lengthening would exploit. Beyond _MAX_LENGTH_TURN the
    # saving is held at its value there.
    a_len = jnp.minimum(a_safe, _MAX_LENGTH_TURN)
    saving = jnp.where(has, 2.0 * bend_runway(a_len, p, floorplan, xp=jnp)
                       - bend_length_per_radian(a_len, p, floorplan, xp=jnp) * a_len, 0.0)
    bend_len = 2.0 * rho - saving

    arc = jnp.concatenate([jnp.zeros_like(ell[:, :1]), jnp.cumsum(ell, axis=1)], axis=1)
    first = nxt[:, :1]
    last = prev[:, -1:]
    first_seg = _gather_rows(seg, first)[:, 0] * (first < n_seg)
    last_seg = -_gather_rows(seg, last)[:, 0] * (last >= 0)
    return Geometry(seg, ell, arc, theta, straight, bendness, rho, bend_len, first_seg, last_seg)


def run_weights(is_bend):
    """w[b, j, m] = 1 when rows j < m are consecutive bends of route b (ports count as bends).

    ``is_bend`` (B, K) may be soft, in [0, 1]: a row in between passes a run on by its
    complement. Carries no gradient.
    """
    is_bend = lax.stop_gradient(is_bend)
    is_bend = is_bend.at[:, 0].set(1.0).at[:, -1].set(1.0)
    keep = jnp.clip(1.0 - is_bend, 1e-30, 1.0)
    c = jnp.cumsum(jnp.log(keep), axis=1)
    c_before = jnp.concatenate([jnp.zeros_like(c[:, :1]), c[:, :-1]], axis=1)
    k = is_bend.shape[1]
    later = jnp.arange(k)[None, :] > jnp.arange(k)[:, None]
    # Product of keep over the rows strictly between j and m.
    between = jnp.where(later[None], c_before[:, None, :] - c[:, :, None], _NEG)
    return is_bend[:, :, None] * is_bend[:, None, :] * jnp.exp(between) * later[None]


def drawn_lengths(geo: Geometry, radius):
    """Route lengths with every bend drawn at ``radius``: straight remainders plus bend arcs."""
    return geo.arc[:, -1] + radius * jnp.sum(geo.bend_len - 2.0 * geo.rho, axis=1)


def _run_deficits(geo: Geometry, weights, r_min, r_target):
    span = geo.arc[:, None, :] - geo.arc[:, :, None]
    rho_sum = geo.rho[:, :, None] + geo.rho[:, None, :]
    short_min = jax.nn.relu(r_min * rho_sum - span)
    short_target = jax.nn.relu(r_target * rho_sum - span)
    # A run of length L between bends of unit runways a and b allows the radius L / (a + b).
    inv = 1.0 / (rho_sum + 1e-6)
    bending = jnp.sum(weights * _huber(short_min, _HUBER))
    min_radius = jnp.sum(weights * _huber(short_min * inv, _HUBER))
    mismatch = jnp.sum(weights * _huber(short_target * inv, _HUBER))
    return bending, min_radius, mismatch


def _huber(x, delta):
    """|x| with the corner rounded over |x| < delta: exactly 0 at 0, slope 1 beyond delta."""
    a = jnp.abs(x)
    return jnp.where(a < delta, 0.5 * jnp.square(x) / delta, a - 0.5 * delta)


def _non_manhattan(geo: Geometry):
    # |dx||dy|/|d| is how far the segment's end lies off the axis line through its start (for
    # small angles): a distance in µm whose gradient does not vanish at the axis, so the term
    # holds a segment on its axis against any push weaker than its weight.
    dx, dy = geo.seg[..., 0], geo.seg[..., 1]
    off = jnp.abs(dx) * jnp.abs(dy) / _sqrt0(dx * dx + dy * dy + _TINY)
    return jnp.sum(_huber(off, _HUBER))


def _uniformity(geo: Geometry, r_min):
    a, b = geo.ell[:, :-1], geo.ell[:, 1:]
    rel = (a - b) / (a + b + r_min)
    return jnp.sum(geo.straight[:, 1:-1] * jnp.square(rel))


def _port_straightening(geo: Geometry, port_tangents):
    total = 0.0
    for v, t in ((geo.first_seg, port_tangents[:, 0]), (geo.last_seg, port_tangents[:, 1])):
        total = total + jnp.sum(_huber(_cross(t, v), _HUBER)
                                + _BACKWARDS * _huber(jax.nn.relu(-_dot(t, v)), _HUBER))
    return total


def _closest_offset(p, a, d):
    """p - q for the point q = a + t d of the segment closest to p, and t (broadcasting).

    Taken from p - a, not from q: q rounds at the size of the coordinates, thousands of µm
    off the origin, while p - a is exact for nearby points.
    """
    pa = p - a
    l2 = _dot(d, d)
    pos = l2 > 0.0
    t = jnp.where(pos, _dot(pa, d) / jnp.where(pos, l2, 1.0), 0.0)
    t = jnp.clip(t, 0.0, 1.0)
    return pa - t[..., None] * d, t


def _point_segment_d2(p, a, d):
    """Squared distance from points p to segments a + t d, t in [0, 1] (broadcasting)."""
    r, _ = _closest_offset(p, a, d)
    return _dot(r, r)


def _anchor_proximity(P, anchors, tol):
    a = P[:, None, :-1, :]
    d = (P[:, 1:] - P[:, :-1])[:, None]
    d2 = _point_segment_d2(anchors[:, :, None, :], a, d)
    dist = _sqrt0(jnp.min(d2, axis=-1))
    return jnp.sum(_huber(jax.nn.relu(dist - tol), _HUBER))


def _min_shares(x, y):
    """min(x, y) and the share of its gradient each side takes (half each on a tie)."""
    z = jnp.minimum(x, y)
    at_x, at_y = x == z, y == z
    return z, at_x / (1.0 + at_y), at_y / (1.0 + at_x)


def _pair_collision(a1, b1, a2, b2, weight, clearance):
    """Collision cost of segment pairs (a1 b1, a2 b2) and its gradient at the four endpoints.

    The cost is ``weight * huber(relu(clearance - gap))``, where the gap is the distance of
    the segments, negative (minus the smallest endpoint distance) when they cross. The
    gradient is written out so that it fuses with the value into one pass over the pairs; it
    moves each segment along the offset between its closest points, the distance being
    stationary in where along the segment the closest point lies.
    """
    d1, d2 = b1 - a1, b2 - a2
    # Each endpoint against the other segment: (point, segment start, segment vector).
    cases = [(a1, a2, d2), (b1, a2, d2), (a2, a1, d1), (b2, a1, d1)]
    offsets = [_closest_offset(p, a, d) for p, a, d in cases]
    sq = [_dot(r, r) for r, _ in offsets]
    m12, s1, s2 = _min_shares(sq[0], sq[1])
    m34, s3, s4 = _min_shares(sq[2], sq[3])
    dmin, s12, s34 = _min_shares(m12, m34)
    shares = [s1 * s12, s2 * s12, s3 * s34, s4 * s34]
    o1, o2 = _cross(d1, a2 - a1), _cross(d1, b2 - a1)
    o3, o4 = _cross(d2, a1 - a2), _cross(d2, b1 - a2)
    sign = jnp.where((o1 * o2 < 0.0) & (o3 * o4 < 0.0), -1.0, 1.0)
    dist = _sqrt0(dmin)
    over = jax.nn.relu(clearance - sign * dist)
    cost = weight * _huber(over, _HUBER)
    # d cost / d dmin: the Huber slope, through the gap's sign and the square root.
    pull = jnp.minimum(over / _HUBER, 1.0)
    slope = -weight * pull * sign * jnp.where(dmin > 0.0, 0.5 / jnp.where(dmin > 0.0, dist, 1.0), 0.0)
    g = {"a1": 0.0, "b1": 0.0, "a2": 0.0, "b2": 0.0}
    for (r, t), (_, _, d), share, (point, start, end) in zip(offsets, cases, shares, [
            ("a1", "a2", "b2"), ("b1", "a2", "b2"), ("a2", "a1", "b1"), ("b2", "a1", "b1")]):
        # Inside the segment the offset is normal to it; its rounded part along the segment
        # (from t) is no pull.
        inside = (t > 0.0) & (t < 1.0)
        along = jnp.where(inside, _dot(r, d) / jnp.where(inside, _dot(d, d), 1.0), 0.0)
        f = (2.0 * slope * share)[..., None] * (r - along[..., None] * d)
        g[point] = g[point] + f
        g[start] = g[start] - (1.0 - t)[..., None] * f
        g[end] = g[end] - t[..., None] * f
    return cost, (g["a1"], g["b1"], g["a2"], g["b2"])


def _collision_value_and_grad(P, clearance):
    """The route collision and its gradient, visiting only the pairs of segments that can meet.

    Two segments whose bounding boxes lie at least the clearance apart along x or y are at
    least that far apart, so they cost nothing and pull on nothing, and in a bundle most pairs
    are that far apart. The pairs that can meet are counted per row (one segment against the
    segments of one other route) with the box test and then visited in chunks: a slot of a
    chunk finds its row from the rows' running counts and its pair by its rank in that row.
    """
    a = P[:, :-1]
    b = P[:, 1:]
    n, s = a.shape[0], a.shape[1]
    h = n // 2
    lo = jnp.minimum(a, b)
    hi = jnp.maximum(a, b)
    # Beyond the clearance by a few hundred float32 steps of the coordinates: no rounded
    # distance of a pair the test drops reaches below the clearance.
    reach = clearance + _PRUNE_SLACK + _PRUNE_RELATIVE * jnp.max(jnp.abs(P))

    def near(lo1, hi1, lo2, hi2):
        return jnp.all((lo1 < hi2 + reach) & (lo2 < hi1 + reach), axis=-1)

    # Each unordered pair of routes once: route i against route i + k (mod n), k = 1 .. n // 2;
    # for even n the pairs at k = n / 2 come up twice and count half. A row is (i, k, segment).
    other = (jnp.arange(n)[:, None] + jnp.arange(1, h + 1)[None, :]) % n
    per_row = jnp.sum(near(lo[:, None, :, None], hi[:, None, :, None],
                           lo[other][:, :, None, :], hi[other][:, :, None, :]),
                      axis=-1, dtype=jnp.int32).reshape(-1)
    # An empty row at the end keeps the lookups defined when there are no rows at all.
    per_row = jnp.concatenate([per_row, jnp.zeros((1,), jnp.int32)])
    ends = jnp.cumsum(per_row)
    starts = ends - per_row
    count = ends[-1]
    row_ids = jnp.arange(per_row.shape[0], dtype=jnp.int32)
    chunk = _CHUNK * n * s
    slot = jnp.arange(chunk, dtype=jnp.int32)
    # Running count along a row: hits @ upper = inclusive prefix sums (exact in float32).
    upper = (jnp.arange(s)[:, None] <= jnp.arange(s)[None, :]).astype(P.dtype)

    def visit(state):
        base, value, g_a, g_b = state
        # The row of every slot: each row that begins inside the chunk marks its first slot,
        # and the row running in from before holds the slots ahead of the first mark.
        carried = jnp.sum(ends <= base, dtype=jnp.int32)
        begins = jnp.where((per_row > 0) & (starts >= base), starts - base, chunk)
        row = lax.cummax(jnp.full((chunk,), carried, jnp.int32).at[begins].max(row_ids, mode="drop"))
        rank = base + slot
        valid = rank < count
        row = jnp.where(valid, row, 0)
        i = row // (s * h)
        k = (row // s) % h + 1
        si = row % s
        j = (i + k) % n
        hits = near(lo[i, si][:, None], hi[i, si][:, None], lo[j], hi[j]).astype(P.dtype) @ upper
        tj = jnp.sum(hits <= (rank - starts[row]).astype(P.dtype)[:, None], axis=1)
        weight = jnp.where(valid, jnp.where(2 * k == n, 0.5, 1.0), 0.0)
        cost, (ga1, gb1, ga2, gb2) = _pair_collision(a[i, si], b[i, si], a[j, tj], b[j, tj],
                                                     weight, clearance)
        g_a = g_a.at[i, si].add(ga1).at[j, tj].add(ga2)
        g_b = g_b.at[i, si].add(gb1).at[j, tj].add(gb2)
        return base + chunk, value + jnp.sum(cost), g_a, g_b

    zero = jnp.zeros_like(a)
    _, value, g_a, g_b = lax.while_loop(lambda st: st[0] < count, visit,
                                        (jnp.int32(0), jnp.zeros((), P.dtype), zero, zero))
    grad = jnp.zeros_like(P).at[:, :-1].add(g_a).at[:, 1:].add(g_b)
    return value, grad


@jax.custom_vjp
def _route_collision(P, clearance):
    return _collision_value_and_grad(P, clearance)[0]


def _route_collision_fwd(P, clearance):
    value, grad = _collision_value_and_grad(P, clearance)
    return value, (grad, clearance)


def _route_collision_bwd(residuals, cotangent):
    grad, clearance = residuals
    return cotangent * grad, jnp.zeros_like(clearance)


_route_collision.defvjp(_route_collision_fwd, _route_collision_bwd)


def _resample(geo: Geometry, P, n):
    """n points per route at evenly spaced interior fractions of its arc length."""
    frac = jnp.arange(1, n + 1, dtype=P.dtype) / (n + 1)
    tau = geo.arc[:, -1:] * frac[None, :]
    ell = geo.ell[:, None, :]
    pos = ell > 0.0
    along = jnp.where(pos, (tau[:, :, None] - geo.arc[:, None, :-1]) / jnp.where(pos, ell, 1.0), 0.0)
    along = jnp.clip(along, 0.0, 1.0)
    return P[:, :1] + jnp.einsum("bns,bsc->bnc", along, geo.seg)


def _route_ordering(geo: Geometry, P, bundle_ordering, bundle_normal):
    q = _dot(_resample(geo, P, _ORDER_SAMPLES), bundle_normal)
    # ordering[i, j] = +1: route i lies further along the normal than route j.
    behind = jax.nn.relu(q[None, :, :] - q[:, None, :])
    return jnp.sum(jax.nn.relu(bundle_ordering)[:, :, None] * _huber(behind, _HUBER))


def _obstacle_collision(P, obstacles, margin):
    lo = jnp.minimum(obstacles[:, 0], obstacles[:, 1])
    hi = jnp.maximum(obstacles[:, 0], obstacles[:, 1])
    # A box without interior is no obstacle; it is also how "no obstacles" is written.
    real = jnp.all(hi - lo > 0.0, axis=-1)
    lo = lo - margin
    hi = hi + margin
    a = P[:, :-1, None, :]
    d = (P[:, 1:] - P[:, :-1])[:, :, None, :]
    # Depth inside the box along the segment: the minimum of four lines in t.
    off = jnp.stack(
        [a[..., 0] - lo[:, 0], hi[:, 0] - a[..., 0], a[..., 1] - lo[:, 1], hi[:, 1] - a[..., 1]],
        axis=-1,
    )
    slope = jnp.stack([d[..., 0], -d[..., 0], d[..., 1], -d[..., 1]], axis=-1)
    slope = jnp.broadcast_to(slope, off.shape)
    # The maximum of a concave piecewise-linear function lies at an end or where two lines meet.
    cands = [jnp.zeros_like(off[..., 0]), jnp.ones_like(off[..., 0])]
    for i in range(4):
        for j in range(i + 1, 4):
            den = slope[..., i] - slope[..., j]
            ok = jnp.abs(den) > _TINY
            t = jnp.where(ok, (off[..., j] - off[..., i]) / jnp.where(ok, den, 1.0), 0.0)
            cands.append(jnp.clip(t, 0.0, 1.0))
    t = jnp.stack(cands, axis=-1)
    depth = jnp.min(off[..., None, :] + slope[..., None, :] * t[..., None], axis=-1)
    # A port on (or inside) a box is where the route has to start: a segment leaving a port is
    # charged only for going deeper than the port itself. Rows repeating the end port make
    # every segment that ends there a port segment.
    at_start = (jnp.arange(P.shape[1] - 1) == 0)[None, :, None]
    at_end = jnp.all(P[:, 1:] == P[:, -1:], axis=-1)[:, :, None]
    allowance = jnp.maximum(jnp.where(at_start, jax.nn.relu(depth[..., 0]), 0.0),
                            jnp.where(at_end, jax.nn.relu(depth[..., 1]), 0.0))
    pen = jax.nn.relu(jnp.max(depth, axis=-1) - lax.stop_gradient(allowance))
    return jnp.sum(real[None, None, :] * _huber(pen, _HUBER))


def length_gaps(lengths, group_mask, route_offsets, reference=None):
    """Per group and route, how far the route's length plus offset falls short of its group's
    target, and the worst shortfall against the group's longest relative to that longest.

    With ``reference`` (the routes' lengths as they started, (B,)) the target is the longest
    of those plus offsets, held fixed: the short routes grow to the length the longest route
    had, and every route, the longest included, is pulled back to that length from either
    side. A target that followed the current longest would let the longest shrink (a route
    shedding a detour it cannot grow back) and take the group down with it, or climb with
    every overshoot.

    Without it (the free mode, whose program does not see the starting routes) the target is
    the current longest. The short routes are pulled up with the full gradient; the longest
    feels the mean of their pulls, in the other direction. A target with no gradient would be
    a ratchet: every overshoot of a short route, every push a neighbour gives the longest,
    raises it for good, and the whole group inflates. The mean pull is never stronger than the
    pull on one short route, so at an equal non_manhattan weight it holds the longest rather
    than bending it.
    """
    member = group_mask > 0.0
    total = lengths + route_offsets
    held = lax.stop_gradient(jnp.max(jnp.where(member, total[None, :], _NEG), axis=1))
    size = jnp.sum(member, axis=1).astype(total.dtype)
    if reference is not None:
        start = lax.stop_gradient(reference + route_offsets)
        target = jnp.max(jnp.where(member, start[None, :], _NEG), axis=1)
        # A route alone in its group has nothing to match; it is not held to its start.
        member = member & (size >= 2.0)[:, None]
    else:
        # Routes tied for the longest each feel the whole mean pull; a maximum would split it.
        top = member & (lax.stop_gradient(total)[None, :] >= held[:, None] - _TIE)
        moved = total - lax.stop_gradient(total)
        target = held + jnp.sum(jnp.where(top, moved[None, :], 0.0), axis=1) / jnp.maximum(size - 1.0, 1.0)
    gap = jnp.where(member, target[:, None] - total[None, :], 0.0)
    short = lax.stop_gradient(held[:, None] - total[None, :])
    rel = jnp.where(member, short / jnp.maximum(jnp.abs(held), _TINY)[:, None], 0.0)
    return gap, jnp.max(rel, initial=0.0)


def cost_terms(P, port_tangents, bundle_ordering, bundle_normal, obstacles, group_mask,
               route_offsets, anchors, algo_params, bend_params,
               collision_width, collision_margin, obstacle_margin, start_routes=None):
    """The twelve cost terms (float vector in ``COST_NAMES`` order) and auxiliary metrics.

    ``start_routes`` (B, K', 2), the routes the run started from, fixes the length-matching
    targets at the groups' longest starting lengths (see ``length_gaps``).
    """
    r_min = algo_params["min_radius"]
    r_target = algo_params["target_radius"]
    geo = route_geometry(P, bend_params, algo_params)
    weights = run_weights(geo.bendness)
    bending, min_radius, mismatch = _run_deficits(geo, weights, r_min, r_target)
    lengths = drawn_lengths(geo, r_target)
    # Beyond the straight port-to-port distance, which no drawn route can undercut, so the term
    # is never negative while the bends fit their runs; in µm like the other terms.
    direct = _sqrt0(_dot(P[:, -1] - P[:, 0], P[:, -1] - P[:, 0]))
    reference = None
    if start_routes is not None:
        reference = drawn_lengths(route_geometry(start_routes, bend_params, algo_params), r_target)
    gap, worst = length_gaps(lengths, group_mask, route_offsets, reference)
    values = {
        "non_manhattan": _non_manhattan(geo),
        "bending": bending,
        "uniformity": _uniformity(geo, r_min),
        "lengthening": jnp.sum(lengths - direct),
        "radius_mismatch": mismatch,
        "min_radius_violation": min_radius,
        "anchor_proximity": _anchor_proximity(P, anchors, algo_params["anchor_tolerance"]),
        "route_collision": _route_collision(P, collision_width + collision_margin),
        "route_ordering": _route_ordering(geo, P, bundle_ordering, bundle_normal),
        "obstacle_collision": _obstacle_collision(P, obstacles, obstacle_margin),
        "length_matching": jnp.sum(_huber(gap, _HUBER)),
        "port_straightening": _port_straightening(geo, port_tangents),
    }
    terms = jnp.stack([jnp.asarray(values[n], P.dtype) for n in COST_NAMES])
    return terms, {"route_lengths": lengths, "length_mismatch": worst}
