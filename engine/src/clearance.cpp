/*
 * Measures how much free room a point, ray or segment has before it meets wires or boxes. The ray
 * functions return the travel to the first hit and the distance functions the shortest gap; in
 * both, infinity means nothing was met and 0 means contact. excursion_gaps builds on the segment
 * distances to report how near the changed parts of a route come to each neighbour.
 */
#include "quillmoth/clearance.hpp"

#include "quillmoth/detours.hpp"
#include "quillmoth/segments.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace qm {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

double cross(double px, double py, double qx, double qy) noexcept { return px * qy - py * qx; }

}  // namespace

// Solves o + t * d = a + s * (b - a) by cross products. From (0, 0) along (1, 0), the segment (5,
// -1) to (5, 1) gives den = 2, t = 5 and s = 0.5. A parallel segment counts as a miss, even on the
// ray's own line.
double ray_segment_t(Point o, Point d, Point a, Point b, double tol) noexcept {
    const double abx = b.x - a.x, aby = b.y - a.y;
    const double den = cross(d.x, d.y, abx, aby);
    if (absd(den) < kParallelEps) return kInf;
    const double aox = a.x - o.x, aoy = a.y - o.y;
    const double t = cross(aox, aoy, abx, aby) / den;
    const double s = cross(aox, aoy, d.x, d.y) / den;
    // On s the tolerance is a fraction of the segment's length, on t a multiple of d's length.
    if (t < -tol || s < -tol || s > 1.0 + tol) return kInf;
    return t < 0.0 ? 0.0 : t;
}

// Intersects the ray's t-ranges inside the grown box on each axis. From (0, 0) along (1, 0), a box
// with x 4 to 6 and y -1 to 1 at clearance 1 is entered at t = 3. An origin already inside gives
// 0.
double ray_box_t(Point o, Point d, const Box& box, double clearance) noexcept {
    const double lo[2] = {box.x_min - clearance, box.y_min - clearance};
    const double hi[2] = {box.x_max + clearance, box.y_max + clearance};
    const double p[2] = {o.x, o.y};
    const double dir[2] = {d.x, d.y};
    double t_near = -kInf, t_far = kInf;
    for (int k = 0; k < 2; ++k) {
        // With no movement on this axis the division is undefined; the origin must already lie
        // within the range, borders included.
        if (absd(dir[k]) < kParallelEps) {
            if (p[k] < lo[k] || p[k] > hi[k]) return kInf;
            continue;
        }
        double ta = (lo[k] - p[k]) / dir[k];
        double tb = (hi[k] - p[k]) / dir[k];
        if (ta > tb) std::swap(ta, tb);
        if (ta > t_near) t_near = ta;
        if (tb < t_far) t_far = tb;
    }
    if (t_near > t_far || t_far < 0.0) return kInf;
    return t_near > 0.0 ? t_near : 0.0;
}

double ray_clearance(Point o, Point dir, std::span<const Segment> segs, std::span<const Box> boxes,
                     double clearance, double tol) noexcept {
    // The added term keeps the division defined for a zero direction.
    const double n = norm2(dir.x, dir.y) + kDirEps;
    const Point d{dir.x / n, dir.y / n};
    double best = kInf;
    for (const Box& b : boxes) {
        // Clearance widens the boxes only; segments are hit at their own line.
        const double t = ray_box_t(o, d, b, clearance);
        if (t < best) best = t;
    }
    for (const Segment& s : segs) {
        const double t = ray_segment_t(o, d, s.a, s.b, tol);
        if (t < best) best = t;
    }
    return best > 0.0 ? best : 0.0;
}

double point_segments_dist(Point p, std::span<const Segment> segs) noexcept {
    double best = kInf;
    for (const Segment& s : segs) best = std::min(best, seg::point_segment_distance(p, s.a, s.b));
    return best;
}

double point_boxes_dist(Point p, std::span<const Box> boxes) noexcept {
    double best = kInf;
    for (const Box& b : boxes) {
        // At most one side is positive, and both are negative within the range, where the 0 wins.
        const double dx = std::max({b.x_min - p.x, 0.0, p.x - b.x_max});
        const double dy = std::max({b.y_min - p.y, 0.0, p.y - b.y_max});
        const double dist = std::hypot(dx, dy);
        if (dist < best) best = dist;
    }
    return best;
}

double segment_segment_dist(Point a, Point b, Point c, Point d) noexcept { return seg::segment_distance(a, b, c, d); }

double segment_box_dist(Point a, Point b, const Box& box) noexcept {
    const Point dir{b.x - a.x, b.y - a.y};
    // The direction is left unnormalized so that t = 1 is exactly b, and a hit up to there means
    // contact.
    const double t = ray_box_t(a, dir, box, 0.0);
    if (t <= 1.0) return 0.0;
    const Point corners[4] = {{box.x_min, box.y_min}, {box.x_max, box.y_min}, {box.x_max, box.y_max},
                              {box.x_min, box.y_max}};
    // For separate shapes the shortest gap always involves a segment end or a box corner, so these
    // six distances are enough.
    double best = std::min(point_boxes_dist(a, {&box, 1}), point_boxes_dist(b, {&box, 1}));
    for (const Point& q : corners) best = std::min(best, seg::point_segment_distance(q, a, b));
    return best;
}

// The result holds one gap per stacked route, then one per box; an entry stays infinite when no
// segment of `after` has moved.
std::vector<double> excursion_gaps(std::span<const Point> before, std::span<const Point> after,
                                   std::span<const Point> others, std::span<const std::int64_t> counts,
                                   std::span<const Box> boxes, double tol) {
    const std::vector<std::size_t> start = seg::stacked_starts(counts, others.size(), "excursion_gaps");
    std::vector<double> out(counts.size() + boxes.size(), kInf);
    for (std::size_t k = 0; k + 1 < after.size(); ++k) {
        const Point a = after[k], b = after[k + 1];
        bool kept = false;
        // Both ends must lie near the same old segment; the whole piece between them then does
        // too. Other segments are measured.
        for (std::size_t m = 0; !kept && m + 1 < before.size(); ++m)
            kept = seg::point_segment_distance(a, before[m], before[m + 1]) <= tol &&
                   seg::point_segment_distance(b, before[m], before[m + 1]) <= tol;
        if (kept) continue;
        // Stopping short of the next start keeps routes apart: counts 3 and 2 give segments at 0
        // and 1, then 3.
        for (std::size_t i = 0; i < counts.size(); ++i)
            for (std::size_t m = start[i]; m + 1 < start[i + 1]; ++m)
                out[i] = std::min(out[i], segment_segment_dist(a, b, others[m], others[m + 1]));
        for (std::size_t j = 0; j < boxes.size(); ++j)
            out[counts.size() + j] = std::min(out[counts.size() + j], segment_box_dist(a, b, boxes[j]));
    }
    return out;
}

}  // namespace qm
