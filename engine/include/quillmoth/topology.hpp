// Crossing tests of the constrained-mode topology: whether the routes of one
// candidate layout of a length-matching group cross or run along each other.
//
// A route is a polyline of N points; segment k runs from point k to point k + 1.
// Plain double arithmetic; a NaN coordinate fails every comparison, so it
// crosses and overlaps nothing. Nothing here throws for geometric input.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>
#include <utility>

#include "quillmoth/geometry.hpp"

namespace qm::topology {

// Defaults of the route test: the end margin of a crossing as a fraction of each
// segment's parameter range, and the shortest shared stretch (um) that overlaps.
inline constexpr double kCrossEps = 1e-6;
inline constexpr double kOverlapTol = 1e-6;

// The two segments cross at a point strictly inside both, more than `eps` of
// each one's parameter range away from its ends. Touching at an end point, an L
// or a T contact is not a crossing; parallel segments never cross.
bool seg_cross(Point a1, Point a2, Point b1, Point b2, double eps) noexcept;

// The two segments lie on one horizontal (or else one vertical) line within
// `tol` and share more than `tol` of it. The horizontal line is tried first and
// decides when both segments qualify for it.
bool seg_overlap(Point a1, Point a2, Point b1, Point b2, double tol) noexcept;

// Any hit (crossing, else overlap) between two non-adjacent segments of one
// route, the first and the last included, or between any segment of one route
// and any of another. `pts` holds the routes one after another, `counts[i]`
// points for route i. Exhaustive, stops at the first hit. Throws
// std::invalid_argument when the counts are negative or do not add up to the
// number of points.
bool any_route_crossing(std::span<const Point> pts, std::span<const std::int64_t> counts, double eps, double tol);

// (i, j, n) for every pair i <= j of routes with n > 0 pairs of segments that cross or overlap
// (i == j: a route with itself, its non-adjacent segments), in order of i, then j.
std::vector<std::array<std::int64_t, 3>> faulty_route_pairs(std::span<const Point> pts,
                                                            std::span<const std::int64_t> counts, double eps,
                                                            double tol);

}  // namespace qm::topology
