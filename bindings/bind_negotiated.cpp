// Negotiated routing: conversions between numpy arrays and the engine's lattice.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include "common.hpp"
#include "quillmoth/negotiated.hpp"

namespace nb = nanobind;
using namespace qmb;
namespace neg = qm::neg;

namespace {

// Row i of the result is point i. An empty list takes a branch of its own, so that callers still
// get two columns and can index them without a special case.
nb::ndarray<nb::numpy, double> points_out(const std::vector<qm::Point>& pts) {
    std::vector<double> flat;
    flat.reserve(2 * pts.size());
    // The comma operator keeps both pushes in the loop body, x first, so the values alternate as
    // the two columns need.
    for (const auto& p : pts) flat.push_back(p.x), flat.push_back(p.y);
    if (flat.empty()) {
        // There are no values to point at, so the data pointer is null and the shape (0, 2)
        // carries all the information. The empty vector exists just to give the capsule something
        // to own.
        auto* heap = new std::vector<double>();
        // The capsule deletes the vector once the last array that refers to it is gone.
        nb::capsule owner(heap, [](void* p) noexcept { delete static_cast<std::vector<double>*>(p); });
        std::size_t shape[2] = {0, 2};
        return nb::ndarray<nb::numpy, double>(nullptr, 2, shape, owner);
    }
    return to_numpy(std::move(flat), 2);
}

// The copy makes the returned vector independent of the numpy buffer. Reading a plain pointer
// range is valid because the type demands one contiguous dimension in CPU memory.
std::vector<double> values(const nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>& a) {
    return std::vector<double>(a.data(), a.data() + a.shape(0));
}

using Values = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

}  // namespace

