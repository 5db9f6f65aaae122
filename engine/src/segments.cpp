/*
 * Measures how polyline routes cross, overlap, touch and crowd each other, and turns the
 * measurements into a verdict. Small predicates on two segments come first, and the route
 * functions loop them over segment pairs. judge() runs judge_route on each route, then compares
 * pairs whose bounds lie close enough for contacts, spacing or port zones to matter. Apart from
 * that, visit_faults walks routes stacked in one point array and serves any_route_crossing and
 * faulty_route_pairs. Tolerances differ in kind: many are lengths, but proper_crossing takes a
 * fraction of each segment.
 */
#include "quillmoth/segments.hpp"

#include "quillmoth/keepouts.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace qm::seg {

namespace {

// Starts inverted, so the first point sets all four sides. With no points it stays inverted, and
// apart() then reports it as apart from everything at any finite margin.
struct Bounds {
    double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
};

Bounds bounds_of(std::span<const Point> p) {
    Bounds b;
    for (const Point& q : p) {
        b.x0 = std::min(b.x0, q.x);
        b.y0 = std::min(b.y0, q.y);
        b.x1 = std::max(b.x1, q.x);
        b.y1 = std::max(b.y1, q.y);
    }
    return b;
}

// Bounds further apart than `margin` hold no contact and no distance below it.
bool apart(const Bounds& a, const Bounds& b, double margin) {
    return a.x1 + margin < b.x0 || b.x1 + margin < a.x0 || a.y1 + margin < b.y0 || b.y1 + margin < a.y0;
}

// The first and last vertex are not corners, since a turn needs a segment on both sides. The cross
// product of the two unit directions is the sine of the turn, so a straight run and an exact
// reversal both give 0 and do not count.
bool is_corner(std::span<const Point> p, std::size_t k) {
    if (k == 0 || k + 1 >= p.size()) return false;
    const double d0x = p[k].x - p[k - 1].x, d0y = p[k].y - p[k - 1].y;
    const double d1x = p[k + 1].x - p[k].x, d1y = p[k + 1].y - p[k].y;
    const double l0 = std::hypot(d0x, d0y), l1 = std::hypot(d1x, d1y);
    if (l0 < kCornerLen || l1 < kCornerLen) return false;
    const double cross = (d0x / l0) * (d1y / l1) - (d0y / l0) * (d1x / l1);
    return std::abs(cross) > kCornerTurn;
}

// Where the lines of a-b and c-d meet: parameters along each, and whether they are
// parallel within a relative 1e-12 of their lengths.
struct Meet {
    bool parallel = true;
    double t = 0, u = 0, lr = 0, ls = 0;
};

// |den| is lr * ls times the sine of the angle between the lines, so dividing out the lengths
// makes the test independent of scale. A zero-length segment gives 0 <= 0 and counts as parallel,
// which also keeps the divisions below away from zero.
Meet line_meet(Point a, Point b, Point c, Point d) {
    Meet m;
    const double rx = b.x - a.x, ry = b.y - a.y, sx = d.x - c.x, sy = d.y - c.y;
    m.lr = std::hypot(rx, ry);
    m.ls = std::hypot(sx, sy);
    const double den = rx * sy - ry * sx;
    if (std::abs(den) <= 1e-12 * m.lr * m.ls) return m;
    m.parallel = false;
    m.t = ((c.x - a.x) * sy - (c.y - a.y) * sx) / den;
    m.u = ((c.x - a.x) * ry - (c.y - a.y) * rx) / den;
    return m;
}

bool beyond(const Meet& h, double eps) {
    return !h.parallel && h.t * h.lr > eps && (1 - h.t) * h.lr > eps && h.u * h.ls > eps && (1 - h.u) * h.ls > eps;
}

double dot(Point a, Point b) { return a.x * b.x + a.y * b.y; }

}  // namespace

// Reads the vertical's x from v0 and the horizontal's y from h0 alone, so the caller must have
// checked both directions. The comparisons are strict: with reach 0 an end that just touches the
// other segment is no crossing, while a positive reach lengthens both segments at each end.
bool axis_crossing(Point h0, Point h1, Point v0, Point v1, double reach) noexcept {
    const double vx = v0.x, hy = h0.y;
    return std::min(h0.x, h1.x) - reach < vx && vx < std::max(h0.x, h1.x) + reach &&
           std::min(v0.y, v1.y) - reach < hy && hy < std::max(v0.y, v1.y) + reach;
}

// Sorts the pair into horizontal and vertical before calling axis_crossing. Two parallel segments,
// or one that is oblique beyond axis_tol, give false.
bool axis_pair_crossing(Point a1, Point a2, Point b1, Point b2, double axis_tol) noexcept {
    if (is_horizontal(a1, a2, axis_tol) && is_vertical(b1, b2, axis_tol)) return axis_crossing(a1, a2, b1, b2, 0.0);
    if (is_vertical(a1, a2, axis_tol) && is_horizontal(b1, b2, axis_tol)) return axis_crossing(b1, b2, a1, a2, 0.0);
    return false;
}

