// The one home of the predicates that judge route polylines: how two segments
// meet (cross, overlap, touch), how far apart they are, how a route meets itself,
// whether its runs leave room for their bends; and the verdict that applies them
// all to a set of routes. Every router, score and warning asks these, so a route
// judged clean by one is clean for all.
//
// A polyline is a sequence of points; segment k runs from point k to point k + 1.
// Comparisons are written so that a NaN never passes a test.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quillmoth/geometry.hpp"

namespace qm::seg {

// ---------------------------------------------------------------------------
// Tolerances, all of them, in micrometres unless said otherwise.

// One layout database unit; coordinates finer than this are rounding.
inline constexpr double kDbuUm = 1e-3;
// Half a database unit: how far a routed coordinate may sit from where it was meant
// to be once written to the database grid or to float32 near the origin.
inline constexpr double kHalfDbuUm = 0.5 * kDbuUm;
// A segment off both axes by more than this is oblique (not Manhattan).
inline constexpr double kAxisTolUm = kDbuUm;
// Contacts between routes: the parametric margin of a proper crossing, and the line
// and stretch tolerance of a collinear overlap or a touch.
inline constexpr double kContactTol = 1e-6;
// A route's end leg lands on its port when the port sits this close to the leg's
// line; the end then slides along the leg onto the port.
inline constexpr double kPortLandingTol = 1e-6;
// Direction vectors whose cross product is below this are parallel.
inline constexpr double kParallelCross = 1e-10;
// A vertex next to a segment shorter than this is no corner; a unit-direction cross
// product above kCornerTurn is a turn.
inline constexpr double kCornerLen = 1e-9;
inline constexpr double kCornerTurn = 1e-6;
// A port leg runs along its tangent when the cosine between them is at least this.
inline constexpr double kAlongTangentCos = 0.7071;

// Ends whose heights differ by less than this make a horizontal run of a keep-out box.
inline constexpr double kLevelTol = 1e-9;

// Slack of a distance test at coordinates of magnitude `scale`: half a database unit
// plus two float32 steps there, so routes that went through float32 far from the
// origin are not called closer than the spacing they were built at.
inline double rounding_tol(double scale) noexcept {
    return kHalfDbuUm + 2.0 * std::abs(scale) * std::numeric_limits<float>::epsilon();
}

// ---------------------------------------------------------------------------
// Two segments.

// A segment is horizontal when its end heights differ by less than `axis_tol`,
// vertical when its end abscissae do (both strict). A segment shorter than
// `axis_tol` on both axes is both.
inline bool is_horizontal(Point a, Point b, double axis_tol) noexcept {
    return (a.y > b.y ? a.y - b.y : b.y - a.y) < axis_tol;
}
inline bool is_vertical(Point a, Point b, double axis_tol) noexcept {
    return (a.x > b.x ? a.x - b.x : b.x - a.x) < axis_tol;
}

// A horizontal segment h0-h1 and a vertical one v0-v1 meet: the vertical's abscissa
// (read at v0) lies strictly inside the horizontal's x-span widened by `reach` at
// both ends, and the horizontal's height (read at h0) strictly inside the vertical's
// y-span widened likewise. Reach 0 is a proper crossing, where a touching end is
// none; a positive reach also counts ends that touch, T-junctions, shared corners
// and near misses within it. Segments axis-parallel only within a tolerance are
// judged at their first point.
bool axis_crossing(Point h0, Point h1, Point v0, Point v1, double reach) noexcept;

// Proper crossing of two route segments tested under `axis_tol`: a horizontal one
// with a vertical one (the first segment's horizontal test decides when it is
// both); parallel, collinear and oblique pairs never cross.
bool axis_pair_crossing(Point a1, Point a2, Point b1, Point b2, double axis_tol) noexcept;

// Segments of lattice routes meet, ends included: one is horizontal within `tol`,
// the other is not (and is read as vertical), and they meet within reach `tol`, so
// shared corners and T-junctions count. Two horizontal or two non-horizontal
// segments never meet here, however they overlap.
bool lattice_segments_meet(Point a1, Point a2, Point b1, Point b2, double tol) noexcept;

// Proper crossing: the segments are not parallel and meet at parameters strictly
// inside (eps, 1 - eps) on both. `at`, when given, receives the crossing point.
bool proper_crossing(Point a1, Point a2, Point b1, Point b2, double eps, Point* at = nullptr) noexcept;

// Proper crossing farther than `eps`, a length, from every end of both segments;
// parallel within a relative 1e-12 of their lengths never crosses.
bool crossing_beyond(Point a1, Point a2, Point b1, Point b2, double eps) noexcept;

// The segments lie on one horizontal or one vertical line (each end within `tol`)
// and share a stretch longer than `tol`. Segments that only meet end to end do not.
bool collinear_overlap(Point a1, Point a2, Point b1, Point b2, double tol) noexcept;

// Contact of two route segments: a proper crossing (kContactTol margin) or a
// collinear overlap (kContactTol). Touching ends and T-junctions are no contact.
bool segments_contact(Point a1, Point a2, Point b1, Point b2) noexcept;

// Euclidean distance from `p` to the closed segment a-b (to `a` when it has no length).
double point_segment_distance(Point p, Point a, Point b) noexcept;
bool point_on_segment(Point p, Point a, Point b, double tol) noexcept;

// Smallest distance between two closed segments; 0 when they meet.
double segment_distance(Point a1, Point a2, Point b1, Point b2) noexcept;

// The keep-out box of the run a-b: `half` to either side of it, lengthened by
// `ext_a` beyond a and `ext_b` beyond b. A run level within kLevelTol is
// horizontal at a's height; any other is taken as vertical at a's abscissa.
Box run_box(Point a, Point b, double half, double ext_a, double ext_b) noexcept;

// ---------------------------------------------------------------------------
// Two routes.

struct Crossing {
    Point at;
    std::int32_t seg_a = 0;
    std::int32_t seg_b = 0;
};
// Every proper crossing of a segment of `a` with one of `b`, i ascending, then j.
std::vector<Crossing> crossing_points(std::span<const Point> a, std::span<const Point> b, double eps);

// Straight run of `poly` on either side of `at` (a point on segment `seg`) before the
// segment ends, less `bend_consumption` at an end that is a real corner; the smaller
// of the two (may be negative).
double crossing_clearance(std::span<const Point> poly, std::size_t seg, Point at, double bend_consumption);

// Number of segment pairs of `a` and `b` in collinear overlap.
std::int64_t count_overlaps(std::span<const Point> a, std::span<const Point> b, double tol);

// Distinct points where a port or corner of one route lies on the other (within
// `tol`) without running along it there.
std::int64_t touch_points(std::span<const Point> a, std::span<const Point> b, double tol);

// First pair (i < j) of routes with a contact between them; {-1, -1} when none.
std::pair<std::int32_t, std::int32_t> first_route_contact(std::span<const std::vector<Point>> routes);

// ---------------------------------------------------------------------------
// One route against itself.

// Segment pairs (i < j) that run along each other, touch end to end away from their
// shared corner, or where one's end lies on the other: the route runs back over
// itself. Segments of length `eps` or less are skipped.
std::vector<std::pair<std::int32_t, std::int32_t>> self_overlap_pairs(std::span<const Point> pts, double eps);
// Proper crossings of non-neighbouring segments, each farther than `eps` from the ends.
std::int32_t self_crossings(std::span<const Point> pts, double eps);

// Straight-run faults: the first and the last segment longer than `eps` shorter than
// `runway` (0 to 2; a single segment is measured at both ends).
std::int32_t port_runway_faults(std::span<const Point> pts, double runway, double eps) noexcept;
// Segments too short for the bends at their ends: a port leg under one `runway`, an
// interior run under two, less `tol`. A straight route has no bend.
std::int32_t short_segments(std::span<const Point> pts, double runway, double tol) noexcept;

// ---------------------------------------------------------------------------
// Routes stacked back to back: `pts` holds them one after another, `counts[i]`
// points for route i. These are the crossing tests of the constrained-mode
// topology, run on each candidate layout of a length-matching group; a NaN
// coordinate crosses and overlaps nothing, and nothing here throws for geometric
// input.

// Offset of each stacked route's first point, then `total`: counts.size() + 1 of
// them. Throws std::invalid_argument, naming `who`, when a count is negative or the
// counts do not add up to `total`.
std::vector<std::size_t> stacked_starts(std::span<const std::int64_t> counts, std::size_t total, const char* who);

// Any hit (proper_crossing at margin `eps`, else collinear_overlap at `tol`; the
// verdict takes kContactTol for both) between two non-adjacent segments of one
// route, the first and the last included, or between any segment of one route and
// any of another. Exhaustive, stops at the first hit. Throws
// std::invalid_argument when the counts are negative or do not add up to the
// number of points.
bool any_route_crossing(std::span<const Point> pts, std::span<const std::int64_t> counts, double eps, double tol);

// (i, j, n) for every pair i <= j of routes with n > 0 pairs of segments that cross or overlap
// (i == j: a route with itself, its non-adjacent segments), in order of i, then j.
std::vector<std::array<std::int64_t, 3>> faulty_route_pairs(std::span<const Point> pts,
                                                            std::span<const std::int64_t> counts, double eps,
                                                            double tol);

// ---------------------------------------------------------------------------
// The verdict over a set of routes.

struct VerdictInput {
    // One polyline per route; an empty one is a route that was not made.
    std::vector<std::vector<Point>> routes;
    // Per route: start and end port centre, and tangents (pointing into the route).
    // Empty when the caller has none; then no port tests run.
    std::vector<std::pair<Point, Point>> ports;
    std::vector<std::pair<Point, Point>> tangents;
    std::vector<Box> boxes;
    double box_tol = kHalfDbuUm;
    // A segment off both axes by more than this is oblique; one no longer than this
    // is no leg (runway and tangent tests skip it).
    double axis_tol = kAxisTolUm;
    // Centre-to-centre distance every route keeps from every other route, its ports
    // and port legs included; also the half width of the zone behind each port, whose
    // depth is keepouts::port_depth. 0 switches the distance and zone tests off.
    double spacing = 0.0;
    // Straight run one bend consumes; 0 switches the runway and bend-fit tests off.
    double runway = 0.0;
    // A crossing is tight when the straight run left on either side, less the runway
    // at a corner, is below this.
    double crossing_arm = 0.0;
};

struct RouteVerdict {
    std::int32_t route = 0;
    bool missing = false;          // not made, fewer than 2 points, or not finite
    bool off_ports = false;        // does not start and end on its port centres
    std::int32_t oblique = 0;      // segments off both axes
    std::int32_t wrong_way = 0;    // port legs (0 to 2) not along their tangents
    std::int32_t runway = 0;       // port legs (0 to 2) shorter than one runway
    std::int32_t short_segments = 0;
    std::int32_t self_crossings = 0;
    std::int32_t self_overlaps = 0;
    std::vector<std::int32_t> boxes;  // boxes entered, ascending
    std::int32_t turns = 0;        // interior points between two segments of length
    double length = 0.0;           // L1 length
    bool faulty() const noexcept {
        return missing || off_ports || oblique || wrong_way || runway || short_segments || self_crossings ||
               self_overlaps || !boxes.empty();
    }
};

inline constexpr double kNoGap = std::numeric_limits<double>::infinity();

struct PairVerdict {
    std::int32_t a = 0;  // the earlier route
    std::int32_t b = 0;
    std::int64_t crossings = 0;
    std::int64_t tight = 0;     // crossings with too little straight run
    std::int64_t overlaps = 0;  // collinear segment pairs
    std::int64_t touches = 0;   // a port or corner of one on the other
    // Smallest distance below what the pair must keep, anywhere (runs, corners,
    // ports), away from where they cross or touch; kNoGap when they keep it.
    double gap = kNoGap;
    // The same, measured from a port of one route to the other route.
    double port_gap = kNoGap;
    // The distance that was required where `gap` was found.
    double required = 0.0;
    // Ports of b whose zone behind the port (keepouts::behind_zones, with the
    // verdict's spacing and runway) route a enters, so that it passes where the port's
    // device stands; and ports of a that b passes behind. Need ports, tangents and a
    // spacing.
    std::int64_t a_behind = 0;
    std::int64_t b_behind = 0;
};

struct Verdict {
    std::vector<RouteVerdict> routes;  // one per route, in order
    std::vector<PairVerdict> pairs;    // pairs with any fault, a ascending, then b
    bool clean() const noexcept;
};

Verdict judge(const VerdictInput& in);

}  // namespace qm::seg
