// Clearance measures on routed geometry: ray casts and distances from points and
// segments to other routes' segments and to obstacle boxes, by which detour
// candidates are ranked.
//
// The ray casts are linear scans: a candidate's rays meet the few boxes and the
// few dozen segments of a batch, and every scan visits all of them, so a result
// never depends on the order in which things are tested. Comparisons are plain
// IEEE ones; a NaN hit distance never wins a minimum.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "quillmoth/geometry.hpp"

namespace qm {

// Below this a ray counts as parallel to a segment or a box axis, and it guards
// the squared segment length of a point projection.
inline constexpr double kParallelEps = 1e-12;

struct Segment {
    Point a;
    Point b;
};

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

// Free distance along `dir` (normalized here, with kDirEps as unit directions are)
// from `o` to the nearest of the grown boxes and the segments, >= 0, +inf when
// nothing is hit.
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

}  // namespace qm