// A segment that is not horizontal is taken as vertical, so the input must already run along the
// axes. Passing tol as reach makes touching ends count: a horizontal from x 0 to 10 meets a
// vertical at x = 10, because 10 < 10 + tol.
bool lattice_segments_meet(Point a1, Point a2, Point b1, Point b2, double tol) noexcept {
    const bool ah = std::abs(a1.y - a2.y) < tol;
    const bool bh = std::abs(b1.y - b2.y) < tol;
    if (ah == bh) return false;
    return ah ? axis_crossing(a1, a2, b1, b2, tol) : axis_crossing(b1, b2, a1, a2, tol);
}

// Here eps is a fraction of each segment, not a length: 0.01 on a segment 200 long leaves out 2
// units at either end. `at` may be null and is written only when the result is true.
bool proper_crossing(Point a1, Point a2, Point b1, Point b2, double eps, Point* at) noexcept {
    const double rx = a2.x - a1.x, ry = a2.y - a1.y;
    const double sx = b2.x - b1.x, sy = b2.y - b1.y;
    const double denom = rx * sy - ry * sx;
    // The negated comparison also rejects NaN, which would slip through a plain `<` test. The same
    // holds for the range test on t and u.
    if (!(std::abs(denom) >= kParallelCross)) return false;
    const double t = ((b1.x - a1.x) * sy - (b1.y - a1.y) * sx) / denom;
    const double u = ((b1.x - a1.x) * ry - (b1.y - a1.y) * rx) / denom;
    if (!(eps < t && t < 1.0 - eps && eps < u && u < 1.0 - eps)) return false;
    if (at) *at = {a1.x + t * rx, a1.y + t * ry};
    return true;
}

bool crossing_beyond(Point a1, Point a2, Point b1, Point b2, double eps) noexcept {
    return beyond(line_meet(a1, a2, b1, b2), eps);
}

// Handles lines parallel to an axis; oblique collinear segments give false. The shared stretch
// must be longer than tol, so ranges 0 to 10 and 6 to 15 overlap by 10 - 6 = 4, while 0 to 10 and
// 10 to 15 share 0 and do not count.
bool collinear_overlap(Point a1, Point a2, Point b1, Point b2, double tol) noexcept {
    const double a[2][2] = {{a1.x, a1.y}, {a2.x, a2.y}};
    const double b[2][2] = {{b1.x, b1.y}, {b2.x, b2.y}};
    // Horizontal lines first (shared y), then vertical (shared x).
    for (int ax : {1, 0}) {
        const int other = 1 - ax;
        if (!(std::abs(a[0][ax] - a[1][ax]) < tol && std::abs(b[0][ax] - b[1][ax]) < tol &&
              std::abs(a[0][ax] - b[0][ax]) < tol)) {
            continue;
        }
        const double lo = std::max(std::min(a[0][other], a[1][other]), std::min(b[0][other], b[1][other]));
        const double hi = std::min(std::max(a[0][other], a[1][other]), std::max(b[0][other], b[1][other]));
        if (hi - lo > tol) return true;
    }
    return false;
}

// Near-parallel pairs can touch only by lying on one line, so they go to the overlap test, where
// kContactTol is a length. The others go to proper_crossing, where it is a fraction. An end that
// merely rests on the other segment is not a contact here; touch_points counts those.
bool segments_contact(Point a1, Point a2, Point b1, Point b2) noexcept {
    const double cross = (a2.x - a1.x) * (b2.y - b1.y) - (a2.y - a1.y) * (b2.x - b1.x);
    if (std::abs(cross) < kParallelCross) return collinear_overlap(a1, a2, b1, b2, kContactTol);
    return proper_crossing(a1, a2, b1, b2, kContactTol);
}

double point_segment_distance(Point p, Point a, Point b) noexcept {
    const double dx = b.x - a.x, dy = b.y - a.y;
    const double len2 = dx * dx + dy * dy;
    // t is the foot of the perpendicular along a-b, and clamping moves it to the nearer end when
    // it falls outside. A zero-length segment takes t = 0, which gives the distance to a and
    // avoids dividing by zero.
    double t = len2 > 0 ? ((p.x - a.x) * dx + (p.y - a.y) * dy) / len2 : 0.0;
    t = std::clamp(t, 0.0, 1.0);
    return std::hypot(a.x + t * dx - p.x, a.y + t * dy - p.y);
}

bool point_on_segment(Point p, Point a, Point b, double tol) noexcept {
    return point_segment_distance(p, a, b) <= tol;
}

