// Negotiated routing of a group of routes on one shared lattice: the lattice
// itself and port blocks (negotiated_lattice.cpp), crossing counts and path
// finishing (negotiated_paths.cpp), the negotiation loop (negotiated.cpp) and one
// group end to end (negotiated_group.cpp). Everything works on integer node and
// edge ids; Python only converts at the edges.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quillmoth/geometry.hpp"
#include "quillmoth/lattice.hpp"
#include "quillmoth/router.hpp"

namespace qm::neg {

// Geometry tests of the finishing and the repair score.
inline constexpr double kGeomTol = 1e-9;
// Half width of the keep-out strip that a finished route lays over its segments
// for the final short-segment repair of the other routes.
inline constexpr double kKeepOutHalfWidth = 0.5;

// c rounded to the nearest multiple of `step`, ties to the even multiple; never -0.0.
// This puts the lattice's lines and port nodes on the database unit; a route end
// that is then off every node moves to the nearest one (nearest_node).
double round_to_step(double c, double step);

// Index of the first of `nodes` at the least Manhattan distance from p; -1 for none.
// Every move of a point onto a lattice node that is not exactly there goes here.
std::int32_t nearest_node(const std::vector<Point>& nodes, Point p);

// Side of node a through which the step a -> b leaves (the larger coordinate
// difference decides, as the router's direction labels do); -1 for no step.
int step_side(Point a, Point b);

// A point as a key of exact coordinates (negative zero taken as zero), for node
// look-ups by position.
using NodeKey = std::pair<double, double>;
inline NodeKey node_key(Point p) noexcept { return {p.x + 0.0, p.y + 0.0}; }
struct NodeKeyHash {
    std::size_t operator()(const NodeKey& k) const noexcept;
};

struct LatticeSpec {
    std::vector<double> h_lines, v_lines;  // the route graphs' lines, unsnapped
    std::vector<Point> ports, tangents;    // 2B each: start then end of route 0, route 1, ...
    std::vector<Box> obstacles;            // the scene's boxes: they widen the outer cage
    std::vector<Box> blockers;             // boxes that cut lattice edges
    double delta = 0.0;
    std::optional<double> cage_margin, cage_step;
    std::optional<int> cage_layers;
    bool behind = true;
    bool lane_mids = true;
    double step = 1e-3;  // snap step
    double tol = 0.0;    // segment test tolerance against `blockers`
};

// Sides of a node are the router's directions E, N, W, S (lattice.hpp), so the
// lattice is searched by the router's search as it is.
struct SharedLattice {
    std::vector<double> H, V;
    Lattice lat;  // nodes: crossings row by row, then port nodes off the grid
    std::vector<std::int32_t> edge_at;      // 4 per node, by side: edge id or -1
    std::vector<std::array<std::int32_t, 2>> edges;  // (left or lower node, other node)
    std::vector<double> length;             // per edge: |dx| + |dy|
    std::vector<std::int8_t> edge_side;     // per edge: the side of its first node it leaves by
    std::vector<std::int32_t> port_node;    // 2B: the snapped port centres' nodes

