// Pairwise measures between route polylines, used to validate and score the
// candidate bundles of route initialization. All work on polylines given as
// point lists; segment k runs from point k to point k + 1.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "quillmoth/geometry.hpp"

namespace qm::scoring {

// Direction vectors whose cross product is below this are parallel. Shared by the
// crossing tests below; it does not follow any caller tolerance.
inline constexpr double kParallelCross = 1e-10;

// Validation contact between two segments: a proper crossing strictly inside both
// (parameters in (1e-6, 0.999999)), or a collinear horizontal/vertical overlap
// longer than 1e-6 (lines equal within 1e-6). Touching ends and T-junctions are no
// contact.
bool segments_touch(Point a1, Point a2, Point b1, Point b2) noexcept;

// First pair of routes (i < j, i ascending, then j) with a contact between any
// segment of route i and any segment of route j; {-1, -1} when there is none.
struct RoutePair {
    std::int32_t i = -1;
    std::int32_t j = -1;
};
RoutePair first_route_contact(std::span<const std::vector<Point>> routes);

// A proper crossing of segment i of `a` with segment j of `b` at `at`.
struct Crossing {
    Point at;
    std::int32_t seg_a = 0;
    std::int32_t seg_b = 0;
};
// Every non-parallel segment pair whose intersection parameters lie in (eps, 1 - eps)
// on both segments, i ascending, then j ascending.
std::vector<Crossing> crossing_points(std::span<const Point> a, std::span<const Point> b, double eps);

// Straight run of `poly` on either side of `at` (a point on segment `seg`) before the
// segment ends, less `bend_consumption` at an end that is a real corner; the smaller
// of the two runs (may be negative).
double crossing_clearance(std::span<const Point> poly, std::size_t seg, Point at, double bend_consumption);

// Segment pairs of `a` and `b` lying on one horizontal or vertical line (within tol)
// and sharing a stretch longer than tol.
bool segments_overlap(Point a1, Point a2, Point b1, Point b2, double tol) noexcept;
std::int64_t count_overlaps(std::span<const Point> a, std::span<const Point> b, double tol);

// Contacts between two routes of a bundle: proper crossings, how many of them are
// tight (clearance below `arm` on either route), collinear overlaps, and touches:
// distinct points where a port or corner of one route lies on the other (the
// routes collide there, and no crossing component can legalize it).
struct PairContacts {
    std::int32_t a = 0;  // position of the earlier route in the input list
    std::int32_t b = 0;  // position of the later route
    std::int64_t crossings = 0;
    std::int64_t tight = 0;
    std::int64_t overlaps = 0;
    std::int64_t touches = 0;
};
// Every pair (a < b) with at least one contact, a ascending, then b.
std::vector<PairContacts> bundle_contacts(std::span<const std::vector<Point>> routes, double cross_eps,
                                          double overlap_tol, double bend_consumption, double arm);

// Parallel segments of two routes that run side by side (sharing more than `tol` of
// their extent) closer than `spacing` but further apart than `tol`. A pair of port
// legs (first or last segments) is left out when its gap is no smaller than the
// distance across of the two ports it leaves: the ports themselves set it.
struct ClosePair {
    std::int32_t a = 0;
    std::int32_t b = 0;
    double gap = 0.0;  // the smallest gap of the pair
};
// One entry per route pair (a < b) with such segments, a ascending, then b.
std::vector<ClosePair> close_pairs(std::span<const std::vector<Point>> routes, double spacing, double tol);

}  // namespace qm::scoring