double segment_distance(Point a1, Point a2, Point b1, Point b2) noexcept {
    auto side = [](Point o, Point p, Point q) { return (p.x - o.x) * (q.y - o.y) - (p.y - o.y) * (q.x - o.x); };
    const double d1 = side(a1, a2, b1), d2 = side(a1, a2, b2), d3 = side(b1, b2, a1), d4 = side(b1, b2, a2);
    // The distance is zero when each segment has its ends strictly on opposite sides of the
    // other's line. If a side value is 0 the test fails, and the end distances below deal with
    // that case. Without a crossing, the shortest distance always involves an end of one segment,
    // so four point distances are enough.
    if (((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) && ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0))) return 0.0;
    return std::min({point_segment_distance(a1, b1, b2), point_segment_distance(a2, b1, b2),
                     point_segment_distance(b1, a1, a2), point_segment_distance(b2, a1, a2)});
}

// Takes a horizontal or vertical run and keeps each extension with its own end, even when the run
// points backwards. From a = (10, 0) to b = (0, 0) with half 1, ext_a 2 and ext_b 0, the box is x
// 0 to 12, y -1 to 1. A zero-length run is treated as horizontal.
Box run_box(Point a, Point b, double half, double ext_a, double ext_b) noexcept {
    if (std::abs(a.y - b.y) < kLevelTol) {
        const bool fwd = a.x <= b.x;
        const double lo = fwd ? a.x : b.x, hi = fwd ? b.x : a.x;
        const double le = fwd ? ext_a : ext_b, he = fwd ? ext_b : ext_a;
        return {lo - le, a.y - half, hi + he, a.y + half};
    }
    const bool fwd = a.y <= b.y;
    const double lo = fwd ? a.y : b.y, hi = fwd ? b.y : a.y;
    const double le = fwd ? ext_a : ext_b, he = fwd ? ext_b : ext_a;
    return {a.x - half, lo - le, a.x + half, hi + he};
}

// Results come in order of the segment in a, then the segment in b. A crossing within eps of a
// vertex is left out, because proper_crossing wants the point inside both segments.
std::vector<Crossing> crossing_points(std::span<const Point> a, std::span<const Point> b, double eps) {
    std::vector<Crossing> out;
    for (std::size_t i = 0; i + 1 < a.size(); ++i) {
        for (std::size_t j = 0; j + 1 < b.size(); ++j) {
            Point at;
            if (proper_crossing(a[i], a[i + 1], b[j], b[j + 1], eps, &at)) {
                out.push_back({at, static_cast<std::int32_t>(i), static_cast<std::int32_t>(j)});
            }
        }
    }
    return out;
}

// Straight length left on the tighter side of a crossing once bends have taken their share. Route
// ends lose nothing, as is_corner is false there. With 4 before and 6 after, corners at both ends
// and a consumption of 3, the result is min(1, 3) = 1. It can be negative.
double crossing_clearance(std::span<const Point> poly, std::size_t seg, Point at, double bend_consumption) {
    double before = std::hypot(at.x - poly[seg].x, at.y - poly[seg].y);
    double after = std::hypot(at.x - poly[seg + 1].x, at.y - poly[seg + 1].y);
    if (is_corner(poly, seg)) before -= bend_consumption;
    if (is_corner(poly, seg + 1)) after -= bend_consumption;
    return after < before ? after : before;
}

// Counts segment pairs, not stretches: one common stretch that a vertex splits in either route
// adds one for each piece longer than tol.
std::int64_t count_overlaps(std::span<const Point> a, std::span<const Point> b, double tol) {
    std::int64_t n = 0;
    for (std::size_t i = 0; i + 1 < a.size(); ++i) {
        for (std::size_t j = 0; j + 1 < b.size(); ++j) {
            if (collinear_overlap(a[i], a[i + 1], b[j], b[j + 1], tol)) ++n;
        }
    }
    return n;
}

// Tests the vertices of each route against the segments of the other, because a touch needs a
// vertex of at least one of them. Both scans share `found`, so two routes whose ends meet at one
// point count it once, although each scan finds it.
std::int64_t touch_points(std::span<const Point> a, std::span<const Point> b, double tol) {
    std::vector<Point> found;
    auto scan = [&](std::span<const Point> from, std::span<const Point> on) {
        for (std::size_t m = 0; m < from.size(); ++m) {
            const Point p = from[m];
            bool hit = false;
            for (std::size_t k = 0; k + 1 < on.size() && !hit; ++k) {
                if (!point_on_segment(p, on[k], on[k + 1], tol)) continue;
                // The end of a stretch that runs along the other route is part of an overlap.
                const bool along = (m > 0 && collinear_overlap(from[m - 1], p, on[k], on[k + 1], tol)) ||
                                   (m + 1 < from.size() && collinear_overlap(p, from[m + 1], on[k], on[k + 1], tol));
                // Running along one segment excuses the vertex from that segment only. The loop
                // goes on, and another segment through the same point can still make it a touch.
                hit = !along;
            }
            if (!hit) continue;
            const bool seen = std::any_of(found.begin(), found.end(), [&](const Point& q) {
                return std::abs(q.x - p.x) <= tol && std::abs(q.y - p.y) <= tol;
            });
            if (!seen) found.push_back(p);
        }
    };
    scan(a, b);
    scan(b, a);
    return static_cast<std::int64_t>(found.size());
}

