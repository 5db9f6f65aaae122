/*
 * Derives the route of a bundle member by shifting a shared backbone sideways, and tests finished
 * members for faults. offset_skeleton first runs collapse, whose index map carries per-segment
 * flags from the input numbering to the merged one, then shifts each corner along the snapped
 * normals of the two segments that meet there. The remaining functions compare polylines that are
 * already built: reversals against a backbone, crossings between members, short runs and contacts.
 * No state is kept between calls.
 */
#include "quillmoth/bundle.hpp"

#include "quillmoth/polyline.hpp"
#include "quillmoth/segments.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace qm::bundle {

namespace {

double dist(Point a, Point b) { return std::hypot(b.x - a.x, b.y - a.y); }

void require_finite_all(const std::vector<Point>& pts, const char* what) {
    for (const Point& p : pts) require_finite(p, what);
}

// Unit normal to the left of travel from a to b, snapped to an axis. Ties and
// zero-length segments take the vertical rule, so (0, 0) gets (1, 0).
Point left_normal(Point a, Point b) {
    const double dx = b.x - a.x, dy = b.y - a.y;
    // Travel (5, 2) counts as horizontal and gets (0, 1); (2, 2) is a tie and gets (-1, 0).
    if (std::abs(dx) > std::abs(dy)) return dx > 0 ? Point{0.0, 1.0} : Point{0.0, -1.0};
    return dy > 0 ? Point{-1.0, 0.0} : Point{1.0, 0.0};
}

// Axis (0 horizontal, 1 vertical) and direction of travel, with the same tie rule.
std::pair<int, int> axis_and_sign(Point a, Point b) {
    const double dx = b.x - a.x, dy = b.y - a.y;
    if (std::abs(dx) > std::abs(dy)) return {0, dx > 0 ? 1 : -1};
    return {1, dy > 0 ? 1 : -1};
}

}  // namespace

// `kept`, when given, receives the index in `pts` of each surviving point; offset_skeleton reads
// the range between two entries as the input segments that one merged segment absorbed. Dropping
// (5, 0) from (0, 0), (5, 0), (10, 0), (10, 5) gives 0, 2, 3.
std::vector<Point> collapse(const std::vector<Point>& pts, std::vector<std::int32_t>* kept) {
    // With no interior point there is nothing to merge, so the input comes back unchanged, even
    // two equal points, with an identity map.
    if (pts.size() < 3) {
        if (kept) {
            kept->resize(pts.size());
            for (std::size_t i = 0; i < pts.size(); ++i) (*kept)[i] = static_cast<std::int32_t>(i);
        }
        return pts;
    }
    std::vector<Point> out = drop_collinear(dedupe(pts, kCollapseEps), kCollapseEps, kCollapseEps);
    // The ends are port centres: they stay exactly, even where a near-copy was kept instead.
    if (out.size() < 2) out = {pts.front(), pts.back()};
    out.front() = pts.front();
    out.back() = pts.back();
    if (kept) {
        // Both passes keep points in order, so each survivor is found by walking the input.
        kept->assign(out.size(), 0);
        // j only moves forward and the stored index is capped, so entries never decrease.
        std::size_t j = 0;
        for (std::size_t k = 0; k < out.size(); ++k) {
            while (j < pts.size() && dist(pts[j], out[k]) > kCollapseEps) ++j;
            (*kept)[k] = static_cast<std::int32_t>(std::min(j, pts.size() - 1));
        }
        // The walk may stop at an earlier near-copy of the end; pinning the last entry lets the
        // final segment absorb everything up to the true end.
        if (!out.empty()) kept->back() = static_cast<std::int32_t>(pts.size() - 1);
    }
    return out;
}

