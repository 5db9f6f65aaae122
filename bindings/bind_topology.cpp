/*
 * Exposes segment and route contact tests to Python as stateless functions. Two take single
 * segments as plain coordinates, two take stacked routes that are converted to engine points on
 * each call. The geometry is decided in the engine; the code here only regroups arguments and
 * supplies default tolerances.
 */
#include <nanobind/stl/array.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <vector>

#include "common.hpp"
#include "quillmoth/segments.hpp"

namespace nb = nanobind;
using namespace qmb;

QM_BIND(bind_topology) {
    // Touching is not crossing: (5,0)-(5,5) meets (0,0)-(10,0) at its own parameter 0, which eps
    // shuts out.
    m.def(
        "seg_cross",
        [](double a1x, double a1y, double a2x, double a2y, double b1x, double b1y, double b2x, double b2y,
           double eps) { return qm::seg::proper_crossing({a1x, a1y}, {a2x, a2y}, {b1x, b1y}, {b2x, b2y}, eps); },
        nb::arg("a1x"), nb::arg("a1y"), nb::arg("a2x"), nb::arg("a2y"), nb::arg("b1x"), nb::arg("b1y"),
        nb::arg("b2x"), nb::arg("b2y"), nb::arg("eps") = qm::seg::kContactTol,
        "Segments a1-a2 and b1-b2 cross strictly inside both, eps of each parameter range from its ends.");
    // Two collinear diagonal segments do not count, as the test covers horizontal and vertical
    // lines only.
    m.def(
        "seg_overlap",
        [](double a1x, double a1y, double a2x, double a2y, double b1x, double b1y, double b2x, double b2y,
           double tol) { return qm::seg::collinear_overlap({a1x, a1y}, {a2x, a2y}, {b1x, b1y}, {b2x, b2y}, tol); },
        nb::arg("a1x"), nb::arg("a1y"), nb::arg("a2x"), nb::arg("a2y"), nb::arg("b1x"), nb::arg("b1y"),
        nb::arg("b2x"), nb::arg("b2y"), nb::arg("tol") = qm::seg::kContactTol,
        "Segments on one horizontal or vertical line (within tol) sharing more than tol of it.");
    // Neighbouring segments of a route share a corner, so they are left out of the test against
    // itself.
    m.def(
        "any_route_crossing",
        [](Points pts, std::vector<std::int64_t> counts, double eps, double tol) {
            return qm::seg::any_route_crossing(to_points(pts), counts, eps, tol);
        },
        nb::arg("points"), nb::arg("counts"), nb::arg("eps") = qm::seg::kContactTol,
        nb::arg("tol") = qm::seg::kContactTol,
        "Whether the routes (points stacked, counts[i] points for route i) cross or overlap themselves\n"
        "(non-adjacent segments) or each other.");
    // The count n is per segment pair, so two routes crossing at three places give one entry with
    // n = 3.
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
