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
#include "quillmoth/segments.hpp"

namespace qm::topology {

// Any hit (seg::proper_crossing at margin `eps`, else seg::collinear_overlap at
// `tol`; the verdict takes seg::kContactTol for both) between two non-adjacent
// segments of one route, the first and the last included, or between any segment
// of one route and any of another. `pts` holds the routes one after another, `counts[i]`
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