QM_BIND(bind_negotiated) {
    // No constructor is bound, so Python obtains a lattice from neg_build_lattice. Property
    // getters default to a policy that ties the result to the object as a view into it. The arrays
    // returned here own their data, so the move policy is stated for them.
    nb::class_<neg::SharedLattice>(m, "SharedLattice")
        .def_prop_ro("H", [](const neg::SharedLattice& l) { return to_numpy(l.H); }, nb::rv_policy::move)
        .def_prop_ro("V", [](const neg::SharedLattice& l) { return to_numpy(l.V); }, nb::rv_policy::move)
        .def_prop_ro("nodes", [](const neg::SharedLattice& l) { return points_out(l.nodes()); }, nb::rv_policy::move)
        .def_prop_ro("n_edges", [](const neg::SharedLattice& l) { return l.edges.size(); })
        .def("__len__", &neg::SharedLattice::size)
        .def("positions", [](const neg::SharedLattice& l) { return points_out(l.nodes()); })
        .def(
            "find", [](const neg::SharedLattice& l, double x, double y) { return l.find({x, y}); }, nb::arg("x"),
            nb::arg("y"), "Id of the node at exactly (x, y), or -1.")
        .def(
            "nearest", [](const neg::SharedLattice& l, double x, double y) { return l.nearest({x, y}); },
            nb::arg("x"), nb::arg("y"), "Id of the node nearest to (x, y) in Manhattan distance, lowest id on ties.")
        .def(
            "adjacency",
            [](const neg::SharedLattice& l) {
                // Neighbours of every node left, right, below, above, as CSR arrays.
                static constexpr int order[4] = {qm::kWest, qm::kEast, qm::kSouth, qm::kNorth};
                // The neighbours of node i are nbrs[offsets[i]] up to, but not including,
                // nbrs[offsets[i + 1]]. The leading 0 is the start of node 0 and stays even for a
                // lattice without nodes, so offsets has one entry more than there are nodes.
                std::vector<std::int64_t> offsets{0}, nbrs;
                std::vector<double> lengths;
                for (std::size_t i = 0; i < l.size(); ++i) {
                    for (int s : order) {
                        // Each node owns four consecutive slots, one per direction, so s selects
                        // the side within the block that starts at 4 * i. A negative id means that
                        // there is no neighbour on that side.
                        const std::int32_t j = l.lat.nbr[4 * i + s];
                        if (j < 0) continue;
                        nbrs.push_back(j);
                        // edge_at translates the slot into an edge number, and the length is
                        // stored per edge. This is read after the check above, since a side
                        // without a neighbour has no edge to look up. Both pushes happen together,
                        // which keeps lengths parallel to nbrs.
                        lengths.push_back(l.length[l.edge_at[4 * i + s]]);
                    }
                    // Pushed for a node without neighbours as well, which then has two equal
                    // offsets. If node 0 has one neighbour, node 1 none and node 2 two, the
                    // offsets are 0, 1, 1, 3.
                    offsets.push_back(static_cast<std::int64_t>(nbrs.size()));
                }
                return nb::make_tuple(to_numpy(std::move(offsets)), to_numpy(std::move(nbrs)),
                                      to_numpy(std::move(lengths)));
            },
            "(offsets, neighbour ids, edge lengths) with each node's neighbours in the order left, right, "
            "below, above.");

    m.def(
        "neg_build_lattice",
        [](Values h_lines, Values v_lines, Points ports, Points tangents, Boxes obstacles, Boxes blockers, double delta,
           std::optional<double> cage_margin, bool behind, bool lane_mids, std::optional<int> cage_layers,
           std::optional<double> cage_step, double step, double tol) {
            // The settings are assigned by field name because the parameter list has several
            // neighbouring values of the same type, where a swapped pair would still compile. The
            // order of the parameters must match the nb::arg names below.
            neg::LatticeSpec s;
            s.h_lines = values(h_lines);
            s.v_lines = values(v_lines);
            s.ports = to_points(ports);
            s.tangents = to_points(tangents);
            s.obstacles = to_boxes(obstacles);
            s.blockers = to_boxes(blockers);
            s.delta = delta;
            // None from Python stays an empty optional here and in the two cage settings below, so
            // build_lattice can tell a missing value from zero.
            s.cage_margin = cage_margin;
            s.cage_layers = cage_layers;
            s.cage_step = cage_step;
            s.behind = behind;
            s.lane_mids = lane_mids;
            s.step = step;
            s.tol = tol;
            return neg::build_lattice(s);
        },
        nb::arg("h_lines"), nb::arg("v_lines"), nb::arg("ports"), nb::arg("tangents"), nb::arg("obstacles"),
        nb::arg("blockers"), nb::arg("delta"), nb::arg("cage_margin").none(), nb::arg("behind"),
        nb::arg("lane_mids"), nb::arg("cage_layers").none(), nb::arg("cage_step").none(), nb::arg("step"),
        nb::arg("tol"));

    m.def("neg_snap", [](double c, double step) { return neg::snap(c, step); }, nb::arg("c"), nb::arg("step"));

    m.def(
        "neg_nearest",
        [](Points nodes, double x, double y) {
            const auto pts = to_points(nodes);
            std::int64_t best = -1;
            // This start value is never compared: while best is negative, the first node is taken
            // whatever its distance.
            double best_d = 0.0;
            for (std::size_t i = 0; i < pts.size(); ++i) {
                const double d = std::abs(pts[i].x - x) + std::abs(pts[i].y - y);
                // The strict comparison keeps the earlier node on ties. For nodes (0, 0) and (2,
                // 0) and the query (1, 0), both distances are 1 and the result is 0.
                if (best < 0 || d < best_d) best = static_cast<std::int64_t>(i), best_d = d;
            }
            return best;
        },
        nb::arg("nodes"), nb::arg("x"), nb::arg("y"),
        "Index of the first node at the least Manhattan distance from (x, y); -1 for no nodes.");

    m.def(
        "neg_port_owners",
        [](Boxes segments, Points ports, double half, double tol) {
            // Segments as rows (x0, y0, x1, y1); a lattice of bare segments.
            neg::SharedLattice l;
            const double* d = segments.data();
            for (std::size_t e = 0; e < segments.shape(0); ++e) {
                // The index is read before the two pushes, so it names the first end of this
                // segment and a + 1 the second. Segment 0 uses nodes 0 and 1, segment 1 uses nodes
                // 2 and 3. End points shared by two segments are not merged.
                const auto a = static_cast<std::int32_t>(l.lat.pos.size());
                l.lat.pos.push_back({d[4 * e], d[4 * e + 1]});
                l.lat.pos.push_back({d[4 * e + 2], d[4 * e + 3]});
                // One edge is added per row, so edge e is segment e and the result lines up with
                // the input rows.
                l.edges.push_back({a, a + 1});
            }
            // Only node positions and edges are filled in. Should port_owners come to read other
            // lattice fields, such as neighbours or lengths, they would have to be built here too.
            return neg::port_owners(l, to_points(ports), half, tol);
        },
        nb::arg("segments"), nb::arg("ports"), nb::arg("half"), nb::arg("tol"),
        "Per segment, the ascending routes whose port squares it meets (ports: start, end per route).");

    m.def(
        "neg_count_crossings",
        [](const std::vector<std::optional<Points>>& paths) {
            std::vector<std::vector<qm::Point>> p;
            p.reserve(paths.size());
            // A missing path becomes an empty one instead of being skipped, so the position in the
            // list still identifies the route.
            for (const auto& a : paths) p.push_back(a ? to_points(*a) : std::vector<qm::Point>{});
            return neg::count_crossings(p);
        },
        nb::arg("paths"));

    m.def(
        "neg_self_intersections", [](Points path) { return neg::self_intersections(to_points(path)); },
        nb::arg("path"), "(position of a node in the path, side) of every blocked straight pass.");

    m.def(
        "neg_finalize_simple",
        [](Points path, double ex, double ey) { return points_out(neg::finalize_simple(to_points(path), {ex, ey})); },
        nb::arg("path"), nb::arg("end_x"), nb::arg("end_y"));

    m.def(
        "neg_seg_crosses",
        [](double a1x, double a1y, double a2x, double a2y, double b1x, double b1y, double b2x, double b2y,
           double tol) { return neg::seg_crosses({a1x, a1y}, {a2x, a2y}, {b1x, b1y}, {b2x, b2y}, tol); },
        nb::arg("a1x"), nb::arg("a1y"), nb::arg("a2x"), nb::arg("a2y"), nb::arg("b1x"), nb::arg("b1y"),
        nb::arg("b2x"), nb::arg("b2y"), nb::arg("tol"));

    m.def(
        "neg_repair_score",
        [](Points path, std::size_t r, const std::vector<std::optional<Points>>& accepted, Boxes real_obs,
           double tol) {
            // Unlike in neg_count_crossings, a missing route stays an empty optional here, so
            // repair_score can tell it from a route with no points. The entries keep their
            // positions, which keeps an index into the list meaningful.
            std::vector<std::optional<std::vector<qm::Point>>> acc;
            acc.reserve(accepted.size());
            for (const auto& a : accepted) {
                if (a)
                    acc.emplace_back(to_points(*a));
                else
                    acc.emplace_back(std::nullopt);
            }
            return neg::repair_score(to_points(path), r, acc, to_boxes(real_obs), tol);
        },
        nb::arg("path"), nb::arg("r"), nb::arg("accepted"), nb::arg("real_obs"), nb::arg("tol"));

    // Works in three stages: the arguments are copied into a GroupSpec and checked, route_group
    // runs without the interpreter lock, and the result is turned into Python objects once the
    // lock is held again. Steps that touch Python objects must stay outside the middle stage.
    m.def(
        "neg_route",
        [](const neg::SharedLattice& lat, nb::ndarray<const double, nb::shape<-1, 17>, nb::c_contig, nb::device::cpu> views,
           Points ports, Boxes obs_list, int iters, double overlap_pen, double node_pen, double hist_weight,
           double hist_decay, double turn_pen, bool gauss_seidel, bool avoid_ports,
           std::vector<std::int32_t> relax_order, double port_half, double delta,
           double block_pen, double hist_eps, double tol, std::optional<std::vector<std::optional<Points>>> negotiated,
           std::optional<std::vector<std::optional<Points>>> first, bool packed_pass) {
            neg::GroupSpec g;
            const double* v = views.data();
            // One row holds one route in 17 consecutive doubles, and v moves on by that width
            // together with r. The array type fixes the column count and contiguous storage, so
            // the fixed offsets v[0] to v[16] stay within the row. A new column means changing the
            // type, the step and the offsets together.
            for (std::size_t r = 0; r < views.shape(0); ++r, v += 17) {
                neg::RouteView w;
                w.start = {v[0], v[1]};
                w.end = {v[2], v[3]};
                w.end_port = {v[4], v[5]};
                // The direction codes share an array with coordinates and therefore arrive as
                // doubles. The cast drops any fraction, so 3.0 becomes 3.
                w.start_dir = static_cast<int>(v[6]);
                w.end_dir = static_cast<int>(v[7]);
                w.first_run = v[8];
                w.min_run = v[9];
                w.end_min_run = v[10];
                w.bias_ref = {v[11], v[12]};
                w.bias_weight = v[13];
                w.fit = {v[14], v[15], v[16]};
                g.views.push_back(w);
            }
            // The range test needs the number of routes, so it runs after the views are filled.
            // With 3 views the valid entries are 0, 1 and 2. Python sees the exception as an
            // IndexError.
            for (std::int32_t r : relax_order)
                if (r < 0 || static_cast<std::size_t>(r) >= g.views.size())
                    throw std::out_of_range("relax_order holds a route index out of range");
            g.ports = to_points(ports);
            // Ports are listed as start and end per route, so 3 routes need 6 points and route r
            // has ports 2 * r and 2 * r + 1. Any other number raises a ValueError before the
            // search starts.
            if (g.ports.size() != 2 * g.views.size()) throw std::invalid_argument("two ports per route expected");
            g.obs_list = to_boxes(obs_list);
            g.avoid_ports = avoid_ports;
            g.port_half = port_half;
            g.delta = delta;
            g.tol = tol;
            g.packed_pass = packed_pass;
            g.opt.iters = iters;
            g.opt.overlap_pen = overlap_pen;
            g.opt.node_pen = node_pen;
            g.opt.hist_weight = hist_weight;
            g.opt.hist_decay = hist_decay;
            g.opt.turn_pen = turn_pen;
            g.opt.hist_eps = hist_eps;
            g.opt.block_pen = block_pen;
            g.opt.gauss_seidel = gauss_seidel;
            // Moved here because the range check above was the last use of the parameter.
            g.opt.relax_order = std::move(relax_order);
            // Copies the paths out of the numpy arrays and keeps None entries in place as empty
            // optionals. This is done before the lock is released, so the search does not depend
            // on arrays that other Python threads could change.
            auto point_paths = [](const std::vector<std::optional<Points>>& in) {
                neg::PointPaths out;
                for (const auto& p : in) out.push_back(p ? std::optional(to_points(*p)) : std::nullopt);
                return out;
            };
            // The reverse of point_paths, with None for a route that has no path. It creates
            // Python objects, so it may be called only while the interpreter lock is held.
            auto listed = [](const neg::PointPaths& in) {
                nb::list out;
                for (const auto& p : in) out.append(p ? nb::cast(points_out(*p)) : nb::none());
                return out;
            };
            // These two copies are named variables because route_group receives their addresses,
            // so they must live until that call returns.
            const neg::PointPaths given = negotiated ? point_paths(*negotiated) : neg::PointPaths{};
            const neg::PointPaths first_given = first ? point_paths(*first) : neg::PointPaths{};
            neg::GroupResult res;
            {
                // Other Python threads can run during the search. The inner block ends right after
                // it, which takes the lock back before the result tuple is built, and res is
                // declared outside so that it outlives the block.
                nb::gil_scoped_release unlocked;
                // The pointers depend on whether the argument was given, not on its length: None
                // becomes a null pointer, while an empty list is passed as a list with no paths.
                res = neg::route_group(lat, g, negotiated ? &given : nullptr, first ? &first_given : nullptr);
            }
            // Callers unpack this tuple by position, so its order is part of the interface and
            // must agree with the description below.
            return nb::make_tuple(listed(res.paths), listed(res.skeletons), res.stats.searches, res.stats.settled,
                                  res.stats.seconds, listed(res.first), res.stats.pass_settled);
        },
        nb::arg("lattice"), nb::arg("views"), nb::arg("ports"), nb::arg("obs_list"), nb::arg("iters"),
        nb::arg("overlap_pen"), nb::arg("node_pen"), nb::arg("hist_weight"), nb::arg("hist_decay"),
        nb::arg("turn_pen"), nb::arg("gauss_seidel"), nb::arg("avoid_ports"), nb::arg("relax_order"),
        nb::arg("port_half"), nb::arg("delta"), nb::arg("block_pen"),
        nb::arg("hist_eps"), nb::arg("tol"), nb::arg("negotiated") = nb::none(), nb::arg("first") = nb::none(),
        nb::arg("packed_pass") = true,
        "Negotiates the routes of one group on the shared lattice: (lattice paths, skeletons, searches, "
        "settled states, seconds spent searching, first paths, states settled by the passes for the "
        "searches' bounds). Given the lattice paths of an earlier "
        "negotiation, it fits their bends to their runs instead of negotiating (and has no first paths). "
        "Given `first`, the first paths of a negotiation of the same group on the same lattice with the "
        "same costs in any order, it starts from them instead of routing each route alone. `packed_pass` "
        "off makes the bound's pass read the search's arrays instead of the inputs packed per node, the "
        "same search.");
}
