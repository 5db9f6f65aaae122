/*
 * Measures how routes, given as polylines, meet or crowd each other. The functions taking a set of
 * routes build one bounding box per route, walk the index pairs with i < j, and drop polylines of
 * fewer than two points and pairs whose boxes lie too far apart before comparing segment with
 * segment. For each remaining pair, crossings, collinear overlaps and touches are gathered into
 * one record, while close parallel runs and the quick first-contact check have their own loops.
 * Overlap and spacing tests apply only to nearly horizontal or vertical segments. Nothing is kept
 * between calls.
 */
#include "quillmoth/scoring.hpp"

#include <algorithm>
#include <cmath>

namespace qm::scoring {

namespace {

// Validation tolerances: parameter margin and line/stretch tolerance.
constexpr double kTouchParam = 1e-6;
// Used in two ways: coordinates closer than this count as one line, and a shared stretch must be
// longer than this to count.
constexpr double kTouchLine = 1e-6;
// A vertex next to a segment shorter than this is no corner.
constexpr double kCornerLen = 1e-9;
// A unit-direction cross product above this is a turn.
constexpr double kCornerTurn = 1e-6;

struct Bounds {
    double x0, y0, x1, y1;
};

// An empty span gives an inverted box with infinite sides, which apart() reports as apart from
// everything.
Bounds bounds_of(std::span<const Point> p) {
    Bounds b{INFINITY, INFINITY, -INFINITY, -INFINITY};
    for (const Point& q : p) {
        b.x0 = std::min(b.x0, q.x);
        b.y0 = std::min(b.y0, q.y);
        b.x1 = std::max(b.x1, q.x);
        b.y1 = std::max(b.y1, q.y);
    }
    return b;
}

// Bounds of two polylines further apart than `margin` cannot produce a crossing or
// an overlap longer than the tolerances used here.
bool apart(const Bounds& a, const Bounds& b, double margin) {
    // The comparisons are strict, so boxes exactly `margin` apart stay in play: with a.x1 = 3,
    // b.x0 = 5 and margin 2, 5 < 5 is false.
    return a.x1 + margin < b.x0 || b.x1 + margin < a.x0 || a.y1 + margin < b.y0 || b.y1 + margin < a.y0;
}

// True where the polyline changes direction at vertex k. The two end points are never corners,
// since they have only one neighbouring segment.
bool is_corner(std::span<const Point> p, std::size_t k) {
    if (k == 0 || k + 1 >= p.size()) return false;
    const double d0x = p[k].x - p[k - 1].x, d0y = p[k].y - p[k - 1].y;
    const double d1x = p[k + 1].x - p[k].x, d1y = p[k + 1].y - p[k].y;
    const double l0 = std::hypot(d0x, d0y), l1 = std::hypot(d1x, d1y);
    // Must come before the divisions below, which would otherwise divide by zero on repeated
    // points.
    if (l0 < kCornerLen || l1 < kCornerLen) return false;
    // This is the sine of the turn angle, independent of segment length: a right angle gives 1 or
    // -1, while going straight on or doubling straight back gives 0.
    const double cross = (d0x / l0) * (d1y / l1) - (d0y / l0) * (d1x / l1);
    return std::abs(cross) > kCornerTurn;
}

}  // namespace

// True when the segments cross strictly inside both, or share a stretch of one horizontal or
// vertical line. Meeting only at an end point does not count.
bool segments_touch(Point a1, Point a2, Point b1, Point b2) noexcept {
    const double dx = a2.x - a1.x, dy = a2.y - a1.y;
    const double ex = b2.x - b1.x, ey = b2.y - b1.y;
    const double cross = dx * ey - dy * ex;
    if (std::abs(cross) < kParallelCross) {
        if (std::abs(a1.y - a2.y) < kTouchLine && std::abs(b1.y - b2.y) < kTouchLine &&
            std::abs(a1.y - b1.y) < kTouchLine) {
            // Length of the shared x range. For 0..4 and 3..8 it is 4 - 3 = 1; segments laid end
            // to end give 0 and disjoint ones a negative value, so both fail.
            return std::min(std::max(a1.x, a2.x), std::max(b1.x, b2.x)) -
                       std::max(std::min(a1.x, a2.x), std::min(b1.x, b2.x)) >
                   kTouchLine;
        }
        if (std::abs(a1.x - a2.x) < kTouchLine && std::abs(b1.x - b2.x) < kTouchLine &&
            std::abs(a1.x - b1.x) < kTouchLine) {
            return std::min(std::max(a1.y, a2.y), std::max(b1.y, b2.y)) -
                       std::max(std::min(a1.y, a2.y), std::min(b1.y, b2.y)) >
                   kTouchLine;
        }
        return false;
    }
    // Solves a1 + t*d = b1 + u*e for the fractions along each segment. For (0,0)-(4,0) and
    // (1,-1)-(1,3), cross is 16 and both t and u are 4/16 = 0.25, which meets at (1,0).
    const double t = ((b1.x - a1.x) * ey - (b1.y - a1.y) * ex) / cross;
    const double u = ((b1.x - a1.x) * dy - (b1.y - a1.y) * dx) / cross;
    return kTouchParam < t && t < 1.0 - kTouchParam && kTouchParam < u && u < 1.0 - kTouchParam;
}

// Returns the first touching pair in index order, lowest i and then lowest j, and stops there.
// Without a contact the result is a default RoutePair.
RoutePair first_route_contact(std::span<const std::vector<Point>> routes) {
    std::vector<Bounds> bb;
    bb.reserve(routes.size());
    for (const auto& r : routes) bb.push_back(bounds_of(r));
    for (std::size_t i = 0; i < routes.size(); ++i) {
        const auto& si = routes[i];
        for (std::size_t j = i + 1; j < routes.size(); ++j) {
            const auto& sj = routes[j];
            // Segments counted as sharing a line may still be up to kTouchLine apart, so the box
            // margin has to be wider than that to keep such pairs.
            if (si.size() < 2 || sj.size() < 2 || apart(bb[i], bb[j], 2 * kTouchLine)) continue;
            for (std::size_t a = 0; a + 1 < si.size(); ++a) {
                for (std::size_t b = 0; b + 1 < sj.size(); ++b) {
                    if (segments_touch(si[a], si[a + 1], sj[b], sj[b + 1])) {
                        return {static_cast<std::int32_t>(i), static_cast<std::int32_t>(j)};
                    }
                }
            }
        }
    }
    return {};
}

// Lists crossings ordered by segment of `a`, then of `b`. `eps` is a fraction of segment length,
// not a distance: 0.1 on a segment 50 long ignores its outer 5 units at each end. Parallel
// segments are skipped, as they have no single crossing point.
std::vector<Crossing> crossing_points(std::span<const Point> a, std::span<const Point> b, double eps) {
    std::vector<Crossing> out;
    for (std::size_t i = 0; i + 1 < a.size(); ++i) {
        const Point p0 = a[i];
        const double rx = a[i + 1].x - p0.x, ry = a[i + 1].y - p0.y;
        for (std::size_t j = 0; j + 1 < b.size(); ++j) {
            const Point q0 = b[j];
            const double sx = b[j + 1].x - q0.x, sy = b[j + 1].y - q0.y;
            const double denom = rx * sy - ry * sx;
            if (std::abs(denom) < kParallelCross) continue;
            const double t = ((q0.x - p0.x) * sy - (q0.y - p0.y) * sx) / denom;
            const double u = ((q0.x - p0.x) * ry - (q0.y - p0.y) * rx) / denom;
            if (eps < t && t < 1.0 - eps && eps < u && u < 1.0 - eps) {
                out.push_back({{p0.x + t * rx, p0.y + t * ry}, static_cast<std::int32_t>(i),
                               static_cast<std::int32_t>(j)});
            }
        }
    }
    return out;
}

// Straight length left between a crossing and the nearer end of its segment, after each real
// corner has used up `bend_consumption`. With 4 units before, 6 after, a corner at the start only
// and a consumption of 3, the result is min(1, 6) = 1. It can go negative, and `seg + 1` must be a
// valid index.
double crossing_clearance(std::span<const Point> poly, std::size_t seg, Point at, double bend_consumption) {
    double before = std::hypot(at.x - poly[seg].x, at.y - poly[seg].y);
    double after = std::hypot(at.x - poly[seg + 1].x, at.y - poly[seg + 1].y);
    if (is_corner(poly, seg)) before -= bend_consumption;
    if (is_corner(poly, seg + 1)) after -= bend_consumption;
    return after < before ? after : before;
}

// Checks for a shared stretch longer than `tol` on one horizontal or vertical line. As the line
// test is strict, a `tol` of zero or less never matches.
bool segments_overlap(Point a1, Point a2, Point b1, Point b2, double tol) noexcept {
    const double a[2][2] = {{a1.x, a1.y}, {a2.x, a2.y}};
    const double b[2][2] = {{b1.x, b1.y}, {b2.x, b2.y}};
    // Horizontal lines first (shared y), then vertical (shared x).
    for (int ax : {1, 0}) {
        // `ax` is the coordinate both segments share, `other` the one they run along.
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

// Counts segment pairs, not connected stretches: one long segment lying over three consecutive
// segments of the other route adds 3.
std::int64_t count_overlaps(std::span<const Point> a, std::span<const Point> b, double tol) {
    std::int64_t n = 0;
    for (std::size_t i = 0; i + 1 < a.size(); ++i) {
        for (std::size_t j = 0; j + 1 < b.size(); ++j) {
            if (segments_overlap(a[i], a[i + 1], b[j], b[j + 1], tol)) ++n;
        }
    }
    return n;
}

namespace {

// Closed segment a1-a2 passes within `tol` of `p`.
bool point_on_segment(Point p, Point a1, Point a2, double tol) {
    const double dx = a2.x - a1.x, dy = a2.y - a1.y;
    const double len2 = dx * dx + dy * dy;
    // Projects p onto the segment as a fraction of its length. A zero-length segment uses 0, so
    // the distance is then measured to a1; the clamp below does the same for projections beyond
    // either end.
    double t = len2 > 0 ? ((p.x - a1.x) * dx + (p.y - a1.y) * dy) / len2 : 0.0;
    t = std::clamp(t, 0.0, 1.0);
    return std::hypot(a1.x + t * dx - p.x, a1.y + t * dy - p.y) <= tol;
}

// Points where one route meets the other without crossing it: a port or a corner of
// either lying on the other route, each distinct point once.
std::int64_t touch_points(std::span<const Point> a, std::span<const Point> b, double tol) {
    // Shared by both scans, so a corner where the two routes meet is counted once although each
    // scan finds it.
    std::vector<Point> found;
    auto scan = [&](std::span<const Point> from, std::span<const Point> on) {
        for (std::size_t m = 0; m < from.size(); ++m) {
            const Point p = from[m];
            bool hit = false;
            for (std::size_t k = 0; k + 1 < on.size() && !hit; ++k) {
                if (!point_on_segment(p, on[k], on[k + 1], tol)) continue;
                // The end of a stretch that runs along the other route is part of an overlap.
                const bool along = (m > 0 && segments_overlap(from[m - 1], p, on[k], on[k + 1], tol)) ||
                                   (m + 1 < from.size() && segments_overlap(p, from[m + 1], on[k], on[k + 1], tol));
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

}  // namespace

// Gives one record per pair that has at least one contact, so callers must use the stored indices,
// not the position in the result. `cross_eps` is a segment fraction; the other parameters are
// lengths.
std::vector<PairContacts> bundle_contacts(std::span<const std::vector<Point>> routes, double cross_eps,
                                          double overlap_tol, double bend_consumption, double arm) {
    std::vector<Bounds> bb;
    bb.reserve(routes.size());
    for (const auto& r : routes) bb.push_back(bounds_of(r));
    const double margin = 2 * std::max(overlap_tol, 0.0);
    std::vector<PairContacts> out;
    for (std::size_t i = 0; i < routes.size(); ++i) {
        for (std::size_t j = i + 1; j < routes.size(); ++j) {
            if (routes[i].size() < 2 || routes[j].size() < 2 || apart(bb[i], bb[j], margin)) continue;
            PairContacts pc{static_cast<std::int32_t>(i), static_cast<std::int32_t>(j), 0, 0, 0};
            for (const Crossing& c : crossing_points(routes[i], routes[j], cross_eps)) {
                ++pc.crossings;
                // A crossing is tight if either route lacks `arm` of straight length around it,
                // and it adds one even when both do.
                if (crossing_clearance(routes[i], c.seg_a, c.at, bend_consumption) < arm ||
                    crossing_clearance(routes[j], c.seg_b, c.at, bend_consumption) < arm) {
                    ++pc.tight;
                }
            }
            pc.overlaps = count_overlaps(routes[i], routes[j], overlap_tol);
            // A negative tolerance would reject even exact hits in the distance test, so touches
            // use at least zero.
            const double touch_tol = std::max(overlap_tol, 0.0);
            pc.touches = touch_points(routes[i], routes[j], touch_tol);
            if (pc.crossings > 0 || pc.overlaps > 0 || pc.touches > 0) out.push_back(pc);
        }
    }
    return out;
}

// Reports, per pair, the smallest gap between parallel stretches that run side by side. With
// spacing 10 and tol 0.5, gaps above 0.5 and below 9.5 qualify.
std::vector<ClosePair> close_pairs(std::span<const std::vector<Point>> routes, double spacing, double tol) {
    std::vector<Bounds> bb;
    bb.reserve(routes.size());
    for (const auto& r : routes) bb.push_back(bounds_of(r));
    std::vector<ClosePair> out;
    for (std::size_t i = 0; i < routes.size(); ++i) {
        const auto& ri = routes[i];
        for (std::size_t j = i + 1; j < routes.size(); ++j) {
            const auto& rj = routes[j];
            if (ri.size() < 2 || rj.size() < 2 || apart(bb[i], bb[j], spacing)) continue;
            double best = INFINITY;
            for (std::size_t a = 0; a + 1 < ri.size(); ++a) {
                for (std::size_t b = 0; b + 1 < rj.size(); ++b) {
                    const Point p0 = ri[a], p1 = ri[a + 1], q0 = rj[b], q1 = rj[b + 1];
                    // ax: the axis both segments run along; the gap is across it.
                    for (int ax : {0, 1}) {
                        auto along = [ax](Point p) { return ax == 0 ? p.x : p.y; };
                        auto across = [ax](Point p) { return ax == 0 ? p.y : p.x; };
                        if (std::abs(across(p0) - across(p1)) > tol || std::abs(across(q0) - across(q1)) > tol) continue;
                        // Length over which the two segments run side by side; zero or negative
                        // when they merely follow one another.
                        const double side = std::min(std::max(along(p0), along(p1)), std::max(along(q0), along(q1))) -
                                            std::max(std::min(along(p0), along(p1)), std::min(along(q0), along(q1)));
                        const double gap = std::abs(across(p0) - across(q0));
                        // A gap within `tol` means the same line, which is an overlap rather than
                        // a spacing matter.
                        if (side <= tol || gap <= tol || gap >= spacing - tol) continue;
                        const bool leg_a = a == 0 || a + 2 == ri.size();
                        const bool leg_b = b == 0 || b + 2 == rj.size();
                        if (leg_a && leg_b) {
                            const Point pa = a == 0 ? p0 : p1, pb = b == 0 ? q0 : q1;
                            // Two end legs are passed over when their gap is already set by the
                            // route ends: ends 4 apart with legs 4 apart satisfy 4 >= 4 - tol.
                            if (gap >= std::abs(across(pa) - across(pb)) - tol) continue;
                        }
                        best = std::min(best, gap);
                    }
                }
            }
            // `best` is still infinite when no stretch qualified, and the pair is then left out.
            if (std::isfinite(best)) out.push_back({static_cast<std::int32_t>(i), static_cast<std::int32_t>(j), best});
        }
    }
    return out;
}

}  // namespace qm::scoring
