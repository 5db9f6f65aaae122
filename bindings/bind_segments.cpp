/*
 * Lets Python have a set of routes judged, get keep-out boxes around ports and run single segment
 * tests. The array bindings copy their numpy input into engine vectors, make one engine call and
 * hand back a bound object, an array or a plain value. A port, tangent or box argument left at
 * None reaches the judge as an empty vector. Row counts are compared before raw array data is
 * indexed, and a mismatch surfaces in Python as ValueError.
 */
#include <nanobind/stl/array.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "common.hpp"
#include "quillmoth/keepouts.hpp"
#include "quillmoth/segments.hpp"

namespace nb = nanobind;
using namespace qmb;

namespace {

using PortArray = nb::ndarray<const double, nb::shape<-1, 2, 2>, nb::c_contig, nb::device::cpu>;

// Turns one (routes, 2, 2) array into a start and end pair per route, in route order. Centres and
// tangents both come through here, so `what` carries the argument's name into the error text. None
// gives an empty result, which differs from a given array as soon as there is one route.
std::vector<std::pair<qm::Point, qm::Point>> port_pairs(const std::optional<PortArray>& a, std::size_t routes,
                                                        const char* what) {
    std::vector<std::pair<qm::Point, qm::Point>> out;
    if (!a) return out;
    // The loop below runs to the route count, not to the array's own length, so a shorter array
    // would be read past its end without this test.
    if (a->shape(0) != routes) {
        throw std::invalid_argument(std::string(what) + " must have one (2, 2) row per route: " +
                                    std::to_string(a->shape(0)) + " rows for " + std::to_string(routes) + " routes");
    }
    // The shape and c_contig constraints make the data one dense run of four doubles per row.
    // Route 2 has its start x and y in d[8] and d[9], its end x and y in d[10] and d[11].
    const double* d = a->data();
    for (std::size_t r = 0; r < routes; ++r) {
        out.push_back({{d[4 * r], d[4 * r + 1]}, {d[4 * r + 2], d[4 * r + 3]}});
        // A route with non-finite points is reported as `missing` in its verdict; port values are
        // instead checked here, before any judging starts.
        qm::require_finite(out.back().first, what);
        qm::require_finite(out.back().second, what);
    }
    return out;
}

}  // namespace

