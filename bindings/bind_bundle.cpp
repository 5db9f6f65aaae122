/*
 * Exposes the bundle geometry and keep-out box functions to Python. Each binding turns its numpy
 * arguments into engine vectors, makes one call into qm::bundle or qm::keepouts, and hands back
 * either a plain value, a small read-only result object or a new array. Point and box results are
 * first flattened row by row by the two helpers at the top, so the column order fixed there is
 * what Python sees. The bindings keep no state between calls.
 */
#include <nanobind/stl/array.h>
#include <nanobind/stl/vector.h>

#include <array>

#include "common.hpp"
#include "quillmoth/bundle.hpp"
#include "quillmoth/keepouts.hpp"

namespace nb = nanobind;
using namespace qmb;

namespace {

// Interleaves the coordinates, since to_numpy is told only the column count: (1, 2) and (3, 4)
// become 1, 2, 3, 4 and then two rows of two.
nb::ndarray<nb::numpy, double> points_out(const std::vector<qm::Point>& pts) {
    std::vector<double> flat;
    flat.reserve(2 * pts.size());
    for (const auto& p : pts) {
        flat.push_back(p.x);
        flat.push_back(p.y);
    }
    return to_numpy(std::move(flat), 2);
}

// The column order x_min, y_min, x_max, y_max is a contract with Python callers; changing it here
// would shift the meaning of each column without an error.
nb::ndarray<nb::numpy, double> boxes_out(const std::vector<qm::Box>& boxes) {
    std::vector<double> flat;
    flat.reserve(4 * boxes.size());
    for (const auto& b : boxes) flat.insert(flat.end(), {b.x_min, b.y_min, b.x_max, b.y_max});
    return to_numpy(std::move(flat), 4);
}

}  // namespace

QM_BIND(bind_bundle) {
    m.def(
        "bundle_collapse", [](Points pts) { return points_out(qm::bundle::collapse(to_points(pts))); },
        nb::arg("points"), "The polyline without repeated points and without straight-on interior points.");

    m.def(
        "bundle_offset_skeleton",
        [](Points backbone, double start_offset, double end_offset, double connect_offset,
           std::vector<bool> flipped) {
            return points_out(
                qm::bundle::offset_skeleton(to_points(backbone), start_offset, end_offset, connect_offset, flipped));
        },
        nb::arg("backbone"), nb::arg("start_offset"), nb::arg("end_offset"), nb::arg("connect_offset"),
        nb::arg("flipped"), "Lateral offset of a Manhattan backbone into one bundle member (M, 2).");

    m.def(
        "bundle_reversed_segments",
        [](Points backbone, Points trial) {
            return qm::bundle::reversed_segments(to_points(backbone), to_points(trial));
        },
        nb::arg("backbone"), nb::arg("trial"), "Interior segments the trial runs against the backbone.");

    m.def(
        "bundle_count_crossings",
        [](Points a, Points b, double axis_tol) {
            return qm::bundle::count_crossings(to_points(a), to_points(b), axis_tol);
        },
        nb::arg("a"), nb::arg("b"), nb::arg("axis_tol") = 1e-9,
        "Proper crossings between the axis-parallel segments of two polylines.");

    // nanobind can hand a C++ object to Python only if its type is registered, so the class is
    // bound next to the function whose result it describes. Python can read the two fields but not
    // assign them.
    nb::class_<qm::bundle::MemberCrossing>(m, "BundleMemberCrossing")
        .def_ro("first", &qm::bundle::MemberCrossing::first)
        .def_ro("second", &qm::bundle::MemberCrossing::second);
    m.def(
        "bundle_first_unforced_crossing",
        [](std::vector<Points> members, std::vector<double> start_offsets, std::vector<double> end_offsets,
           double axis_tol) {
            // Members may differ in length, so they come as a list of arrays and are converted one
            // by one. The order is kept: entry k of pts is member k of the caller's list, which
            // start_offsets and end_offsets also follow.
            std::vector<std::vector<qm::Point>> pts;
            pts.reserve(members.size());
            for (const Points& p : members) pts.push_back(to_points(p));
            return qm::bundle::first_unforced_crossing(pts, start_offsets, end_offsets, axis_tol);
        },
        nb::arg("members"), nb::arg("start_offsets"), nb::arg("end_offsets"), nb::arg("axis_tol") = 1e-9,
        "Two members that cross although their offsets at both ends keep them in order (first -1: none).");

    m.def(
        "bundle_keepout_boxes",
        [](Points skeleton, double half_interior, double half_port, bool nested_rows) {
            // nested_rows stands after kw_only in the argument list, so Python has to name it. A
            // skeleton of 4 points gives 3 rows.
            return boxes_out(qm::keepouts::keepout_boxes(to_points(skeleton), half_interior, half_port, nested_rows));
        },
        nb::arg("skeleton"), nb::arg("half_interior"), nb::arg("half_port"), nb::kw_only(), nb::arg("nested_rows") = false,
        "One keep-out box per skeleton segment, (N - 1, 4).");

    nb::class_<qm::bundle::MemberFaults>(m, "MemberFaults")
        .def_ro("short_runs", &qm::bundle::MemberFaults::short_runs)
        .def_ro("contact_a", &qm::bundle::MemberFaults::contact_a)
        .def_ro("contact_b", &qm::bundle::MemberFaults::contact_b);

    m.def(
        "bundle_member_faults",
        [](std::vector<Points> members, double delta) {
            // The same list-of-arrays conversion as for the crossing test, so the member indices
            // in the result count along the caller's list.
            std::vector<std::vector<qm::Point>> pts;
            pts.reserve(members.size());
            for (const auto& p : members) pts.push_back(to_points(p));
            return qm::bundle::member_faults(pts, delta);
        },
        nb::arg("members"), nb::arg("delta"),
        "Short runs over all members and the first member pair in contact, as MemberFaults.");

    m.def(
        "bundle_grow_boxes",
        [](Boxes boxes, double margin) { return boxes_out(qm::keepouts::grow_boxes(to_boxes(boxes), margin)); },
        nb::arg("boxes"), nb::arg("margin"), "Boxes grown by margin on every side.");

    m.def(
        "bundle_boxes_meeting_rect",
        [](Boxes boxes, std::array<double, 4> rect) {
            // The std::array parameter makes nanobind accept a sequence of exactly four numbers
            // and refuse other lengths before the lambda runs, so the four reads stay in range.
            return qm::keepouts::boxes_meeting_rect(to_boxes(boxes), {rect[0], rect[1], rect[2], rect[3]});
        },
        nb::arg("boxes"), nb::arg("rect"), "Indices of the boxes meeting the closed rectangle.");
}
