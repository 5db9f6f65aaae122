// Negotiated routing: conversions between numpy arrays and the engine's lattice.
#include <nanobind/stl/array.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include "common.hpp"
#include "quillmoth/negotiated.hpp"
#include "quillmoth/segments.hpp"

namespace nb = nanobind;
using namespace qmb;
namespace neg = qm::neg;

namespace {

// Differs from the plain flatten-and-convert helpers by its branch for an empty list, which states
// the shape (0, 2) outright, so callers can still index the columns of a path without points.
nb::ndarray<nb::numpy, double> points_out(const std::vector<qm::Point>& pts) {
    std::vector<double> flat;
    flat.reserve(2 * pts.size());
    for (const auto& p : pts) flat.push_back(p.x), flat.push_back(p.y);
    if (flat.empty()) {
        // A Python capsule cannot hold a null pointer, so an empty vector on the heap gives it
        // something to own. The array has no data to point to, and the capsule deletes the vector
        // once the array lets go of it.
        auto* heap = new std::vector<double>();
        nb::capsule owner(heap, [](void* p) noexcept { delete static_cast<std::vector<double>*>(p); });
        std::size_t shape[2] = {0, 2};
        return nb::ndarray<nb::numpy, double>(nullptr, 2, shape, owner);
    }
    return to_numpy(std::move(flat), 2);
}

// Copies the numbers out, so the engine's vector stays valid whatever happens to the Python array
// later.
std::vector<double> values(const nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>& a) {
    return std::vector<double>(a.data(), a.data() + a.shape(0));
}

using Values = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using XY = std::array<double, 2>;

// A Python argument of type XY must be a sequence of exactly two numbers; nanobind refuses other
// lengths before this runs.
qm::Point point(const XY& p) { return {p[0], p[1]}; }
// Creates a Python tuple, so it may be called only while the GIL is held.
nb::tuple xy(const qm::Point& p) { return nb::make_tuple(p.x, p.y); }

// Carries the outcome of neg_route to Python. The lists are Python objects, so a value of this
// type must be created, copied and destroyed with the GIL held; that is why neg_route fills it
// only after the engine call is over.
struct Negotiated {
    nb::list paths, skeletons, first;
    std::int64_t searches = 0, settled = 0, pass_settled = 0;
    double seconds = 0.0;
};

}  // namespace

