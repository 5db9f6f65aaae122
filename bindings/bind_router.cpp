// Bindings of the lattice search and the single-route router: conversions only.
#include <nanobind/stl/array.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/unique_ptr.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <bit>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include "common.hpp"
#include "quillmoth/lattice.hpp"
#include "quillmoth/router.hpp"

namespace nb = nanobind;
using namespace qmb;

namespace {

using Ints = nb::ndarray<const std::int32_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Doubles = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Chords = nb::ndarray<const std::int8_t, nb::shape<-1, 2>, nb::c_contig, nb::device::cpu>;

// Hash for exact coordinate pairs. The map compares keys with ==, for which both zeros are equal
// although their bits differ, and equal keys must have equal hashes. Adding 0.0 turns -0.0 into
// +0.0 and leaves other numbers unchanged.
struct PointHash {
    std::size_t operator()(const std::pair<double, double>& p) const noexcept {
        // +0.0 and -0.0 are one coordinate.
        const double x = p.first + 0.0, y = p.second + 0.0;
        // Only x is multiplied, so that x and y play different parts. A bare XOR would give (1, 2)
        // and (2, 1) the same hash, and would send all points with x equal to y to zero.
        return std::hash<std::uint64_t>()(std::bit_cast<std::uint64_t>(x) * 0x9E3779B97F4A7C15ull ^
                                          std::bit_cast<std::uint64_t>(y));
    }
};

// A lattice shared by Python objects, with a lazily built position lookup.
struct LatticeHandle {
    // The lookup is built from these positions once and never refreshed, so lat must be complete
    // before the first find and must not change afterwards.
    qm::Lattice lat;
    // Null until the first find. It is mutable because building it does not alter what the handle
    // represents, which lets find stay const. Nothing here locks it: the find binding runs with
    // the GIL held, and a caller that releases the GIL would need its own protection.
    mutable std::unique_ptr<std::unordered_map<std::pair<double, double>, std::int32_t, PointHash>> lookup;

    std::int32_t find(double x, double y) const {
        if (!lookup) {
            lookup = std::make_unique<std::unordered_map<std::pair<double, double>, std::int32_t, PointHash>>();
            lookup->reserve(lat.pos.size());
            // emplace does not replace an existing key, so if nodes 4 and 9 share a position, the
            // lookup returns 4, the lowest id.
            for (std::int32_t i = 0; i < lat.size(); ++i) lookup->emplace(std::pair{lat.pos[i].x, lat.pos[i].y}, i);
        }
        // The match is exact, without a tolerance: a node at 0.3 is not found with 0.1 + 0.2,
        // which differs in the last bits. Callers should pass coordinates taken from the lattice
        // itself. A NaN equals nothing and gives -1.
        auto it = lookup->find({x + 0.0, y + 0.0});
        return it == lookup->end() ? -1 : it->second;
    }
};

// Holds a share of the lattice because path needs it again after the search; Python may drop its
// own Lattice object and the handle still works. The result is stored here since the workspace
// that produced it ends with the call.
struct SearchHandle {
    std::shared_ptr<const LatticeHandle> lat;
    qm::SearchResult r;
};

// rl is derived from req, and later tries use both together, so req must stay as it was when rl
// was built. No binding offers a way to change it.
struct RouteProblem {
    qm::RouteRequest req;
    qm::RouteLattice rl;
};

// skeleton is a Python object, so a RouteTry may be created or destroyed only with the GIL held.
struct RouteTry {
    nb::object skeleton;
    bool self_contact = false;
    std::int64_t settled = 0;
};

// The braces pick the vector's constructor from a pair of iterators, because pointers do not
// convert to int32 elements; the result is a copy of all the values, not a list of two.
std::vector<std::int32_t> to_ints(const Ints& a) { return {a.data(), a.data() + a.shape(0)}; }

// An empty point list means that no route was found and becomes None, so Python can test for it
// directly. Use points_array where an empty array is the right answer.
nb::object skeleton_or_none(const std::vector<qm::Point>& pts) {
    if (pts.empty()) return nb::none();
    std::vector<double> flat;
    flat.reserve(2 * pts.size());
    for (const qm::Point& p : pts) flat.insert(flat.end(), {p.x, p.y});
    return nb::cast(to_numpy(std::move(flat), 2));
}

nb::ndarray<nb::numpy, double> points_array(const std::vector<qm::Point>& pts) {
    std::vector<double> flat;
    flat.reserve(2 * pts.size());
    for (const qm::Point& p : pts) flat.insert(flat.end(), {p.x, p.y});
    return to_numpy(std::move(flat), 2);
}

}  // namespace