// Returns the first pair in index order, lower index first, or {-1, -1} when no pair is in
// contact. Routes with fewer than two points have no segment and are skipped.
std::pair<std::int32_t, std::int32_t> first_route_contact(std::span<const std::vector<Point>> routes) {
    std::vector<Bounds> bb;
    bb.reserve(routes.size());
    for (const auto& r : routes) bb.push_back(bounds_of(r));
    for (std::size_t i = 0; i < routes.size(); ++i) {
        const auto& si = routes[i];
        for (std::size_t j = i + 1; j < routes.size(); ++j) {
            const auto& sj = routes[j];
            if (si.size() < 2 || sj.size() < 2 || apart(bb[i], bb[j], 2 * kContactTol)) continue;
            for (std::size_t a = 0; a + 1 < si.size(); ++a) {
                for (std::size_t b = 0; b + 1 < sj.size(); ++b) {
                    if (segments_contact(si[a], si[a + 1], sj[b], sj[b + 1])) {
                        return {static_cast<std::int32_t>(i), static_cast<std::int32_t>(j)};
                    }
                }
            }
        }
    }
    return {-1, -1};
}

std::vector<std::pair<std::int32_t, std::int32_t>> self_overlap_pairs(std::span<const Point> pts, double eps) {
    std::vector<std::pair<std::int32_t, std::int32_t>> out;
    // The signed type matters: no points give -1 and one point gives 0, so the loop does not run.
    // An unsigned subtraction would wrap around.
    const auto nseg = static_cast<std::int32_t>(pts.size()) - 1;
    for (std::int32_t i = 0; i < nseg; ++i) {
        const Point a = pts[i], b = pts[i + 1];
        const double lr = std::hypot(b.x - a.x, b.y - a.y);
        if (lr <= eps) continue;
        const double ux = (b.x - a.x) / lr, uy = (b.y - a.y) / lr;
        bool next = true;  // j is the first segment of length after i: they share a corner
        for (std::int32_t j = i + 1; j < nseg; ++j) {
            const Point c = pts[j], d = pts[j + 1];
            const double ls = std::hypot(d.x - c.x, d.y - c.y);
            if (ls <= eps) continue;
            // `next` is cleared only after a segment with length has been found, so repeated
            // points between two segments do not stop them from counting as neighbours.
            const bool adjacent = next;
            next = false;
            const Meet h = line_meet(a, b, c, d);
            if (h.parallel) {
                // Collinear when both ends of the other lie on this segment's line.
                const double dc = std::abs((c.x - a.x) * uy - (c.y - a.y) * ux);
                const double dd = std::abs((d.x - a.x) * uy - (d.y - a.y) * ux);
                if (dc > eps || dd > eps) continue;
                const double pc = (c.x - a.x) * ux + (c.y - a.y) * uy, pd = (d.x - a.x) * ux + (d.y - a.y) * uy;
                // Length that c-d shares with a-b, measured along a-b. If a-b runs from 0 to 10
                // and the next segment turns back from 10 to 4, this is 10 - 4 = 6 and the pair is
                // reported. If it goes on from 10 to 15, it is 0, which for neighbours is just
                // their shared corner.
                const double common = std::min(lr, std::max(pc, pd)) - std::max(0.0, std::min(pc, pd));
                if (common > eps) out.emplace_back(i, j);
                else if (!adjacent && common > -eps) out.emplace_back(i, j);  // end to end, not at their corner
                continue;
            }
            // Here eps widens the segments, so a near miss at an end still counts as meeting. Of
            // those, only meetings within eps of an end are reported; a crossing well inside both
            // segments is left to self_crossings.
            const bool meet = h.t * lr >= -eps && (1 - h.t) * lr >= -eps && h.u * ls >= -eps && (1 - h.u) * ls >= -eps;
            if (!meet || adjacent) continue;  // apart, or the corner they share
            const bool t_end = h.t * lr <= eps || (1 - h.t) * lr <= eps;
            const bool u_end = h.u * ls <= eps || (1 - h.u) * ls <= eps;
            if (t_end || u_end) out.emplace_back(i, j);  // touching, not crossing
        }
    }
    return out;
}

std::int32_t self_crossings(std::span<const Point> pts, double eps) {
    std::int32_t n = 0;
    for (std::size_t i = 0; i + 1 < pts.size(); ++i) {
        // Starts at i + 2 because neighbouring segments share a vertex and so meet there by
        // construction.
        for (std::size_t j = i + 2; j + 1 < pts.size(); ++j) {
            n += beyond(line_meet(pts[i], pts[i + 1], pts[j], pts[j + 1]), eps);
        }
    }
    return n;
}

