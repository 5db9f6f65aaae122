// Detour geometry on Manhattan corner lists: the shapes that add bends or length
// to a route (staple, stair, two-bend hole, four-bend loop) and the collapse of
// routed points into a corner list. The measures that rank the candidates live in
// clearance.hpp.
//
// A corner list is a polyline whose first and last points are port centres and
// whose interior points are the route's bends. Unit directions are
// (b - a) / (|b - a| + kDirEps), so a zero-length segment has the zero direction
// instead of a division by zero. The shapes draw exactly what they are told;
// sizes, sides and hosts are chosen by the caller. They throw std::out_of_range
// for a corner or segment index outside the route and never otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quillmoth/geometry.hpp"

namespace qm {

// Added to a length before it divides a direction vector.
inline constexpr double kDirEps = 1e-9;

Point unit_direction(Point a, Point b) noexcept;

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