    std::size_t size() const { return lat.pos.size(); }
    const std::vector<Point>& nodes() const { return lat.pos; }
    std::int32_t find(Point p) const;     // the node at exactly p, or -1
    std::int32_t nearest(Point p) const;  // least Manhattan distance, lowest id on ties
    void index_nodes();
    std::int32_t add(Point p);  // the node at exactly p, made when missing

private:
    std::unordered_map<NodeKey, std::int32_t, NodeKeyHash> ids_;
};

SharedLattice build_lattice(const LatticeSpec& spec);

// Owners per edge: the routes whose port block squares (half side `half` around
// each unsnapped port centre) the edge's segment meets.
std::vector<std::vector<std::int32_t>> port_owners(const SharedLattice& lat, const std::vector<Point>& ports,
                                                   double half, double tol);

// (crossings, overlaps) over all route pairs of coordinate paths. A step from a
// node to itself is an error (std::invalid_argument), as for the router's labels.
std::pair<std::int64_t, std::int64_t> count_crossings(const std::vector<std::vector<Point>>& paths);

// Blocked straight passes (position of the node's first visit in the path, side)
// of a path that uses opposite sides of a node it visits more than once.
std::vector<std::pair<std::int32_t, int>> self_intersections(const std::vector<Point>& path);

// Corner points of a path from its first node to `end_port`, straight-on points dropped.
std::vector<Point> finalize_simple(const std::vector<Point>& path, Point end_port);

// (crossings, intrusions) of route r's polyline against the others and the boxes.
std::pair<std::int64_t, std::int64_t> repair_score(const std::vector<Point>& path, std::size_t r,
                                                   const std::vector<std::optional<std::vector<Point>>>& accepted,
                                                   const std::vector<Box>& real_obs, double tol = kGeomTol);

// ---- the negotiation loop -------------------------------------------------

// Extra costs of every edge, per edge id, kept from one search to the next:
// consecutive searches share most of them (history above all), so `changed` lists
// the edges whose value changed since the search before took them (each once). One
// negotiation's searches take them in turn.
struct EdgePenalties {
    std::vector<double> value;
    std::vector<std::int32_t> changed;