// Checks the first and last segments that have length, skipping repeated points at the ports. When
// the route has just one such segment it serves both ports, so a length of 3 against a runway of 5
// gives 2 faults. A route without length gives 0.
std::int32_t port_runway_faults(std::span<const Point> pts, double runway, double eps) noexcept {
    double first = -1, last = -1;
    for (std::size_t k = 0; k + 1 < pts.size(); ++k) {
        const double len = std::abs(pts[k + 1].x - pts[k].x) + std::abs(pts[k + 1].y - pts[k].y);
        if (!(len > eps)) continue;
        if (first < 0) first = len;
        last = len;
    }
    if (first < 0) return 0;
    return (first < runway - eps) + (last < runway - eps);
}

// End segments need one runway and inner ones two. For lengths 4, 7 and 5 with a runway of 4, the
// ends pass and 7 falls short of 8, so the result is 1. A route with a single segment gives 0
// here; port_runway_faults covers it.
std::int32_t short_segments(std::span<const Point> pts, double runway, double tol) noexcept {
    std::vector<double> len;
    for (std::size_t k = 0; k + 1 < pts.size(); ++k) {
        const double l = std::abs(pts[k + 1].x - pts[k].x) + std::abs(pts[k + 1].y - pts[k].y);
        if (l > kContactTol) len.push_back(l);
    }
    if (len.size() < 2) return 0;
    std::int32_t n = (len.front() < runway - tol) + (len.back() < runway - tol);
    for (std::size_t k = 1; k + 1 < len.size(); ++k) n += len[k] < 2 * runway - tol;
    return n;
}

// ---------------------------------------------------------------------------
// Verdict

namespace {

// Largest coordinate magnitude over the routes, from which judge() derives the rounding tolerance.
double scale_of(const VerdictInput& in) {
    double s = 0;
    for (const auto& r : in.routes)
        for (const Point& p : r) s = std::max({s, std::abs(p.x), std::abs(p.y)});
    return s;
}

// A route with fewer than two points or a non-finite coordinate is marked missing and nothing else
// about it is measured. judge() then leaves it out of the pair checks as well.
RouteVerdict judge_route(const VerdictInput& in, std::int32_t r, const BoxIndex& index, double tol) {
    RouteVerdict v;
    v.route = r;
    const auto& p = in.routes[r];
    bool finite = true;
    for (const Point& q : p) finite = finite && std::isfinite(q.x) && std::isfinite(q.y);
    if (p.size() < 2 || !finite) {
        v.missing = true;
        return v;
    }
    const std::span<const Point> pts(p);
    const bool have_ports = static_cast<std::size_t>(r) < in.ports.size();
    if (have_ports) {
        const auto [s, e] = in.ports[r];
        // Written as a negated match so that a port with a NaN coordinate counts as off.
        auto off = [tol](Point a, Point b) { return !(std::abs(a.x - b.x) <= tol && std::abs(a.y - b.y) <= tol); };
        v.off_ports = off(pts.front(), s) || off(pts.back(), e);
    }
    std::vector<Point> legs;  // segments with length, as vectors
    for (std::size_t k = 0; k + 1 < pts.size(); ++k) {
        const double dx = pts[k + 1].x - pts[k].x, dy = pts[k + 1].y - pts[k].y;
        v.oblique += std::abs(dx) > in.axis_tol && std::abs(dy) > in.axis_tol;
        v.length += std::abs(dx) + std::abs(dy);
        // Leaving out segments without length gives the first and last leg a real direction for
        // the tangent check below.
        if (std::abs(dx) + std::abs(dy) > in.axis_tol) legs.push_back({dx, dy});
        if (k > 0) {
            const double l0 = std::hypot(pts[k].x - pts[k - 1].x, pts[k].y - pts[k - 1].y);
            v.turns += l0 > kCornerLen && std::hypot(dx, dy) > kCornerLen;
        }
        for (std::int32_t b : index.hits(pts[k], pts[k + 1], in.box_tol)) v.boxes.push_back(b);
    }
    // A route can hit one box with several segments, so sorting and removing repeats leaves each
    // box listed once.
    std::sort(v.boxes.begin(), v.boxes.end());
    v.boxes.erase(std::unique(v.boxes.begin(), v.boxes.end()), v.boxes.end());
    if (static_cast<std::size_t>(r) < in.tangents.size() && !legs.empty()) {
        const auto [ts, te] = in.tangents[r];
        auto against = [](Point leg, Point t) {
            const double norm = std::hypot(leg.x, leg.y) * std::hypot(t.x, t.y);
            return !(norm > 0) || dot(leg, t) < kAlongTangentCos * norm;
        };
        // Tangents point away from the ports, so the last leg is reversed before comparing. A leg
        // (5, 0) arriving at a port with tangent (-1, 0) becomes (-5, 0), whose dot product is 5,
        // and counts as going the right way. A zero tangent counts as against.
        v.wrong_way = against(legs.front(), ts) + against({-legs.back().x, -legs.back().y}, te);
    }
    if (in.runway > 0) {
        v.runway = port_runway_faults(pts, in.runway, in.axis_tol);
        v.short_segments = short_segments(pts, in.runway, tol);
    }
    v.self_crossings = self_crossings(pts, kHalfDbuUm);
    v.self_overlaps = static_cast<std::int32_t>(self_overlap_pairs(pts, kHalfDbuUm).size());
    return v;
}

// The port a vertex or a segment of a route belongs to when it is part of that
// port's leg: its own corner at the leg's far end counts too.
struct Zone {
    bool start = false, end = false;
};
// The first two and the last two vertices or segments form the zones. In a route of 5 points,
// vertices 0 and 1 belong to the start and 3 and 4 to the end; for segments it is 0 and 1, then 2
// and 3. Short routes can be in both. Adding to k and m avoids unsigned wrap-around for small n.
Zone vertex_zone(std::size_t k, std::size_t n) { return {k <= 1, k + 2 >= n}; }
Zone segment_zone(std::size_t m, std::size_t n) { return {m <= 1, m + 3 >= n}; }

struct PairGeometry {
    const VerdictInput& in;
    double tol;

