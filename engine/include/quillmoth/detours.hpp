// Detour geometry on Manhattan corner lists: the shapes that add bends or length
// to a route (staple, stair, two-bend hole, four-bend loop), the collapse of
// routed points into a corner list, and the clearance measures that rank detour
// candidates (ray casts and point distances against other routes' segments and
// obstacle boxes).
//
// A corner list is a polyline whose first and last points are port centres and
// whose interior points are the route's bends. Unit directions are
// (b - a) / (|b - a| + kDirEps), so a zero-length segment has the zero direction
// instead of a division by zero. The shapes draw exactly what they are told;
// sizes, sides and hosts are chosen by the caller. They throw std::out_of_range
// for a corner or segment index outside the route and never otherwise.
//
// The ray casts are linear scans: a candidate's rays meet the few boxes and the
// few dozen segments of a batch, and every scan visits all of them, so a result
// never depends on the order in which things are tested. Comparisons are plain
// IEEE ones; a NaN hit distance never wins a minimum.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quillmoth/geometry.hpp"

namespace qm {

// Added to a length before it divides a direction vector.
inline constexpr double kDirEps = 1e-9;
// Below this a ray counts as parallel to a segment or a box axis, and it guards
// the squared segment length of a point projection.
inline constexpr double kParallelEps = 1e-12;

struct Segment {
    Point a;
    Point b;
};

Point unit_direction(Point a, Point b) noexcept;

// Ray parameter t >= 0 at which o + t*d meets segment a-b, or +inf. `d` is used
// as given (not normalized). A parallel ray never meets the segment, also when it
// runs along it. The windows are widened by `tol`: a segment end met within
// `tol` of the segment parameter, or a segment up to `tol` behind the origin,
// is a hit, the latter at distance 0.
double ray_segment_t(Point o, Point d, Point a, Point b, double tol) noexcept;

// Ray parameter t >= 0 at which o + t*d enters the closed box grown by
// `clearance` on all four sides (slab test), 0 when the origin is inside or on
// the border, +inf when the ray misses. A ray that only grazes a corner hits.
double ray_box_t(Point o, Point d, const Box& box, double clearance) noexcept;

// Free distance along `dir` (normalized here) from `o` to the nearest of the
// grown boxes and the segments, >= 0, +inf when nothing is hit.
double ray_clearance(Point o, Point dir, std::span<const Segment> segs, std::span<const Box> boxes,
                     double clearance, double tol) noexcept;

// Euclidean distance from `p` to the nearest point of the segments (a
// zero-length segment counts as its start point); +inf when there are none.
double point_segments_dist(Point p, std::span<const Segment> segs) noexcept;
// Euclidean distance from `p` to the nearest box, 0 inside or on a border; +inf
// when there are none.
double point_boxes_dist(Point p, std::span<const Box> boxes) noexcept;

// Distance between segments a-b and c-d: 0 when they meet, else the smallest
// distance from an end of one to the other.
double segment_segment_dist(Point a, Point b, Point c, Point d) noexcept;

// Distance between segment a-b and a box, 0 when the segment meets the closed box.
double segment_box_dist(Point a, Point b, const Box& box) noexcept;

// How close the part a detour changed comes to each other route and each box.
// The changed part of `after` is every segment that does not lie within a single
// segment of `before` (ends within `tol` of it); `before` empty makes every
// segment of `after` changed. `others` holds the other routes' points back to
// back, `counts[i]` of them for route i. Returns one distance per other route,
// then one per box; +inf where nothing changed or a route has no segment.
std::vector<double> excursion_gaps(std::span<const Point> before, std::span<const Point> after,
                                   std::span<const Point> others, std::span<const std::int64_t> counts,
                                   std::span<const Box> boxes, double tol);

// Straight route c[0] .. c[-1] (interior points ignored) with a staple: legs at
// `off` from the start and `off_hi` from the end, bulging `depth` to `side`
// (+1 left of travel, -1 right). Six points.
std::vector<Point> straight_staple(std::span<const Point> c, double depth, double off, double off_hi,
                                   double side);
// Corner `ci` replaced by a two-step stair that leaves the incoming leg `delta`
// before the corner and joins the outgoing leg `step` after it.
std::vector<Point> corner_stair(std::span<const Point> c, std::int64_t ci, double delta, double step);
// Corner `ci` replaced by a two-bend hole: overshoot `delta` along the incoming
// direction and land `step` along the outgoing leg; mirrored, leave the incoming
// leg `step` early and back away `delta` against the outgoing direction.
std::vector<Point> corner_hole(std::span<const Point> c, std::int64_t ci, double delta, double step,
                               bool mirror);
// Four points inserted into segment `seg_idx`: a rectangular bulge `width` wide
// along the segment, centred at `center` (the segment's midpoint when absent),
// `depth` deep on `side` of travel.
std::vector<Point> segment_loop(std::span<const Point> c, std::int64_t seg_idx, double depth, double width,
                                double side, std::optional<Point> center);

// The corner list of routed points: a point close to the last kept one (in both
// coordinates |p - q| <= atol + rtol*|q|) is dropped; then an interior point is
// kept only when the step into it (from the last kept point) and the step out of
// it differ in being horizontal (|dx| > |dy|, strict). The first and the last
// point always stay, so at least two points come back (one input point twice).
// Empty in, empty out.
std::vector<Point> collapse_corners(std::span<const Point> pts, double atol, double rtol);

}  // namespace qm