QM_BIND(bind_negotiated) {
    // No constructor is bound, so Python code obtains a lattice from neg_build_lattice and passes
    // it on to neg_route. The node array is built anew on each access to nodes or positions, so a
    // caller that reads it in a loop should keep the first result.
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
                // offsets starts with 0 so that the neighbours of node i are always entries
                // offsets[i] up to, but not including, offsets[i + 1]. If node 0 has two
                // neighbours and node 1 has one, offsets becomes 0, 2, 3. N nodes give N + 1
                // offsets.
                std::vector<std::int64_t> offsets{0}, nbrs;
                std::vector<double> lengths;
                for (std::size_t i = 0; i < l.size(); ++i) {
                    // The lattice stores four slots per node, indexed by side; walking them
                    // through the order table gives Python the documented order whatever values
                    // the side constants have.
                    for (int s : order) {
                        const std::int32_t j = l.lat.nbr[4 * i + s];
                        // A negative id marks a side without a neighbour. Skipping it here also
                        // means that edge_at is read only for slots that have an edge.
                        if (j < 0) continue;
                        nbrs.push_back(j);
                        // Lengths are stored per edge, not per slot, so the slot is first
                        // translated to its edge. The push sits beside the one for nbrs to keep
                        // both arrays in step.
                        lengths.push_back(l.length[l.edge_at[4 * i + s]]);
                    }
                    // Runs once per node, even for one without neighbours, which then repeats the
                    // previous offset and shows up as an empty range.
                    offsets.push_back(static_cast<std::int64_t>(nbrs.size()));
                }
                return nb::make_tuple(to_numpy(std::move(offsets)), to_numpy(std::move(nbrs)),
                                      to_numpy(std::move(lengths)));
            },
            "(offsets, neighbour ids, edge lengths) with each node's neighbours in the order left, right, "
            "below, above.");

    // nanobind pairs the names with the lambda's parameters by position, and many neighbours share
    // a type, so a swap on one side only would still compile and mix up values. The arguments have
    // no defaults: callers must name all of them, and only cage_margin, cage_layers and cage_step
    // may be None.
    m.def(
        "neg_build_lattice",
        [](Values h_lines, Values v_lines, Points ports, Points tangents, Boxes obstacles, Boxes blockers, double delta,
           std::optional<double> cage_margin, bool behind, bool lane_mids, std::optional<int> cage_layers,
           std::optional<double> cage_step, double step, double tol) {
            neg::LatticeSpec s;
            s.h_lines = values(h_lines);
            s.v_lines = values(v_lines);
            s.ports = to_points(ports);
            s.tangents = to_points(tangents);
            s.obstacles = to_boxes(obstacles);
            s.blockers = to_boxes(blockers);
            s.delta = delta;
            // The three cage settings stay optional in the spec, so None reaches build_lattice as
            // an unset value and not as zero.
            s.cage_margin = cage_margin;
            s.cage_layers = cage_layers;
            s.cage_step = cage_step;
            s.behind = behind;
            s.lane_mids = lane_mids;
            s.step = step;
            s.tol = tol;
            return neg::build_lattice(s);
        },
        nb::kw_only(), nb::arg("h_lines"), nb::arg("v_lines"), nb::arg("ports"), nb::arg("tangents"), nb::arg("obstacles"),
        nb::arg("blockers"), nb::arg("delta"), nb::arg("cage_margin").none(), nb::arg("behind"),
        nb::arg("lane_mids"), nb::arg("cage_layers").none(), nb::arg("cage_step").none(), nb::arg("step"),
        nb::arg("tol"));

    m.def("neg_snap", [](double c, double step) { return neg::round_to_step(c, step); }, nb::arg("c"), nb::arg("step"));

    m.def(
        "neg_nearest",
        [](Points nodes, double x, double y) {
            return static_cast<std::int64_t>(neg::nearest_node(to_points(nodes), {x, y}));
        },
        nb::arg("nodes"), nb::arg("x"), nb::arg("y"),
        "Index of the first node at the least Manhattan distance from (x, y); -1 for no nodes.");

    m.def(
        "neg_port_owners",
        [](Boxes segments, Points ports, double half, double tol) {
            // Segments as rows (x0, y0, x1, y1); a lattice of bare segments.
            neg::SharedLattice l;
            // Builds a throwaway lattice with only positions and edges; its neighbour and length
            // tables stay empty, so port_owners must work from those two alone. Edge e is row e of
            // the input, which makes the result line up with the caller's segments.
            const double* d = segments.data();
            for (std::size_t e = 0; e < segments.shape(0); ++e) {
                // Taken before the two pushes, so it is the index of the segment's first end.
                // Segment 3 gets nodes 6 and 7. End points shared by two segments are stored twice
                // and not merged, which keeps this simple numbering true.
                const auto a = static_cast<std::int32_t>(l.lat.pos.size());
                l.lat.pos.push_back({d[4 * e], d[4 * e + 1]});
                l.lat.pos.push_back({d[4 * e + 2], d[4 * e + 3]});
                l.edges.push_back({a, a + 1});
            }
            return neg::port_owners(l, to_points(ports), half, tol);
        },
        nb::arg("segments"), nb::arg("ports"), nb::arg("half"), nb::arg("tol"),
        "Per segment, the ascending routes whose port squares it meets (ports: start, end per route).");

    m.def(
        "neg_count_crossings",
        [](const std::vector<std::optional<Points>>& paths) {
            std::vector<std::vector<qm::Point>> p;
            p.reserve(paths.size());
            // A route without a path becomes an empty point list and is not dropped, so position k
            // still stands for route k.
            for (const auto& a : paths) p.push_back(a ? to_points(*a) : std::vector<qm::Point>{});
            return neg::count_crossings(p);
        },
        nb::arg("paths"));

    m.def(
        "neg_self_intersections", [](Points path) { return neg::self_intersections(to_points(path)); },
        nb::arg("path"), "(position of a node in the path, side) of every blocked straight pass.");

    m.def(
        "neg_merge_pass_blocks",
        [](const neg::PassBlocks& a, const neg::PassBlocks& b) { return neg::merge_pass_blocks(a, b); },
        nb::arg("a"), nb::arg("b"),
        "Blocked passes (node, side mask), each list ascending by node, as one list; a node in both keeps "
        "the sides of both.");

    // An empty result still comes back with two columns, because it goes through points_out.
    m.def(
        "neg_finalize_simple",
        [](Points path, double ex, double ey) { return points_out(neg::finalize_simple(to_points(path), {ex, ey})); },
        nb::arg("path"), nb::arg("end_x"), nb::arg("end_y"));

    // The eight scalars form two segments in the order a1, a2, b1, b2, and the lambda groups them
    // back into points.
    m.def(
        "neg_seg_crosses",
        [](double a1x, double a1y, double a2x, double a2y, double b1x, double b1y, double b2x, double b2y,
           double tol) { return qm::seg::lattice_segments_meet({a1x, a1y}, {a2x, a2y}, {b1x, b1y}, {b2x, b2y}, tol); },
        nb::arg("a1x"), nb::arg("a1y"), nb::arg("a2x"), nb::arg("a2y"), nb::arg("b1x"), nb::arg("b1y"),
        nb::arg("b2x"), nb::arg("b2y"), nb::arg("tol"));

    m.def(
        "neg_repair_score",
        [](Points path, std::size_t r, const std::vector<std::optional<Points>>& accepted, Boxes real_obs,
           double tol) {
            // A missing route stays std::nullopt here, unlike in neg_count_crossings, where it
            // turns into an empty list. repair_score can thus tell a route that is absent from one
            // without points, and index k still means route k. r is unsigned, so nanobind refuses
            // a negative index from Python.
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

    // The ends, the end port and the bias reference come in as pairs and are read back as tuples,
    // and the three fit values are read as separate attributes although they are stored together.
    // The attributes are read-only, so a changed view has to be built anew.
    nb::class_<neg::RouteView>(m, "NegRouteView", "One route's view of the shared lattice: its ends (lattice nodes), "
                                                   "the search rules its route graph sets and the runs its bends need.")
        .def(
            "__init__",
            [](neg::RouteView* self, XY start, XY end, XY end_port, int start_dir, int end_dir, double first_run,
               double min_run, double end_min_run, XY bias_ref, double bias_weight, double fit_first,
               double fit_interior, double fit_last) {
                // nanobind passes raw memory to __init__, so the object must be constructed in
                // place; assigning to it would use an object that does not exist yet. The braces
                // fill fields in their declared order, which is not the argument order: the fit
                // triple comes before bias_ref here but last in the signature. Reordering the
                // fields of RouteView would need the same change here.
                new (self) neg::RouteView{point(start), point(end), point(end_port), start_dir, end_dir, first_run,
                                          min_run, end_min_run, {fit_first, fit_interior, fit_last}, point(bias_ref),
                                          bias_weight};
            },
            nb::kw_only(), nb::arg("start"), nb::arg("end"), nb::arg("end_port"), nb::arg("start_dir"),
            nb::arg("end_dir"), nb::arg("first_run"), nb::arg("min_run"), nb::arg("end_min_run"), nb::arg("bias_ref"),
            nb::arg("bias_weight"), nb::arg("fit_first"), nb::arg("fit_interior"), nb::arg("fit_last"))
        .def_prop_ro("start", [](const neg::RouteView& v) { return xy(v.start); })
        .def_prop_ro("end", [](const neg::RouteView& v) { return xy(v.end); })
        .def_prop_ro("end_port", [](const neg::RouteView& v) { return xy(v.end_port); })
        .def_ro("start_dir", &neg::RouteView::start_dir)
        .def_ro("end_dir", &neg::RouteView::end_dir)
        .def_ro("first_run", &neg::RouteView::first_run)
        .def_ro("min_run", &neg::RouteView::min_run)
        .def_ro("end_min_run", &neg::RouteView::end_min_run)
        .def_prop_ro("bias_ref", [](const neg::RouteView& v) { return xy(v.bias_ref); })
        .def_ro("bias_weight", &neg::RouteView::bias_weight)
        .def_prop_ro("fit_first", [](const neg::RouteView& v) { return v.fit.first; })
        .def_prop_ro("fit_interior", [](const neg::RouteView& v) { return v.fit.interior; })
        .def_prop_ro("fit_last", [](const neg::RouteView& v) { return v.fit.last; });

    // All arguments are named and none has a default, so a caller states each cost on purpose and
    // cannot confuse the many floats by position.
    nb::class_<neg::NegotiateOptions>(m, "NegotiateOptions", "The costs and passes of one negotiation.")
        .def(
            "__init__",
            [](neg::NegotiateOptions* self, int iters, double overlap_pen, double node_pen, double hist_weight,
               double hist_decay, double turn_pen, double hist_eps, double block_pen, bool gauss_seidel,
               std::vector<std::int32_t> relax_order) {
                // Again constructed in place and filled by declared field order. Most of the
                // values are doubles, so a changed order in the struct would compile and swap
                // penalties silently. relax_order belongs to the lambda and can be moved instead
                // of copied.
                new (self) neg::NegotiateOptions{iters,    overlap_pen, node_pen,  hist_weight,  hist_decay,
                                                 turn_pen, hist_eps,    block_pen, gauss_seidel, std::move(relax_order)};
            },
            nb::kw_only(), nb::arg("iters"), nb::arg("overlap_pen"), nb::arg("node_pen"), nb::arg("hist_weight"),
            nb::arg("hist_decay"), nb::arg("turn_pen"), nb::arg("hist_eps"), nb::arg("block_pen"),
            nb::arg("gauss_seidel"), nb::arg("relax_order"))
        .def_ro("iters", &neg::NegotiateOptions::iters)
        .def_ro("overlap_pen", &neg::NegotiateOptions::overlap_pen)
        .def_ro("node_pen", &neg::NegotiateOptions::node_pen)
        .def_ro("hist_weight", &neg::NegotiateOptions::hist_weight)
        .def_ro("hist_decay", &neg::NegotiateOptions::hist_decay)
        .def_ro("turn_pen", &neg::NegotiateOptions::turn_pen)
        .def_ro("hist_eps", &neg::NegotiateOptions::hist_eps)
        .def_ro("block_pen", &neg::NegotiateOptions::block_pen)
        .def_ro("gauss_seidel", &neg::NegotiateOptions::gauss_seidel)
        .def_ro("relax_order", &neg::NegotiateOptions::relax_order);

    // def_ro stops Python from replacing the lists, but they are ordinary Python lists, so their
    // contents can still be changed by whoever holds the result.
    nb::class_<Negotiated>(m, "Negotiated", "What one engine negotiation of a group hands back.")
        .def_ro("paths", &Negotiated::paths, "The negotiated lattice paths, (K, 2) points or None per route.")
        .def_ro("skeletons", &Negotiated::skeletons, "The finished and repaired routes.")
        .def_ro("first", &Negotiated::first, "The first paths (each route alone); none at all when fitting given paths.")
        .def_ro("searches", &Negotiated::searches)
        .def_ro("settled", &Negotiated::settled, "States the searches settled.")
        .def_ro("pass_settled", &Negotiated::pass_settled, "States settled by the passes for the searches' bounds.")
        .def_ro("seconds", &Negotiated::seconds, "Time spent searching.");

    // Works in four steps: gather the inputs in a GroupSpec, check them, run the engine without
    // the GIL, then turn the result into Python lists. The checks come before the engine call so
    // that bad input raises a normal Python error.
    m.def(
        "neg_route",
        [](const neg::SharedLattice& lat, std::vector<neg::RouteView> views, Points ports, Boxes obs_list,
           neg::NegotiateOptions options, bool avoid_ports, double port_half, double delta, double tol,
           std::optional<std::vector<std::optional<Points>>> negotiated,
           std::optional<std::vector<std::optional<Points>>> first, bool packed_pass) {
            neg::GroupSpec g;
            g.views = std::move(views);
            // Compares with g.views, since views was moved from in the line above. With 3 views
            // the indices 0 to 2 pass; the negative test comes first because the cast would turn
            // -1 into a huge number. An empty relax_order passes. The check must precede the move
            // of options further down.
            for (std::int32_t r : options.relax_order)
                if (r < 0 || static_cast<std::size_t>(r) >= g.views.size())
                    throw std::out_of_range("relax_order holds a route index out of range");
            g.ports = to_points(ports);
            // Route r owns rows 2r and 2r + 1, so 3 routes need exactly 6 ports.
            if (g.ports.size() != 2 * g.views.size()) throw std::invalid_argument("two ports per route expected");
            g.obs_list = to_boxes(obs_list);
            g.avoid_ports = avoid_ports;
            g.port_half = port_half;
            g.delta = delta;
            g.tol = tol;
            g.packed_pass = packed_pass;
            g.opt = std::move(options);
            // Keeps one entry per route: None becomes an unset optional, so later routes do not
            // move up into the place of a missing one.
            auto point_paths = [](const std::vector<std::optional<Points>>& in) {
                neg::PointPaths out;
                for (const auto& p : in) out.push_back(p ? std::optional(to_points(*p)) : std::nullopt);
                return out;
            };
            // The reverse of point_paths, with None for an unset path. It creates Python arrays
            // and lists, so it must not be called inside the block that releases the GIL.
            auto listed = [](const neg::PointPaths& in) {
                nb::list out;
                for (const auto& p : in) out.append(p ? nb::cast(points_out(*p)) : nb::none());
                return out;
            };
            // The engine receives pointers, and a null pointer says that nothing was given,
            // whereas an empty Python list arrives as a pointer to an empty vector. Both vectors
            // are named locals because they have to live until route_group returns.
            const neg::PointPaths given = negotiated ? point_paths(*negotiated) : neg::PointPaths{};
            const neg::PointPaths first_given = first ? point_paths(*first) : neg::PointPaths{};
            neg::GroupResult res;
            {
                // Lets other Python threads run during the search. That is allowed because the
                // engine reads only C++ data here: all arrays were copied into g, given and
                // first_given beforehand. The inner block ends right after the call, so the GIL is
                // back before any list is built; res is declared outside it to survive.
                nb::gil_scoped_release unlocked;
                res = neg::route_group(lat, g, negotiated ? &given : nullptr, first ? &first_given : nullptr);
            }
            // Filled by position: the three lists first, then the counters and the time in the
            // order in which Negotiated declares them.
            return Negotiated{listed(res.paths),   listed(res.skeletons), listed(res.first),
                              res.stats.searches,  res.stats.settled,     res.stats.pass_settled,
                              res.stats.seconds};
        },
        nb::arg("lattice"), nb::arg("views"), nb::arg("ports"), nb::arg("obs_list"), nb::arg("options"),
        nb::kw_only(), nb::arg("avoid_ports"), nb::arg("port_half"), nb::arg("delta"), nb::arg("tol"),
        nb::arg("negotiated") = nb::none(), nb::arg("first") = nb::none(), nb::arg("packed_pass") = true,
        "Negotiates the routes of one group on the shared lattice (one view per route, the ports start, end "
        "per route). Given the lattice paths of an earlier "
        "negotiation, it fits their bends to their runs instead of negotiating (and has no first paths). "
        "Given `first`, the first paths of a negotiation of the same group on the same lattice with the "
        "same costs in any order, it starts from them instead of routing each route alone. `packed_pass` "
        "off makes the bound's pass read the search's arrays instead of the inputs packed per node, the "
        "same search.");
}