    // Distance across port tangent `t` from `p` to `q`, or the plain distance when
    // there is no tangent.
    double across(Point p, Point t, Point q) const {
        const double dx = q.x - p.x, dy = q.y - p.y, n = std::hypot(t.x, t.y);
        if (!(n > 0)) return std::hypot(dx, dy);
        // The cross product divided by the tangent's length is the distance sideways. For p = (0,
        // 0), t = (1, 0) and q = (3, 4) it is 4, so an offset along the tangent has no effect.
        return std::abs(t.x * dy - t.y * dx) / n;
    }

    // What vertex k of route v must keep from segment m of route s: the spacing, or
    // where both sit on legs of ports closer than that, as much as the ports have.
    double required(std::int32_t v, std::size_t k, std::int32_t s, std::size_t m) const {
        // Starts from the spacing and can only go down, over up to four combinations of port ends.
        // Both routes need an entry in `ports`, otherwise the full spacing applies.
        double need = in.spacing;
        if (in.ports.size() <= static_cast<std::size_t>(std::max(v, s))) return need;
        const Zone zv = vertex_zone(k, in.routes[v].size()), zs = segment_zone(m, in.routes[s].size());
        const bool tangents = in.tangents.size() > static_cast<std::size_t>(std::max(v, s));
        for (int a = 0; a < 2; ++a) {
            if (!(a == 0 ? zv.start : zv.end)) continue;
            const Point p = a == 0 ? in.ports[v].first : in.ports[v].second;
            const Point t = !tangents ? Point{} : a == 0 ? in.tangents[v].first : in.tangents[v].second;
            for (int b = 0; b < 2; ++b) {
                if (!(b == 0 ? zs.start : zs.end)) continue;
                const Point q = b == 0 ? in.ports[s].first : in.ports[s].second;
                need = std::min(need, across(p, t, q));
            }
        }
        return need;
    }
};

void judge_distance(const VerdictInput& in, const PairGeometry& g, PairVerdict& pv) {
    const auto& ri = in.routes[pv.a];
    const auto& rj = in.routes[pv.b];
    const std::size_t ni = ri.size(), nj = rj.size();
    auto note = [&](double d, double need, bool port) {
        // Distances up to kContactTol are contacts, which judge() counts separately, so they must
        // not appear as a gap too. `gap` and `required` are set together and describe the same
        // place, while port_gap keeps its own minimum.
        if (!(d > kContactTol) || !(d < need - g.tol)) return;
        if (d < pv.gap) {
            pv.gap = d;
            pv.required = need;
        }
        if (port) pv.port_gap = std::min(pv.port_gap, d);
    };
    for (std::size_t m = 0; m + 1 < ni; ++m) {
        const Point p0 = ri[m], p1 = ri[m + 1];
        for (std::size_t k = 0; k + 1 < nj; ++k) {
            const Point q0 = rj[k], q1 = rj[k + 1];
            // No requirement is ever above the spacing, so a pair of segments at least that far
            // apart cannot produce a finding.
            if (segment_distance(p0, p1, q0, q1) >= in.spacing) continue;
            if (segments_contact(p0, p1, q0, q1)) continue;
            // Side by side along one axis: the gap across; a pair of port legs may keep
            // as little as their ports have across.
            bool side_by_side = false;
            for (int ax : {0, 1}) {
                auto along = [ax](Point p) { return ax == 0 ? p.x : p.y; };
                auto cross = [ax](Point p) { return ax == 0 ? p.y : p.x; };
                if (std::abs(cross(p0) - cross(p1)) > kContactTol || std::abs(cross(q0) - cross(q1)) > kContactTol) {
                    continue;
                }
                // Length over which both segments run next to each other along this axis. Without
                // a shared stretch they are not side by side, and the end distances below apply.
                const double shared = std::min(std::max(along(p0), along(p1)), std::max(along(q0), along(q1))) -
                                      std::max(std::min(along(p0), along(p1)), std::min(along(q0), along(q1)));
                if (!(shared > kContactTol)) continue;
                side_by_side = true;
                const double gap = std::abs(cross(p0) - cross(q0));
                double need = in.spacing;
                const bool leg_a = m == 0 || m + 2 == ni, leg_b = k == 0 || k + 2 == nj;
                if (leg_a && leg_b) {
                    // Takes the port end of each leg, so the allowance is how far apart the two
                    // ports are across the legs. With ports 6 apart and a spacing of 10, parallel
                    // legs 6 apart are accepted.
                    const Point pa = m == 0 ? p0 : p1, pb = k == 0 ? q0 : q1;
                    need = std::min(need, std::abs(cross(pa) - cross(pb)));
                }
                note(gap, need, false);
            }
            if (side_by_side) continue;
            // Otherwise the nearest points include an end of one of them: a corner or a port.
            note(point_segment_distance(p0, q0, q1), g.required(pv.a, m, pv.b, k), m == 0);
            note(point_segment_distance(p1, q0, q1), g.required(pv.a, m + 1, pv.b, k), m + 2 == ni);
            note(point_segment_distance(q0, p0, p1), g.required(pv.b, k, pv.a, m), k == 0);
            note(point_segment_distance(q1, p0, p1), g.required(pv.b, k + 1, pv.a, m), k + 2 == nj);
        }
    }
}

// Every route's start and end port zone (2 r and 2 r + 1), empty without tangents or
// spacing; ports of routes that were not made still stand and cut the others' zones.
std::vector<Box> behind_zones_of(const VerdictInput& in) {
    const std::size_t n = in.routes.size();
    if (!(in.spacing > 0) || in.ports.size() < n || in.tangents.size() < n) return {};
    std::vector<keepouts::Port> ports;
    ports.reserve(2 * n);
    for (std::size_t r = 0; r < n; ++r) {
        const auto owner = static_cast<std::int32_t>(r);
        // zones_entered reads the zones at 2 * of + end, so start must precede end and no route
        // may be skipped, not even one that is missing.
        ports.push_back({in.ports[r].first, in.tangents[r].first, owner});
        ports.push_back({in.ports[r].second, in.tangents[r].second, owner});
    }
    return keepouts::behind_zones(ports, in.spacing, in.runway);
}

// Zones of route `of` that route `r` enters.
std::int64_t zones_entered(std::span<const Point> r, const std::vector<Box>& zones, std::int32_t of, double tol) {
    std::int64_t n = 0;
    for (int end = 0; end < 2; ++end) {
        const Box& z = zones[2 * static_cast<std::size_t>(of) + end];
        for (std::size_t k = 0; k + 1 < r.size(); ++k) {
            if (segment_meets_box(r[k], r[k + 1], z, tol)) {
                // A zone counts once however many segments enter it, so the result is 0, 1 or 2.
                ++n;
                break;
            }
        }
    }
    return n;
}

}  // namespace

