// The single-route router: a lattice of candidate lines around the ports and the
// boxes, the turn-aware search of lattice.hpp on it, and the finishing of the route
// (clean-up, sliding of free segments, short-segment extension). Python chooses the
// rules of each try (the relax ladder); everything per node, edge and box runs here.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "quillmoth/geometry.hpp"
#include "quillmoth/lattice.hpp"
#include "quillmoth/segments.hpp"

namespace qm {

// Edge classes of a route lattice: which kind of box an edge runs through.
// kClassNear: closer to an obstacle than its box lines (allowed, slightly dear).
enum : std::uint8_t { kClassObstacle = 1, kClassKeepout = 2, kClassNear = 4 };

// Clearance of the box edge lines, per unit of the bend runway: a 90-degree bend
// cuts its corner by less than 0.3 runways, so lines half a runway out keep every
// bend drawn at a corner beside a box out of the box.
inline constexpr double kBoxClearancePerRunway = 0.5;

// Costs per micrometre of running through a box whose rule a try has relaxed: the
// route still keeps out where it can and leaves a box it starts in the short way.
inline constexpr double kRelaxedKeepoutPerLength = 20.0;
inline constexpr double kRelaxedObstaclePerLength = 100.0;
// Cost per micrometre of running closer to an obstacle than its box lines: enough to
// choose the clear line among routes with the same bends, too little to buy a bend.
inline constexpr double kNearObstaclePerLength = 0.25;
// Cost per micrometre of a bundle member's run away from the members routed before it.
inline constexpr double kOffBundlePerLength = 0.5;
// Cost, in bends, of a bundle member's pass along an obstacle's side that leaves the
// members still to come on that side no room between the two.
inline constexpr double kSqueezeBends = 1.0;

enum class TurnBias : int { kNone = 0, kCenter = 1, kStart = 2, kEnd = 3 };

struct RouteRequest {
    Point s, e;                  // port centres
    int s_dir = kEast;           // start tangent (the route leaves along it)
    int e_dir = kWest;           // end tangent (points from the end port into the area)
    double delta = 0.0;          // runway of one bend; least first and last segment
    double min_interior = 0.0;   // least interior segment (room for two bend runways)
    double tol = 1e-9;           // box interiors are shrunk by this much
    std::vector<Box> obstacles;
    std::vector<Box> keepouts;
    std::vector<std::vector<Point>> pivots;  // earlier routes, crossing them costs cross_pen
    double bend_pen = 0.0;       // cost of one bend, in micrometres of length
    double cross_pen = 0.0;      // cost of crossing (or running along) an earlier route
    TurnBias turn_bias = TurnBias::kCenter;
    double sliding_bias = 0.5;   // where a free middle segment sits between its limits
    // A bundle member: the room (micrometres across the bundle) that the members still
    // to route need on its left and on its right of travel, before a finished member
    // bounds them; negative when the caller does not say. A bend of this route has the
    // members on its inside to make room for, so its legs want the bend's runway plus
    // that room rather than all of `delta`.
    double room_left = -1.0;
    double room_right = -1.0;
    // The same at the end port, where it differs from the start's (members that share
    // their end row but leave from different sides); negative: as at the start.
    double end_room_left = -1.0;
    double end_room_right = -1.0;
    // Whether each end leg leaves the room of the members on the side its bend turns to
    // only (members known to keep their order round the bend), or of the wider side.
    bool legs_by_side = false;

    // Runway of one bend. A bundle member's end legs are longer than its bends need
    // (room for the members routed after it), so the interior rule is the bend's measure.
    double bend_runway() const { return min_interior > 0 ? 0.5 * min_interior : delta; }
    bool room_known() const { return room_left >= 0.0 && room_right >= 0.0; }
    // The length an end leg wants where its bend turns to `side` (0: left of travel, 1:
    // right): `delta`, or with the room known the runway plus the room of the members
    // on that side, the inside of the bend (those outside go round it), or with
    // `legs_by_side` false on the wider side. A U turn keeps all of `delta`: its legs
    // are the depth of the turn, which the members outside it go round and the ones
    // inside it must fit in.
    double end_leg_full(bool at_end, int side) const {
        const bool u_turn = s_dir == e_dir;
        if (!room_known() || u_turn) return delta;
        const bool own = at_end && end_room_left >= 0.0 && end_room_right >= 0.0;
        const double left = own ? end_room_left : room_left, right = own ? end_room_right : room_right;
        const double room = !legs_by_side ? std::max(left, right) : side == 0 ? left : right;
        return std::min(delta, bend_runway() + room);
    }
    // Distance of the box lines from their box: kBoxClearancePerRunway runways (at least
    // a few tolerances, so that a line never lies on the box itself).
    double clearance() const { return std::max(kBoxClearancePerRunway * bend_runway(), 16.0 * tol); }
};

// The lattice of one route: grid of all candidate lines, edges between consecutive
// crossings, each edge tagged with the classes of the boxes it runs through.
struct RouteLattice {
    Lattice lat;
    std::vector<std::uint8_t> edge_class;  // 4N
    std::vector<double> pivot_pen;         // 4N, costs the bundle's other routes put on edges
    std::vector<double> h_lines, v_lines;  // ascending
    std::int32_t start = -1, end_port = -1, s_stub = -1, e_stub = -1;
    double line_tol = 0.0;  // lines this close are one line (rounding of the scene's coordinates)
    bool bundle_member = false;  // earlier routes leave and arrive as this one does
    // The crossing nearest to (x, y) within line_tol on both axes, -1 when there is none.
    std::int32_t node_at(double x, double y) const;
};

RouteLattice build_route_lattice(const RouteRequest& req);

// A copy of the route's lattice without the edges of the given classes (the route
// graph the lattice functions search: edges through obstacles left out).
Lattice lattice_without(const RouteLattice& rl, std::uint8_t classes);

// Which rules a try keeps.
struct RouteRules {
    bool min_lengths = true;
    bool keepouts = true;
    bool obstacles = true;
    bool pivots = true;
    bool no_self_contact = false;  // a route touching itself fails the try
};

struct RouteOutcome {
    std::vector<Point> skeleton;  // empty when no route keeps the rules
    bool self_contact = false;
    std::int64_t settled = 0;
};

RouteOutcome route_on_lattice(const RouteLattice& rl, const RouteRequest& req, const RouteRules& rules);

// The last resort: port, stub, one corner, stub, port, whichever of the two corners
// touches itself less. Never fails.
std::vector<Point> fallback_route(const RouteRequest& req);

// Drops repeated points (closer than tol) and points in line between their neighbours
// (going on the same way); keeps both ends exactly.
std::vector<Point> clean_polyline(const std::vector<Point>& pts, double tol);

// Pairs (i, j), i < j, of segments of one polyline that overlap along a common line
// for more than eps, or where one segment's end touches the other segment away from
// their shared corner. Proper crossings are not listed (they are no overlap).
inline std::vector<std::pair<std::int32_t, std::int32_t>> self_overlap_pairs(const std::vector<Point>& pts,
                                                                             double eps) {
    return seg::self_overlap_pairs(pts, eps);
}
// Proper crossings of two segments of one polyline (both interiors, not parallel).
inline std::int32_t self_crossings(const std::vector<Point>& pts, double eps) { return seg::self_crossings(pts, eps); }

// Lengthens segments shorter than their bends need (first and last: delta; interior:
// 2 delta) by shifting a neighbouring segment, when the index finds the shifted
// segments clear; keeps both end points and the Manhattan shape.
std::vector<Point> extend_short_segments(const std::vector<Point>& pts, double delta, const BoxIndex& index,
                                         double tol);

}  // namespace qm