// The classes are registered ahead of the functions, so that nanobind already knows the Python
// name of Verdict when it writes the signature of judge_routes.
QM_BIND(bind_segments) {
    // Fields bound with def_ro can be read but not assigned from Python; `faulty` goes through
    // def_prop_ro, so the engine function runs at each access.
    nb::class_<qm::seg::RouteVerdict>(m, "RouteVerdict", "Faults of one route, as judge_routes found them.")
        .def_ro("route", &qm::seg::RouteVerdict::route)
        .def_ro("missing", &qm::seg::RouteVerdict::missing, "not made, fewer than 2 points, or not finite")
        .def_ro("off_ports", &qm::seg::RouteVerdict::off_ports)
        .def_ro("oblique", &qm::seg::RouteVerdict::oblique)
        .def_ro("wrong_way", &qm::seg::RouteVerdict::wrong_way, "port legs not along their tangents (0 to 2)")
        .def_ro("runway", &qm::seg::RouteVerdict::runway, "port legs shorter than one runway (0 to 2)")
        .def_ro("short_segments", &qm::seg::RouteVerdict::short_segments)
        .def_ro("self_crossings", &qm::seg::RouteVerdict::self_crossings)
        .def_ro("self_overlaps", &qm::seg::RouteVerdict::self_overlaps)
        .def_ro("boxes", &qm::seg::RouteVerdict::boxes, "indices of the boxes entered, ascending")
        .def_ro("turns", &qm::seg::RouteVerdict::turns)
        .def_ro("length", &qm::seg::RouteVerdict::length)
        .def_prop_ro("faulty", &qm::seg::RouteVerdict::faulty);

    // With nothing too close, `gap` is inf, so a plain comparison with a distance works without a
    // None case; `required` has a meaning only where a gap was found.
    nb::class_<qm::seg::PairVerdict>(m, "PairVerdict", "Faults between two routes a < b.")
        .def_ro("a", &qm::seg::PairVerdict::a)
        .def_ro("b", &qm::seg::PairVerdict::b)
        .def_ro("crossings", &qm::seg::PairVerdict::crossings)
        .def_ro("tight", &qm::seg::PairVerdict::tight)
        .def_ro("overlaps", &qm::seg::PairVerdict::overlaps)
        .def_ro("touches", &qm::seg::PairVerdict::touches)
        .def_ro("gap", &qm::seg::PairVerdict::gap, "smallest distance below the required one (inf: none)")
        .def_ro("port_gap", &qm::seg::PairVerdict::port_gap, "the same, from a port of one to the other")
        .def_ro("required", &qm::seg::PairVerdict::required, "the distance required where gap was found")
        .def_ro("a_behind", &qm::seg::PairVerdict::a_behind,
                "ports of b that a passes behind, through the zone where the port's device stands")
        .def_ro("b_behind", &qm::seg::PairVerdict::b_behind, "ports of a that b passes behind");

    // The vector caster builds a Python list on each read, so a loop should fetch `routes` once,
    // and appending to that list leaves the verdict unchanged.
    nb::class_<qm::seg::Verdict>(m, "Verdict", "judge_routes' finding: one RouteVerdict per route, faulty pairs.")
        .def_ro("routes", &qm::seg::Verdict::routes)
        .def_ro("pairs", &qm::seg::Verdict::pairs)
        .def_prop_ro("clean", &qm::seg::Verdict::clean);

    // judge_routes(routes, port_centers=None, port_tangents=None, boxes=None, *, box_tol=5e-4, axis_tol=1e-3,
    //              spacing=0.0, runway=0.0, crossing_arm=0.0) -> Verdict
    //   routes: list of (K, 2) float64 arrays, None for a route that was not made;
    //   port_centers / port_tangents: (B, 2, 2) arrays, [i, 0] the start and [i, 1] the end;
    //   boxes: (M, 4) [x_min, y_min, x_max, y_max]; spacing: centre-to-centre distance the
    //   routes keep (0: not tested); runway: straight run one bend needs (0: not tested).
    //   With ports, tangents and a spacing, a pair also counts the ports of one that the
    //   other passes behind (runway + spacing deep, spacing to either side).
    m.def(
        "judge_routes",
        [](const std::vector<std::optional<Points>>& routes, std::optional<PortArray> port_centers,
           std::optional<PortArray> port_tangents, std::optional<Boxes> boxes, double box_tol, double axis_tol,
           double spacing, double runway, double crossing_arm) {
            qm::seg::VerdictInput in;
            in.routes.reserve(routes.size());
            // A None route still takes its slot as an empty point list, so indices stay aligned
            // with the caller's list and with the port rows. For [A, None, C], C remains route 2
            // and route 1 comes out as missing.
            for (const auto& r : routes) in.routes.push_back(r ? to_points(*r) : std::vector<qm::Point>{});
            in.ports = port_pairs(port_centers, routes.size(), "port_centers");
            in.tangents = port_pairs(port_tangents, routes.size(), "port_tangents");
            if (boxes) in.boxes = to_boxes(*boxes);
            in.box_tol = box_tol;
            in.axis_tol = axis_tol;
            in.spacing = spacing;
            in.runway = runway;
            in.crossing_arm = crossing_arm;
            // No call guard releases the GIL, so other Python threads wait until the judge
            // returns.
            return qm::seg::judge(in);
        },
        nb::arg("routes"), nb::arg("port_centers").none() = nb::none(), nb::arg("port_tangents").none() = nb::none(),
        nb::arg("boxes").none() = nb::none(), nb::kw_only(), nb::arg("box_tol") = qm::seg::kHalfDbuUm,
        nb::arg("axis_tol") = qm::seg::kAxisTolUm, nb::arg("spacing") = 0.0, nb::arg("runway") = 0.0, nb::arg("crossing_arm") = 0.0,
        "One verdict over a set of routes: per route (ports, axes, tangents, runways, bends, self contacts, "
        "boxes) and per faulty pair (crossings, overlaps, touches, closer than spacing anywhere, behind a port).");

    // port_keepout_boxes(ports, tangents, owners, spacing, runway, behind_only=False) -> (P, 4) boxes:
    //   ports / tangents (P, 2) float64, owners (P,) int32 route index of each port;
    //   behind_only: only the part behind each port, where its device stands.
    m.def(
        "port_keepout_boxes",
        [](Points ports, Points tangents, nb::ndarray<const std::int32_t, nb::shape<-1>, nb::c_contig, nb::device::cpu> owners,
           double spacing, double runway, bool behind_only) {
            const auto at = to_points(ports), tan = to_points(tangents);
            // owners is indexed through its raw pointer below, and tan by the length of at, so all
            // three lengths have to agree first.
            if (tan.size() != at.size() || owners.shape(0) != at.size()) {
                throw std::invalid_argument("ports, tangents and owners must have one row per port");
            }
            std::vector<qm::keepouts::Port> ps;
            ps.reserve(at.size());
            for (std::size_t k = 0; k < at.size(); ++k) ps.push_back({at[k], tan[k], owners.data()[k]});
            std::vector<double> flat;
            // Both branches take the same ports and distances; the flag only selects which zone is
            // built around them.
            const auto boxes = behind_only ? qm::keepouts::behind_zones(ps, spacing, runway)
                                           : qm::keepouts::port_boxes(ps, spacing, runway);
            for (const qm::Box& b : boxes) {
                // This is the column order judge_routes takes for `boxes`, so the resulting array
                // can be passed there as it is.
                flat.insert(flat.end(), {b.x_min, b.y_min, b.x_max, b.y_max});
            }
            // The vector is flat, so the column count goes along: 8 numbers make 2 boxes of 4
            // columns. flat is given up by the move and must not be read afterwards.
            return to_numpy(std::move(flat), 4);
        },
        nb::arg("ports"), nb::arg("tangents"), nb::arg("owners"), nb::kw_only(), nb::arg("spacing"), nb::arg("runway"),
        nb::arg("behind_only") = false,
        "Keep-out box of every port: spacing behind, runway ahead, spacing across cut back to other routes' ports; "
        "with behind_only, the part behind the port alone.");

    m.def("rounding_tol", &qm::seg::rounding_tol, nb::arg("scale"),
          "How far a coordinate of magnitude scale may sit from where it was meant to be: half a database "
          "unit plus the float32 steps there.");

    // These are Python copies of engine constants, set at import; assigning to them in Python does
    // not change what the engine uses.
    m.attr("ALONG_TANGENT_COS") = qm::seg::kAlongTangentCos;
    m.attr("HALF_DBU_UM") = qm::seg::kHalfDbuUm;
    m.attr("PORT_LANDING_TOL_UM") = qm::seg::kPortLandingTol;

    // For (0,0)-(10,0) and (5,-5)-(5,5) the meeting point lies at parameter 0.5 of both, a
    // crossing. Since eps is a fraction, 0.01 excludes 0.1 at each end of a segment 10 long.
    m.def(
        "seg_cross",
        [](double a1x, double a1y, double a2x, double a2y, double b1x, double b1y, double b2x, double b2y,
           double eps) { return qm::seg::proper_crossing({a1x, a1y}, {a2x, a2y}, {b1x, b1y}, {b2x, b2y}, eps); },
        nb::arg("a1x"), nb::arg("a1y"), nb::arg("a2x"), nb::arg("a2y"), nb::arg("b1x"), nb::arg("b1y"),
        nb::arg("b2x"), nb::arg("b2y"), nb::arg("eps") = qm::seg::kContactTol,
        "Segments a1-a2 and b1-b2 cross strictly inside both, eps of each parameter range from its ends.");
    // Here tol is a length, not a fraction. (0,0)-(10,0) and (6,0)-(15,0) share 4 and overlap; if
    // the second starts at (10,0) they share nothing and do not.
    m.def(
        "seg_overlap",
        [](double a1x, double a1y, double a2x, double a2y, double b1x, double b1y, double b2x, double b2y,
           double tol) { return qm::seg::collinear_overlap({a1x, a1y}, {a2x, a2y}, {b1x, b1y}, {b2x, b2y}, tol); },
        nb::arg("a1x"), nb::arg("a1y"), nb::arg("a2x"), nb::arg("a2y"), nb::arg("b1x"), nb::arg("b1y"),
        nb::arg("b2x"), nb::arg("b2y"), nb::arg("tol") = qm::seg::kContactTol,
        "Segments on one horizontal or vertical line (within tol) sharing more than tol of it.");
    // The counts cut the stacked points into routes: [3, 2] makes points 0 to 2 route 0 and points
    // 3 to 4 route 1, with no segment from point 2 to point 3. They should add up to the number of
    // points.
    m.def(
        "any_route_crossing",
        [](Points pts, std::vector<std::int64_t> counts, double eps, double tol) {
            return qm::seg::any_route_crossing(to_points(pts), counts, eps, tol);
        },
        nb::arg("points"), nb::arg("counts"), nb::arg("eps") = qm::seg::kContactTol,
        nb::arg("tol") = qm::seg::kContactTol,
        "Whether the routes (points stacked, counts[i] points for route i) cross or overlap themselves\n"
        "(non-adjacent segments) or each other.");
    // A result holding (0, 0, 2) and (0, 2, 1) says that route 0 meets itself in two segment pairs
    // and route 2 in one; pairs without a fault are absent.
    m.def(
        "faulty_route_pairs",
        [](Points pts, std::vector<std::int64_t> counts, double eps, double tol) {
            return qm::seg::faulty_route_pairs(to_points(pts), counts, eps, tol);
        },
        nb::arg("points"), nb::arg("counts"), nb::arg("eps") = qm::seg::kContactTol,
        nb::arg("tol") = qm::seg::kContactTol,
        "(i, j, n) for each pair i <= j of routes with n > 0 crossing or overlapping segment pairs\n"
        "(i == j: the route with itself).");
}