bool Verdict::clean() const noexcept {
    return pairs.empty() && std::none_of(routes.begin(), routes.end(), [](const RouteVerdict& r) { return r.faulty(); });
}

Verdict judge(const VerdictInput& in) {
    // Input is checked before anything is computed. Route points are not checked here, because
    // judge_route turns bad ones into a missing route instead of an error.
    for (const Box& b : in.boxes) require_finite(b, "box");
    require_finite(in.spacing, "spacing");
    require_finite(in.runway, "runway");
    require_finite(in.axis_tol, "axis_tol");
    const double tol = rounding_tol(scale_of(in));
    const BoxIndex index(in.boxes);
    Verdict out;
    const auto n = static_cast<std::int32_t>(in.routes.size());
    out.routes.reserve(n);
    std::vector<Bounds> bb;
    bb.reserve(n);
    for (std::int32_t r = 0; r < n; ++r) {
        out.routes.push_back(judge_route(in, r, index, tol));
        // Bounds are stored for missing routes too, which keeps bb and out.routes indexed by route
        // number.
        bb.push_back(bounds_of(in.routes[r]));
    }
    const PairGeometry g{in, tol};
    const std::vector<Box> zones = behind_zones_of(in);
    const double reach = zones.empty() ? in.spacing : keepouts::port_depth(in.spacing, in.runway);
    // Pairs further apart than this are skipped unseen, so it has to cover the longest-reaching
    // check: port_depth when there are zones, else the spacing. The floor keeps the contact checks
    // working with a spacing of 0.
    const double margin = std::max(reach, 2 * kContactTol);
    for (std::int32_t i = 0; i < n; ++i) {
        if (out.routes[i].missing) continue;
        for (std::int32_t j = i + 1; j < n; ++j) {
            if (out.routes[j].missing || apart(bb[i], bb[j], margin)) continue;
            const auto& ri = in.routes[i];
            const auto& rj = in.routes[j];
            PairVerdict pv;
            pv.a = i;
            pv.b = j;
            for (const Crossing& c : crossing_points(ri, rj, kContactTol)) {
                ++pv.crossings;
                // The `||` makes a crossing count once as tight, even when both routes lack the
                // arm length. The runway is used as the length each bend takes up.
                pv.tight += crossing_clearance(ri, c.seg_a, c.at, in.runway) < in.crossing_arm ||
                            crossing_clearance(rj, c.seg_b, c.at, in.runway) < in.crossing_arm;
            }
            pv.overlaps = count_overlaps(ri, rj, kContactTol);
            pv.touches = touch_points(ri, rj, kContactTol);
            if (in.spacing > 0) judge_distance(in, g, pv);
            if (!zones.empty()) {
                pv.a_behind = zones_entered(ri, zones, j, tol);
                pv.b_behind = zones_entered(rj, zones, i, tol);
            }
            // Pairs without a finding are dropped, which is what lets clean() test pairs.empty().
            if (pv.crossings || pv.overlaps || pv.touches || pv.gap < kNoGap || pv.a_behind || pv.b_behind) {
                out.pairs.push_back(pv);
            }
        }
    }
    return out;
}