// The first segment is shifted by start_offset, the last by end_offset and those between by
// connect_offset; positive is left of travel, and a flip reverses the side at corners. `flipped`
// is numbered by the segments of `backbone` before collapsing, and entries it lacks count as
// false.
std::vector<Point> offset_skeleton(const std::vector<Point>& backbone, double start_offset, double end_offset,
                                   double connect_offset, const std::vector<bool>& flipped) {
    require_finite_all(backbone, "backbone point");
    require_finite(start_offset, "start offset");
    require_finite(end_offset, "end offset");
    require_finite(connect_offset, "connection offset");

    std::vector<std::int32_t> kept;
    const std::vector<Point> pts = collapse(backbone, &kept);
    const std::size_t K = pts.size();
    if (K < 2) return pts;
    const std::size_t n_segs = K - 1;

    // A collapsed segment is flipped when any input segment it absorbed was.
    std::vector<bool> flip(n_segs, false);
    // With kept = 0, 2, 3, segment 0 takes the flags of input segments 0 and 1, and segment 1 that
    // of input segment 2.
    for (std::size_t c = 0; c < n_segs; ++c) {
        for (auto s = kept[c]; s < kept[c + 1]; ++s) {
            if (static_cast<std::size_t>(s) < flipped.size() && flipped[s]) flip[c] = true;
        }
    }
    auto is_primary = [&](std::size_t s) { return s == 0 || s == n_segs - 1; };

    std::vector<Point> route(K);
    {
        const Point n0 = left_normal(pts[0], pts[1]);
        route[0] = {pts[0].x + n0.x * start_offset, pts[0].y + n0.y * start_offset};
        const Point n1 = left_normal(pts[K - 2], pts[K - 1]);
        route[K - 1] = {pts[K - 1].x + n1.x * end_offset, pts[K - 1].y + n1.y * end_offset};
    }
    // Adding both shifts puts the corner on both shifted lines when the segments are
    // perpendicular. For (0, 0), (10, 0), (10, 10) with start offset 2 and end offset 3, the
    // normals are (0, 1) and (-1, 0), so the corner lands on (7, 2), between the ends (0, 2) and
    // (7, 10).
    for (std::size_t i = 1; i + 1 < K; ++i) {
        Point pa = left_normal(pts[i - 1], pts[i]);
        Point pb = left_normal(pts[i], pts[i + 1]);
        if (flip[i - 1]) pa = {-pa.x, -pa.y};
        if (flip[i]) pb = {-pb.x, -pb.y};
        // Here i is an interior point, so segment i - 1 can be primary only as the first segment,
        // and segment i only as the last.
        const double in = is_primary(i - 1) ? start_offset : connect_offset;
        const double out = is_primary(i) ? end_offset : connect_offset;
        route[i] = {pts[i].x + pa.x * in + pb.x * out, pts[i].y + pa.y * in + pb.y * out};
    }
    if (K == 2) {
        // A straight backbone whose member changes lanes: jog across at mid-length
        // instead of running diagonally from one lane to the other.
        const Point d{pts[1].x - pts[0].x, pts[1].y - pts[0].y};
        if (std::abs(end_offset - start_offset) < 1e-9 || std::hypot(d.x, d.y) < kCollapseEps) return route;
        const Point mid{pts[0].x + 0.5 * d.x, pts[0].y + 0.5 * d.y};
        const Point n = left_normal(pts[0], pts[1]);
        // From (0, 0) to (10, 0) with offsets 1 and 3 this gives (0, 1), (5, 1), (5, 3), (10, 3).
        return {route[0],
                {mid.x + n.x * start_offset, mid.y + n.y * start_offset},
                {mid.x + n.x * end_offset, mid.y + n.y * end_offset},
                route[1]};
    }

    // Each corner is judged against its neighbours as built, so two coincident
    // corners drop together and only right angles survive.
    std::vector<Point> clean{route[0]};
    for (std::size_t k = 1; k + 1 < K; ++k) {
        const double d1x = route[k].x - route[k - 1].x, d1y = route[k].y - route[k - 1].y;
        const double d2x = route[k + 1].x - route[k].x, d2y = route[k + 1].y - route[k].y;
        // A side without length would give a dot product near 0 and pass for a right angle below.
        if (std::hypot(d1x, d1y) < 1e-6 || std::hypot(d2x, d2y) < 1e-6) continue;
        // The dot product is not normalized: a straight-on or back-turning corner gives plus or
        // minus the product of both lengths and is dropped.
        if (std::abs(d1x * d2x + d1y * d2y) < 1e-6) clean.push_back(route[k]);
    }
    clean.push_back(route[K - 1]);
    return clean;
}

