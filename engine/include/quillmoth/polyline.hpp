// Measurements and clean-up of one routed polyline: the checks that judge a
// Manhattan route (crossings with itself, passing a waypoint, straight run at a
// vertex, oblique segments, length) and the two passes that turn joined
// leg skeletons into a corner list.
//
// A polyline is a sequence of N points; segment i runs from point i to point
// i + 1, so N < 2 means no segment. Every tolerance is passed in by the caller,
// which owns the one named constant it comes from; nothing here hides a second
// copy of a tolerance.
//
// Comparisons are plain IEEE ones and are written so that a NaN coordinate never
// satisfies a test: such a point passes nothing, crosses nothing, is never kept
// as distinct and never matches a hint. None of these raises an error of its
// own. The crossing search tests every pair of segments, which suits the few
// dozen segments of a route.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quillmoth/geometry.hpp"

namespace qm {

// Every pair (i, j), i < j, of segments of `pts` that are not neighbours
// (j >= i + 2) and cross properly, in ascending (i, j) order. With the axis
// tests under `axis_tol`, as seg::axis_pair_crossing judges them.
std::vector<std::pair<std::int32_t, std::int32_t>> self_crossing_pairs(std::span<const Point> pts,
                                                                      double axis_tol);
std::int64_t count_self_crossings(std::span<const Point> pts, double axis_tol);

// Index of the first segment whose nearest point lies within `tol` of `w`
// (Euclidean distance, inclusive), or -1. A segment whose squared length is
// below `degenerate_sq` is measured as its first point. A polyline of fewer
// than two points has no segment, so it passes nothing.
std::int64_t first_segment_within(std::span<const Point> pts, Point w, double tol,
                                  double degenerate_sq) noexcept;

// Index of the first segment off both axes, |dx| > eps and |dy| > eps
// (strict), or -1. Zero-length segments are not oblique.
std::int64_t first_oblique_segment(std::span<const Point> pts, double eps) noexcept;

// Sum over the segments of |dx| + |dy|, accumulated in segment order.
double manhattan_length(std::span<const Point> pts) noexcept;

// Drops every point within `tol` (Euclidean, inclusive) of the last point
// kept. The first point is always kept. Empty in, empty out.
std::vector<Point> dedupe(std::span<const Point> pts, double tol);

// Drops every interior point that lies within `tol` (inclusive) of the
// infinite line through the last point kept and the next input point, and
// every interior point whose chord (last kept to next input) is shorter than
// `chord_tol` (the tip of an out-and-back spike). The first and the last point
// are always kept; two points or fewer come back unchanged. Because the line,
// not the chord segment, is used, a point where the route reverses along one
// line is dropped as well.
std::vector<Point> drop_collinear(std::span<const Point> pts, double tol, double chord_tol);

// Straight run at each hint, one entry per hint in order. The vertex matched to
// a hint is the one nearest to it in |dx| + |dy|, the lowest index on ties. The
// entry is empty when that distance exceeds `match_tol` or the vertex is the
// first or the last point; otherwise it is the shorter of the two segments
// meeting there, each measured as |dx| + |dy|. Polylines of fewer than three
// points give only empty entries.
std::vector<std::optional<double>> join_runways(std::span<const Point> pts, std::span<const Point> hints,
                                                double match_tol);

}  // namespace qm