namespace {

bool pair_hits(Point a1, Point a2, Point b1, Point b2, double eps, double tol) noexcept {
    return proper_crossing(a1, a2, b1, b2, eps) || collinear_overlap(a1, a2, b1, b2, tol);
}

// Calls hit(i, j, n) (i <= j; i == j for a route against itself) for every pair of routes with n
// > 0 crossing or overlapping segment pairs, until it returns true; with `first_only` the count
// stops at the first such segment pair.
template <class Hit>
void visit_faults(const char* who, std::span<const Point> pts, std::span<const std::int64_t> counts, double eps,
                  double tol, bool first_only, Hit&& hit) {
    const std::vector<std::size_t> start = stacked_starts(counts, pts.size(), who);

    const std::size_t n = counts.size();
    auto pair_faulty = [&](std::span<const Point> si, std::span<const Point> sj, bool self) {
        const std::size_t segs_i = si.size() < 2 ? 0 : si.size() - 1;
        const std::size_t segs_j = sj.size() < 2 ? 0 : sj.size() - 1;
        std::int64_t n_hits = 0;
        // A route against itself starts at k + 2, since neighbouring segments share a vertex. The
        // comma expression in the condition adds the hit first and then yields first_only, so an
        // early return still reports a count of 1.
        for (std::size_t k = 0; k < segs_i; ++k)
            for (std::size_t m = self ? k + 2 : 0; m < segs_j; ++m)
                if (pair_hits(si[k], si[k + 1], sj[m], sj[m + 1], eps, tol) && (++n_hits, first_only))
                    return n_hits;
        return n_hits;
    };
    for (std::size_t i = 0; i < n; ++i) {
        // stacked_starts has checked that the slices fit the point array, so these subspans stay
        // within it.
        const std::span<const Point> si = pts.subspan(start[i], start[i + 1] - start[i]);
        for (std::size_t j = i; j < n; ++j) {
            const std::span<const Point> sj = pts.subspan(start[j], start[j + 1] - start[j]);
            const std::int64_t n_hits = pair_faulty(si, sj, i == j);
            if (n_hits > 0 && hit(i, j, n_hits)) return;
        }
    }
}

}  // namespace

// Running sum with one extra entry, so route i covers start[i] up to but not including start[i +
// 1]. Counts 3 and 2 give 0, 3, 5 and need a total of 5. With no counts the result is a single 0,
// which is valid only for zero points. `who` names the caller in the error text.
std::vector<std::size_t> stacked_starts(std::span<const std::int64_t> counts, std::size_t total, const char* who) {
    std::vector<std::size_t> start(counts.size() + 1, 0);
    for (std::size_t i = 0; i < counts.size(); ++i) {
        if (counts[i] < 0) throw std::invalid_argument(std::string(who) + ": negative point count");
        start[i + 1] = start[i] + static_cast<std::size_t>(counts[i]);
    }
    if (start.back() != total)
        throw std::invalid_argument(std::string(who) + ": point counts do not add up to the points given");
    return start;
}

bool any_route_crossing(std::span<const Point> pts, std::span<const std::int64_t> counts, double eps, double tol) {
    bool found = false;
    // The callback's assignment also returns true, which ends the walk at the first faulty pair.
    visit_faults("any_route_crossing", pts, counts, eps, tol, true,
                 [&](std::size_t, std::size_t, std::int64_t) { return found = true; });
    return found;
}

// Each row holds i, j and the number of faulty segment pairs, with i == j for a route against
// itself. Pairs without faults have no row.
std::vector<std::array<std::int64_t, 3>> faulty_route_pairs(std::span<const Point> pts,
                                                            std::span<const std::int64_t> counts, double eps,
                                                            double tol) {
    std::vector<std::array<std::int64_t, 3>> out;
    visit_faults("faulty_route_pairs", pts, counts, eps, tol, false,
                 [&](std::size_t i, std::size_t j, std::int64_t n) {
                     out.push_back({static_cast<std::int64_t>(i), static_cast<std::int64_t>(j), n});
                     // Returning false keeps the walk going, so later pairs are collected as well.
                     return false;
                 });
    return out;
}

}  // namespace qm::seg
