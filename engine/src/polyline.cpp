/*
 * Stateless checks and clean-ups on an open polyline, where segment i joins points i and i + 1.
 * Searches for a single segment return its index or -1, while the clean-ups build a new vector and
 * leave the input untouched. Tolerances come from the caller, and inputs too short to hold a
 * segment yield empty, zero or unchanged results.
 */
#include "quillmoth/polyline.hpp"

#include "quillmoth/segments.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace qm {

std::vector<std::pair<std::int32_t, std::int32_t>> self_crossing_pairs(std::span<const Point> pts,
                                                                      double axis_tol) {
    std::vector<std::pair<std::int32_t, std::int32_t>> out;
    const std::size_t n = pts.size();
    if (n < 4) return out;
    const std::size_t segs = n - 1;
    // Neighbouring segments share a point, so j starts two further on. Five points give four
    // segments and the pairs (0,2), (0,3) and (1,3).
    for (std::size_t i = 0; i + 2 < segs; ++i) {
        for (std::size_t j = i + 2; j < segs; ++j) {
            const bool hit = seg::axis_pair_crossing(pts[i], pts[i + 1], pts[j], pts[j + 1], axis_tol);
            if (hit) out.emplace_back(static_cast<std::int32_t>(i), static_cast<std::int32_t>(j));
        }
    }
    return out;
}

std::int64_t count_self_crossings(std::span<const Point> pts, double axis_tol) {
    return static_cast<std::int64_t>(self_crossing_pairs(pts, axis_tol).size());
}

std::int64_t first_segment_within(std::span<const Point> pts, Point w, double tol,
                                  double degenerate_sq) noexcept {
    for (std::size_t i = 0; i + 1 < pts.size(); ++i) {
        const Point a = pts[i], b = pts[i + 1];
        const double abx = b.x - a.x, aby = b.y - a.y;
        const double l2 = abx * abx + aby * aby;
        double t = 0.0;
        // A segment this short is measured from a alone, which avoids dividing by almost zero. The
        // negated test sends a NaN length to the division, so t becomes NaN too.
        if (!(l2 < degenerate_sq)) {
            t = ((w.x - a.x) * abx + (w.y - a.y) * aby) / l2;
            // Clipping leaves NaN as NaN, so a NaN segment stays unmatched.
            if (t < 0.0) t = 0.0;
            // Clamping measures to the segment, not its infinite line: from (0,0) to (10,0), w =
            // (12,0) gives t = 1.2, cut to 1, and distance 2.
            if (t > 1.0) t = 1.0;
        }
        const double dx = (a.x + t * abx) - w.x, dy = (a.y + t * aby) - w.y;
        if (norm2(dx, dy) <= tol) return static_cast<std::int64_t>(i);
    }
    return -1;
}

std::int64_t first_oblique_segment(std::span<const Point> pts, double eps) noexcept {
    for (std::size_t i = 0; i + 1 < pts.size(); ++i) {
        if (absd(pts[i + 1].x - pts[i].x) > eps && absd(pts[i + 1].y - pts[i].y) > eps) {
            return static_cast<std::int64_t>(i);
        }
    }
    return -1;
}

double manhattan_length(std::span<const Point> pts) noexcept {
    double total = 0.0;
    for (std::size_t i = 0; i + 1 < pts.size(); ++i) {
        total += absd(pts[i + 1].x - pts[i].x) + absd(pts[i + 1].y - pts[i].y);
    }
    return total;
}

std::vector<Point> dedupe(std::span<const Point> pts, double tol) {
    std::vector<Point> out;
    if (pts.empty()) return out;
    out.reserve(pts.size());
    out.push_back(pts[0]);
    for (std::size_t i = 1; i < pts.size(); ++i) {
        // Comparing with the last kept point stops small steps from adding up unseen: x = 0, 0.6,
        // 1.2 with tol 1 keeps 0 and 1.2. The final input point can be dropped.
        const Point& last = out.back();
        if (norm2(pts[i].x - last.x, pts[i].y - last.y) > tol) out.push_back(pts[i]);
    }
    return out;
}

std::vector<Point> drop_collinear(std::span<const Point> pts, double tol, double chord_tol) {
    if (pts.size() <= 2) return {pts.begin(), pts.end()};
    std::vector<Point> out;
    out.reserve(pts.size());
    out.push_back(pts[0]);
    for (std::size_t i = 1; i + 1 < pts.size(); ++i) {
        const Point a = out.back(), b = pts[i], c = pts[i + 1];
        const double cx = c.x - a.x, cy = c.y - a.y;
        const double chord = norm2(cx, cy);
        if (chord < chord_tol) continue;  // a and c coincide: b is a spike tip
        // Cross product over chord is b's distance from the infinite line through a and c, so a b
        // lying on that line beyond c is dropped as well.
        const double dist = absd((b.x - a.x) * cy - (b.y - a.y) * cx) / chord;
        if (dist > tol) out.push_back(b);
    }
    out.push_back(pts.back());
    return out;
}

std::vector<std::optional<double>> join_runways(std::span<const Point> pts, std::span<const Point> hints,
                                                double match_tol) {
    std::vector<std::optional<double>> out(hints.size());
    const std::size_t n = pts.size();
    if (n < 3) return out;
    for (std::size_t h = 0; h < hints.size(); ++h) {
        const Point w = hints[h];
        std::size_t k = 0;
        double best = absd(pts[0].x - w.x) + absd(pts[0].y - w.y);
        for (std::size_t i = 1; i < n; ++i) {
            const double d = absd(pts[i].x - w.x) + absd(pts[i].y - w.y);
            // Ties keep the lowest index. The NaN clause lets a later real distance replace a NaN
            // one from point 0.
            if (d < best || (std::isnan(best) && !std::isnan(d))) {
                best = d;
                k = i;
            }
        }
        // End points have only one neighbouring segment, so a hint nearest to one stays empty, as
        // does a NaN distance.
        if (!(best <= match_tol) || k == 0 || k == n - 1) continue;
        const double before = absd(pts[k].x - pts[k - 1].x) + absd(pts[k].y - pts[k - 1].y);
        const double after = absd(pts[k + 1].x - pts[k].x) + absd(pts[k + 1].y - pts[k].y);
        out[h] = std::min(before, after);
    }
    return out;
}

}  // namespace qm