QM_BIND(bind_router) {
    nb::class_<LatticeHandle>(m, "Lattice")
        .def_static(
            "from_edges",
            [](Points pos, Ints a, Ints b) {
                // Made as a shared pointer because a search keeps its lattice: lattice_search
                // stores another share in its result.
                auto h = std::make_shared<LatticeHandle>();
                h->lat = qm::Lattice::from_edges(to_points(pos), to_ints(a), to_ints(b));
                return h;
            },
            nb::arg("positions"), nb::arg("a"), nb::arg("b"),
            "Lattice from (N, 2) node positions and undirected edges a[k]-b[k].")
        .def("__len__", [](const LatticeHandle& h) { return h.lat.pos.size(); })
        .def("positions", [](const LatticeHandle& h) { return points_array(h.lat.pos); })
        .def("neighbours",
             [](const LatticeHandle& h) { return to_numpy(std::vector<std::int32_t>(h.lat.nbr), 4); },
             "(N, 4) neighbour ids in E, N, W, S order, -1 where absent.")
        .def("lengths", [](const LatticeHandle& h) { return to_numpy(std::vector<double>(h.lat.len), 4); })
        .def(
            "find",
            [](const LatticeHandle& h, Points pts) {
                // One id per input row, in the same order. The first call on a lattice also pays
                // for building the lookup; later calls only probe it.
                std::vector<std::int32_t> out(pts.shape(0));
                const double* d = pts.data();
                for (std::size_t i = 0; i < out.size(); ++i) out[i] = h.find(d[2 * i], d[2 * i + 1]);
                return to_numpy(std::move(out));
            },
            nb::arg("points"), "Node id of each (x, y) row, -1 for a point that is no node.");

    nb::class_<qm::SearchQueue::Item>(m, "QueueItem")
        .def_ro("key", &qm::SearchQueue::Item::key)
        .def_ro("cost", &qm::SearchQueue::Item::cost)
        .def_ro("state", &qm::SearchQueue::Item::state);

    nb::class_<qm::SearchQueue>(m, "SearchQueue", "The lattice search's queue, least item first.")
        .def(nb::init<>())
        .def("__len__", &qm::SearchQueue::size)
        .def(
            "push",
            [](qm::SearchQueue& q, double key, double cost, std::int32_t state) { q.push({key, cost, state}); },
            nb::arg("key"), nb::arg("cost"), nb::arg("state"))
        .def(
            "pop",
            [](qm::SearchQueue& q) {
                // Raises an IndexError in Python, as list.pop does, and keeps pop from being
                // called on a queue without items.
                if (q.empty()) throw std::out_of_range("pop from an empty queue");
                return q.pop();
            },
            "The least item: lowest key, then dearest cost, then lowest state.")
        .def("clear", &qm::SearchQueue::clear);

    nb::class_<SearchHandle>(m, "LatticeSearch")
        .def_prop_ro("reached", [](const SearchHandle& s) { return s.r.reached(); })
        .def_prop_ro("cost", [](const SearchHandle& s) { return s.r.cost(); })
        .def_prop_ro("settled", [](const SearchHandle& s) { return s.r.settled; })
        .def_prop_ro("terminal", [](const SearchHandle& s) { return s.r.terminal; })
        .def(
            "path",
            [](const SearchHandle& s, std::int32_t state) {
                // Any negative state stands for the terminal of the search, which is what the
                // default of -1 relies on. The lattice comes from the handle's own share.
                return to_numpy(qm::reconstruct_path(s.lat->lat, s.r, state < 0 ? s.r.terminal : state));
            },
            nb::arg("state") = -1, "Node ids from the start to the state (default: the target).")
        .def(
            "dist", [](const SearchHandle& s, std::int32_t state) { return s.r.dist.at(state); },
            nb::arg("state"));

    // Prepares the cost tables, the query and the costs, optionally repacks the chords and
    // penalties into other layouts, and then searches with the GIL released. The repacking changes
    // how the inputs are stored; counted_chords and packed are switches for that.
    m.def(
        "lattice_search",
        [](std::shared_ptr<LatticeHandle> lat, std::int32_t start, int start_dir, std::int32_t end, int end_dir,
           double first_run, double min_run, double end_min_run, double turn_pen, Ints pen_slots,
           Doubles pen_values, Ints blocked_slots, Ints chord_nodes, Chords chord_pairs, double cross_pen,
           double bias_x, double bias_y, double bias_weight, bool heuristic, bool penalty_bound,
           std::optional<Ints> known_route, bool counted_chords, bool packed) {
            // The finite test has to come first: NaN < 0 is false, so a NaN would slip through the
            // sign test alone. The name travels with the value so that the message says which cost
            // was wrong.
            for (auto [v, what] : {std::pair{turn_pen, "turn_pen"}, std::pair{cross_pen, "cross_pen"},
                                   std::pair{bias_weight, "turn bias weight"}}) {
                qm::require_finite(v, what);
                if (v < 0) throw std::invalid_argument(std::string(what) + " must be >= 0, got " + std::to_string(v));
            }
            qm::CostTables tables;
            tables.add_edge_penalties(lat->lat, to_ints(pen_slots),
                                      {pen_values.data(), pen_values.data() + pen_values.shape(0)});
            tables.block_passes(lat->lat, to_ints(blocked_slots));
            // The pairs are flattened: chord k occupies entries 2k and 2k + 1 and belongs to
            // chord_nodes[k], hence the factor 2 in the end pointer.
            tables.set_chords(lat->lat, to_ints(chord_nodes),
                              {chord_pairs.data(), chord_pairs.data() + 2 * chord_pairs.shape(0)});
            qm::SearchQuery query;
            query.start = start;
            query.start_dir = start_dir;
            query.end = end;
            query.end_dir = end_dir;
            query.first_run = first_run;
            query.min_run = min_run;
            query.end_min_run = end_min_run;
            query.heuristic = heuristic;
            query.penalty_bound = penalty_bound;
            // None and an empty array are treated alike: query.known_route is left unset.
            // Otherwise query points into hint, which therefore has to stay alive until the search
            // is done.
            const std::vector<std::int32_t> hint = known_route ? to_ints(*known_route) : std::vector<std::int32_t>{};
            if (!hint.empty()) {
                query.known_route = hint.data();
                query.known_route_size = hint.size();
            }
            qm::SearchCosts c;
            c.turn_pen = turn_pen;
            tables.apply(c);
            c.cross_pen = cross_pen;
            c.bias_ref = {bias_x, bias_y};
            c.bias_weight = bias_weight;
            // Straight chords as counts per node, as negotiated routing gives them, and
            // what the bound's pass reads packed into the workspace's nodes as it keeps
            // them there.
            const std::size_t n = static_cast<std::size_t>(lat->lat.size());
            std::vector<std::uint32_t> counts;
            std::vector<float> floors;
            // packed needs the counts too, because the packed nodes are filled from them, so
            // either switch produces them.
            if (counted_chords || packed) {
                counts.assign(2 * n, 0);
                for (std::size_t k = 0; k < chord_nodes.shape(0); ++k) {
                    const int a = chord_pairs(k, 0), b = chord_pairs(k, 1);
                    // Sides are numbered E 0, N 1, W 2, S 3, so opposite sides differ in exactly
                    // the bit of value 2: 0 ^ 2 and 1 ^ 3 are both 2. A bend such as E to N gives
                    // 1 and is refused, since two counters per node have no place for it.
                    if ((a ^ b) != 2) throw std::invalid_argument("counted chords must be straight passes");
                    // The low bit tells the axis: 0 for E-W, 1 for N-S, and it is the same from
                    // either end, as 1 & 1 and 3 & 1 are both 1. A chord 3-1 at node 5 raises
                    // counts[11].
                    ++counts[2 * static_cast<std::size_t>(chord_nodes(k)) + (a & 1)];
                }
                // Clears the list form after the tables were applied, so that the costs describe
                // the chords in one way only, as counts.
                c.chord_offsets = nullptr;
                c.chord_pairs = nullptr;
                c.chord_counts = counts.data();
            }
            // Each call has its own workspace, so searches running at the same time in different
            // threads share no scratch memory.
            qm::SearchWorkspace ws;
            if (packed) {
                floors.assign(4 * n, 0.0f);
                // Points into ws, so the nodes must be filled before the search and with this same
                // workspace.
                auto* nodes = ws.penalty_nodes(n);
                for (std::size_t v = 0; v < n; ++v) {
                    for (int d = 0; d < 4; ++d) {
                        const std::size_t slot = 4 * v + d;
                        nodes[v].nbr[d] = lat->lat.nbr[slot];
                        // A missing penalty table counts as zero. A plain cast to float can round
                        // up, as it does for 0.1, and a lower bound must not exceed the real cost,
                        // so the narrowing goes through floor_float.
                        floors[slot] = qm::floor_float(c.edge_pen ? c.edge_pen[slot] : 0.0);
                        // Reuses the stored float so that the packed nodes and the separate floors
                        // array hold identical values.
                        nodes[v].pen[d] = floors[slot];
                        // One bit per side: passes blocked on sides 0 and 2 give 1 | 4 = 5.
                        if (c.pass_blocked && c.pass_blocked[slot]) nodes[v].blocked |= std::uint8_t(1u << d);
                    }
                    nodes[v].chords[0] = counts[2 * v];
                    nodes[v].chords[1] = counts[2 * v + 1];
                }
                // c now points into floors as it does into counts; both are declared at the level
                // of the whole lambda so that they outlive the search.
                c.edge_pen_floor = floors.data();
                c.packed_pass = true;
            }
            auto out = std::make_unique<SearchHandle>();
            out->lat = lat;
            {
                // The search reads only C++ data from here on, so other Python threads may run.
                // The result is taken inside the same block, while the workspace still exists; the
                // GIL is held again before the handle is returned to Python.
                nb::gil_scoped_release release;
                qm::lattice_search(lat->lat, query, c, ws);
                out->r = ws.result();
            }
            return out;
        },
        nb::arg("lattice"), nb::kw_only(), nb::arg("start"), nb::arg("start_dir"), nb::arg("end"), nb::arg("end_dir"),
        nb::arg("first_run"), nb::arg("min_run"), nb::arg("end_min_run"), nb::arg("turn_pen"),
        nb::arg("pen_slots"), nb::arg("pen_values"), nb::arg("blocked_slots"), nb::arg("chord_nodes"),
        nb::arg("chord_pairs"), nb::arg("cross_pen"), nb::arg("bias_x"), nb::arg("bias_y"),
        nb::arg("bias_weight"), nb::arg("heuristic") = true, nb::arg("penalty_bound") = false,
        nb::arg("known_route") = nb::none(), nb::arg("counted_chords") = false, nb::arg("packed") = false,
        "One search of the lattice, every argument after it by name. `counted_chords` gives the chords (straight passes only) as counts per "
        "node, and `packed` the bound's pass its inputs packed per node, as negotiated routing does.");

    nb::class_<RouteTry>(m, "RouteTry", "One try of a route problem.")
        .def_ro("skeleton", &RouteTry::skeleton, "The route's corners, or None where none was found.")
        .def_ro("self_contact", &RouteTry::self_contact, "Whether the route touches itself.")
        .def_ro("settled", &RouteTry::settled, "States the search settled.");

    nb::class_<RouteProblem>(m, "RouteProblem")
        .def(
            "__init__",
            [](RouteProblem* self, std::array<double, 2> s, std::array<double, 2> e, int s_dir, int e_dir,
               double delta, double min_interior, double tol, Boxes obstacles, Boxes keepouts,
               std::vector<Points> pivots, double bend_pen, double cross_pen, int turn_bias, double sliding_bias,
               double room_left, double room_right, double end_room_left, double end_room_right,
               bool legs_by_side) {
                qm::RouteRequest req;
                req.s = {s[0], s[1]};
                req.e = {e[0], e[1]};
                // Keeps the two low bits, so quarter turns wrap around: 5 becomes 1 and -1 becomes
                // 3. Callers can add or subtract turns without reducing the result.
                req.s_dir = s_dir & 3;
                req.e_dir = e_dir & 3;
                req.delta = delta;
                req.min_interior = min_interior;
                req.tol = tol;
                req.obstacles = to_boxes(obstacles);
                req.keepouts = to_boxes(keepouts);
                for (const Points& p : pivots) req.pivots.push_back(to_points(p));
                req.bend_pen = bend_pen;
                req.cross_pen = cross_pen;
                req.turn_bias = static_cast<qm::TurnBias>(turn_bias);
                req.sliding_bias = sliding_bias;
                req.room_left = room_left;
                req.room_right = room_right;
                req.end_room_left = end_room_left;
                req.end_room_right = end_room_right;
                req.legs_by_side = legs_by_side;
                // nanobind supplies raw memory, so the object is constructed in place first, with
                // an empty lattice. Only then does self->req exist for the builder to read.
                new (self) RouteProblem{req, {}};
                // Comes after all arrays have been copied into req, since those are Python
                // objects. As a local it ends before the lambda's parameters do, so the GIL is
                // back when the array arguments are destroyed.
                nb::gil_scoped_release release;
                self->rl = qm::build_route_lattice(self->req);
            },
            nb::kw_only(), nb::arg("s"), nb::arg("e"), nb::arg("s_dir"), nb::arg("e_dir"), nb::arg("delta"),
            nb::arg("min_interior"), nb::arg("tol"), nb::arg("obstacles"), nb::arg("keepouts"), nb::arg("pivots"),
            nb::arg("bend_pen"), nb::arg("cross_pen"), nb::arg("turn_bias"), nb::arg("sliding_bias"),
            nb::arg("room_left") = -1.0, nb::arg("room_right") = -1.0, nb::arg("end_room_left") = -1.0,
            nb::arg("end_room_right") = -1.0, nb::arg("legs_by_side") = false)
        .def_prop_ro("nodes", [](const RouteProblem& p) { return p.rl.lat.pos.size(); })
        .def_prop_ro("h_lines", [](const RouteProblem& p) { return p.rl.h_lines; })
        .def_prop_ro("v_lines", [](const RouteProblem& p) { return p.rl.v_lines; })
        .def(
            "route",
            [](const RouteProblem& p, bool min_lengths, bool keepouts, bool obstacles, bool pivots,
               bool no_self_contact) {
                // Five flags of the same type filled by position, so their order must follow the
                // declaration of qm::RouteRules. The problem itself is not changed, so one lattice
                // serves several tries with different rules.
                qm::RouteRules rules{min_lengths, keepouts, obstacles, pivots, no_self_contact};
                qm::RouteOutcome o;
                {
                    // The block covers the search alone. Building the RouteTry afterwards creates
                    // Python objects and needs the GIL again, which is why o is declared outside.
                    nb::gil_scoped_release release;
                    o = qm::route_on_lattice(p.rl, p.req, rules);
                }
                return RouteTry{skeleton_or_none(o.skeleton), o.self_contact, o.settled};
            },
            nb::kw_only(), nb::arg("min_lengths"), nb::arg("keepouts"), nb::arg("obstacles"), nb::arg("pivots"),
            nb::arg("no_self_contact"), "One try under the rules named.")
        .def("fallback", [](const RouteProblem& p) { return points_array(qm::fallback_route(p.req)); })
        .def(
            "lattice",
            [](const RouteProblem& p, bool without_obstacles) {
                // The route graph the lattice functions search: edges through obstacles left out.
                auto h = std::make_shared<LatticeHandle>();
                // The second argument selects the edge class to leave out; 0 selects none and
                // keeps all edges. Each call makes a new handle with its own lookup, so the
                // problem's lattice stays untouched.
                h->lat = qm::lattice_without(p.rl, without_obstacles ? qm::kClassObstacle : 0);
                return h;
            },
            nb::arg("without_obstacles") = true)
        .def_prop_ro("start", [](const RouteProblem& p) { return p.rl.start; })
        .def_prop_ro("end_port", [](const RouteProblem& p) { return p.rl.end_port; })
        .def_prop_ro("e_stub", [](const RouteProblem& p) { return p.rl.e_stub; });

    m.def(
        "clean_polyline", [](Points pts, double tol) { return points_array(qm::clean_polyline(to_points(pts), tol)); },
        nb::arg("points"), nb::arg("tol") = 0.0);
    m.def(
        "self_overlap_pairs", [](Points pts, double eps) { return qm::self_overlap_pairs(to_points(pts), eps); },
        nb::arg("points"), nb::arg("eps"));
    m.def(
        "self_crossings", [](Points pts, double eps) { return qm::self_crossings(to_points(pts), eps); },
        nb::arg("points"), nb::arg("eps"));
    // The box index comes in by reference as an already bound object, so one index can serve many
    // polylines without being built for each call.
    m.def(
        "extend_short_segments",
        [](Points pts, double delta, const qm::BoxIndex& index, double tol) {
            return points_array(qm::extend_short_segments(to_points(pts), delta, index, tol));
        },
        nb::arg("points"), nb::arg("delta"), nb::arg("index"), nb::arg("tol"));
}