// Reports interior segments of `trial` that keep the axis of their backbone counterpart but run
// the other way; a changed axis is not reported. The lists are matched point by point, and an
// empty result also means that their sizes differ or are below four.
std::vector<std::int32_t> reversed_segments(const std::vector<Point>& backbone, const std::vector<Point>& trial) {
    std::vector<std::int32_t> out;
    if (backbone.size() != trial.size() || backbone.size() < 4) return out;
    for (std::size_t j = 1; j + 2 < backbone.size(); ++j) {
        const auto [bb_ax, bb_sg] = axis_and_sign(backbone[j], backbone[j + 1]);
        const auto [tr_ax, tr_sg] = axis_and_sign(trial[j], trial[j + 1]);
        if (bb_ax == tr_ax && bb_sg != tr_sg) out.push_back(static_cast<std::int32_t>(j));
    }
    return out;
}

// Counts crossing segment pairs, not distinct points; a polyline with fewer than two points gives
// 0.
std::int64_t count_crossings(const std::vector<Point>& a, const std::vector<Point>& b, double axis_tol) {
    require_finite_all(a, "polyline point");
    require_finite_all(b, "polyline point");
    require_finite(axis_tol, "tolerance");
    std::int64_t n = 0;
    for (std::size_t i = 0; i + 1 < a.size(); ++i)
        for (std::size_t j = 0; j + 1 < b.size(); ++j) n += seg::axis_pair_crossing(a[i], a[i + 1], b[j], b[j + 1], axis_tol);
    return n;
}

// Looks for two members that cross although they lie in the same order at both ends. Offsets are
// matched to members by index, and the search stops at the first hit, i ascending, then j.
MemberCrossing first_unforced_crossing(const std::vector<std::vector<Point>>& members,
                                       const std::vector<double>& start_offsets,
                                       const std::vector<double>& end_offsets, double axis_tol) {
    const std::size_t n = members.size();
    if (start_offsets.size() != n || end_offsets.size() != n) {
        throw std::invalid_argument("one start and one end offset per member");
    }
    // Bounding boxes first: most pairs of a wide bundle lie apart.
    std::vector<Box> bounds(n);
    for (std::size_t i = 0; i < n; ++i) {
        require_finite_all(members[i], "member point");
        // Starts inverted, so the first point sets all four sides.
        Box b{INFINITY, INFINITY, -INFINITY, -INFINITY};
        for (const Point& p : members[i]) {
            b.x_min = std::min(b.x_min, p.x), b.y_min = std::min(b.y_min, p.y);
            b.x_max = std::max(b.x_max, p.x), b.y_max = std::max(b.y_max, p.y);
        }
        bounds[i] = b;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (members[i].size() < 2) continue;
        for (std::size_t j = i + 1; j < n; ++j) {
            if (members[j].size() < 2) continue;
            const Box &a = bounds[i], &b = bounds[j];
            // A proper crossing lies in both boxes, so disjoint ones rule it out; boxes that
            // merely touch still get the full test.
            if (a.x_max < b.x_min || b.x_max < a.x_min || a.y_max < b.y_min || b.y_max < a.y_min) continue;
            const double ds = start_offsets[i] - start_offsets[j], de = end_offsets[i] - end_offsets[j];
            // Start offsets 1 and 3 with end offsets 2 and 5 give -2 and -3: same order, so a
            // crossing is unforced. End offsets 5 and 2 give +3: the members swap sides and must
            // cross. A tie at either end is skipped too.
            if (!((ds > 0 && de > 0) || (ds < 0 && de < 0))) continue;
            if (count_crossings(members[i], members[j], axis_tol) > 0) {
                return {static_cast<std::int32_t>(i), static_cast<std::int32_t>(j)};
            }
        }
    }
    return {};
}

MemberFaults member_faults(const std::vector<std::vector<Point>>& members, double delta) {
    MemberFaults out;
    double scale = 0.0;
    for (const auto& m : members)
        for (const Point& p : m) scale = std::max({scale, std::abs(p.x), std::abs(p.y)});
    // One tolerance from the largest coordinate serves all members: at 10000 um it is about 0.0029
    // um.
    const double tol = seg::rounding_tol(scale);
    for (const auto& m : members) out.short_runs += seg::short_segments(m, delta, tol);
    const auto contact = seg::first_route_contact(members);
    out.contact_a = contact.first;
    out.contact_b = contact.second;
    return out;
}

}  // namespace qm::bundle