    explicit EdgePenalties(std::size_t n_edges) : value(n_edges, 0.0), listed_(n_edges, 0) {}
    void set(std::int32_t e, double v) {
        if (value[e] == v) return;
        value[e] = v;
        if (!listed_[e]) {
            listed_[e] = 1;
            changed.push_back(e);
        }
    }
    // The search that takes the changes calls this.
    void taken() {
        for (std::int32_t e : changed) listed_[e] = 0;
        changed.clear();
        fresh_ = false;
    }
    // No search took any changes yet: the first one must compare every edge.
    bool fresh() const noexcept { return fresh_; }

private:
    std::vector<std::uint8_t> listed_;
    bool fresh_ = true;
};

// Blocked straight passes: (node, mask of the sides whose straight pass is
// forbidden), one entry per node that has any, ascending by node.
using PassBlocks = std::vector<std::pair<std::int32_t, std::uint8_t>>;

// What one penalized search of route r sees. Node chords are the straight ones
// counted per node, two counts each (as SearchCosts::chord_counts); blocked lists the
// blocked straight passes (empty: nothing blocked).
struct NegCosts {
    EdgePenalties* edge_pen = nullptr;  // the search takes its changes
    const std::vector<std::uint32_t>* chords = nullptr;  // 2 per node, or null
    // The entries of `chords` changed since a search last took them, or null (the search
    // then compares them all); the search clears it.
    std::vector<std::int32_t>* chords_changed = nullptr;
    double cross_pen = 0.0;
    double turn_pen = 0.0;
    const PassBlocks* blocked = nullptr;  // or null
    bool fit = false;  // search with the least runs the route's bends need
    const std::vector<std::int32_t>* known = nullptr;  // the route's path so far, or null
};

struct SearchStats {
    std::int64_t searches = 0;
    std::int64_t settled = 0;
    std::int64_t pass_settled = 0;  // states settled by the passes for the searches' bounds
    double seconds = 0.0;  // spent in the searches, their cost set-up included
};

// One penalized lattice search of route r on its view: node ids from its start,
// or nothing when its end cannot be reached.
using SearchFn = std::function<std::optional<std::vector<std::int32_t>>(std::size_t r, const NegCosts&)>;

struct NegotiateOptions {
    int iters = 20;
    double overlap_pen = 0.0;
    double node_pen = 0.0;
    double hist_weight = 0.0;
    double hist_decay = 0.5;
    double turn_pen = 0.0;
    double hist_eps = 0.0;
    double block_pen = 0.0;  // cost of an edge inside another route's port clearance
    bool gauss_seidel = true;
    std::vector<std::int32_t> relax_order;
};

using Path = std::optional<std::vector<std::int32_t>>;

// Least straight runs of a lattice path: the first one, every one between two
// turns, and the last one (up to the route's end node).
struct LeastRuns {
    double first = 0.0, interior = 0.0, last = 0.0;
};

// The straight runs of a polyline shorter than `need` asks (a straight polyline has
// no bend and no short run), and whether a path of node ids has one.
std::size_t count_short_runs(const std::vector<Point>& pts, const LeastRuns& need);
bool has_short_run(const SharedLattice& lat, const std::vector<std::int32_t>& path, const LeastRuns& need);

// First paths, then negotiation passes until no edge is shared and no route
// changed, or the budget ends. `owners` per edge as from port_owners (empty
// vectors when ports are not avoided). With `fit` (one entry per route), a last
// pass re-routes every route with a run shorter than its bends need by a search
// with those least runs (NegCosts::fit), and keeps the new path unless it meets
// the other routes more (crossings or overlaps as count_crossings counts them),
// enters more edges of other routes' port clearances, or crosses itself where the
// old path did not; passes repeat while they fit a route. `given` paths replace
// the first paths and the negotiation passes (only the last pass runs on them).
// `first`, when it holds one entry per route, replaces the first paths: each route
// is routed alone there, so they depend on the lattice, the owners and the costs
// but not on the order of the passes, and one negotiation's serve another's. An
// empty `first` receives them.
std::vector<Path> negotiate(const SharedLattice& lat, std::size_t n_routes,
                            const std::vector<std::vector<std::int32_t>>& owners, const NegotiateOptions& opt,
                            const SearchFn& search, const std::vector<LeastRuns>& fit = {},
                            const std::vector<Path>* given = nullptr, std::vector<Path>* first = nullptr);

// The straight passes a node-id path must not take for it not to cross itself: at
// every node it passes more than once, the sides on which it comes and goes both
// ways (empty when none).
PassBlocks self_intersection_mask(const SharedLattice& lat, const std::vector<std::int32_t>& path);

// Two lists of blocked passes, each ascending by node, as one: a node in both
// keeps the sides of both.
PassBlocks merge_pass_blocks(const PassBlocks& a, const PassBlocks& b);

// ---- one group, end to end ----------------------------------------------

// One route's view of the shared lattice: its ends, each exactly a lattice node,
// and the search rules its route graph sets.
struct RouteView {
    Point start, end, end_port;
    int start_dir = kEast;  // direction of travel leaving the start
    int end_dir = kWest;    // direction of travel arriving at the end
    double first_run = 0.0, min_run = 0.0, end_min_run = 0.0;
    LeastRuns fit;  // the runs its bends need, for the last pass of negotiate
    Point bias_ref{};
    double bias_weight = 0.0;
};

struct GroupSpec {
    std::vector<RouteView> views;
    std::vector<Point> ports;   // 2B unsnapped port centres: start, end per route
    std::vector<Box> obs_list;  // the boxes the route graphs were built against
    bool avoid_ports = true;
    double port_half = 0.0;     // half side of the port block squares
    double delta = 0.0;
    double tol = 0.0;           // the router's segment tolerance (port blocks, keep-outs)
    bool packed_pass = true;    // the bound's pass reads its inputs packed per node (off: from
                                // the search's arrays; the same search either way)
    NegotiateOptions opt;
};

using PointPaths = std::vector<std::optional<std::vector<Point>>>;

struct GroupResult {
    PointPaths paths;      // negotiated lattice paths
    PointPaths skeletons;  // finished and repaired
    PointPaths first;      // the first paths of the negotiation (each route alone)
    SearchStats stats;
};

// Negotiates the group's routes, then finishes them. With `negotiated` (lattice
// paths of an earlier negotiation of the same group, one per route or none), the
// negotiation is not repeated: those paths get the last pass of negotiate that
// fits bends to their runs, then the finishing. With `first` (the first paths of a
// negotiation of the same group on the same lattice with the same costs, in any
// order), the negotiation starts from them instead of routing each route alone.
GroupResult route_group(const SharedLattice& lat, const GroupSpec& spec, const PointPaths* negotiated = nullptr,
                        const PointPaths* first = nullptr);

}  // namespace qm::neg
