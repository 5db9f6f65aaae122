/*
 * Makes the polyline checks and clean-up functions callable from Python. Each call converts its
 * points with to_points, runs one library function, and returns either a plain value or a new
 * array. Arrays are built here by moving a flat vector to the heap and giving numpy a capsule that
 * frees it. The points passed in are not altered, and no state survives a call.
 */
#include <nanobind/stl/optional.h>
#include <nanobind/stl/vector.h>

#include "common.hpp"
#include "quillmoth/polyline.hpp"

namespace nb = nanobind;
using namespace qmb;

namespace {

// Returns an (N, 2) array with the points in their given order. The flat vector alternates x and
// y, as the row layout of the array expects.
nb::ndarray<nb::numpy, double> points_to_numpy(const std::vector<qm::Point>& pts) {
    std::vector<double> flat;
    flat.reserve(2 * pts.size());
    for (const qm::Point& p : pts) {
        flat.push_back(p.x);
        flat.push_back(p.y);
    }
    // to_numpy shapes by cols, so an empty list still comes back as (0, 2).
    auto* heap = new std::vector<double>(std::move(flat));
    // The array only borrows the vector's buffer. The capsule owns the vector and deletes it when
    // the last array using it is gone, so the data outlives this function.
    nb::capsule owner(heap, [](void* p) noexcept { delete static_cast<std::vector<double>*>(p); });
    // The row count comes from pts, not from the buffer, so an empty list gives the shape (0, 2).
    std::size_t shape[2] = {pts.size(), 2};
    return nb::ndarray<nb::numpy, double>(heap->data(), 2, shape, owner);
}

}  // namespace

QM_BIND(bind_polyline) {
    m.def(
        "self_crossing_pairs",
        [](Points pts, double axis_tol) {
            auto pairs = qm::self_crossing_pairs(to_points(pts), axis_tol);
            std::vector<std::int32_t> flat;
            flat.reserve(2 * pairs.size());
            // Pairs (0, 2) and (1, 4) become 0, 2, 1, 4 and are read back as two rows of two.
            for (auto [i, j] : pairs) {
                flat.push_back(i);
                flat.push_back(j);
            }
            // The local vector would be destroyed on return while numpy still pointed into it, so
            // its contents move to the heap under a capsule. The element type in the deleter must
            // match the one allocated here.
            auto* heap = new std::vector<std::int32_t>(std::move(flat));
            nb::capsule owner(heap, [](void* p) noexcept { delete static_cast<std::vector<std::int32_t>*>(p); });
            // pairs is still intact at this point, because only flat was moved. Without crossings
            // the shape is (0, 2).
            std::size_t shape[2] = {pairs.size(), 2};
            return nb::ndarray<nb::numpy, std::int32_t>(heap->data(), 2, shape, owner);
        },
        nb::arg("points"), nb::arg("axis_tol"),
        "(K, 2) int32 array of the segment pairs (i, j), j >= i + 2, where one horizontal and one\n"
        "vertical segment (axis tests strict under axis_tol) cross strictly inside both.");
    m.def(
        "count_self_crossings",
        [](Points pts, double axis_tol) { return qm::count_self_crossings(to_points(pts), axis_tol); },
        nb::arg("points"), nb::arg("axis_tol"), "Number of rows self_crossing_pairs would return.");
    // degenerate_sq is compared with a squared length while tol is a plain distance. To treat
    // segments shorter than 0.01 as points, pass 0.0001.
    m.def(
        "first_segment_within",
        [](Points pts, double wx, double wy, double tol, double degenerate_sq) {
            return qm::first_segment_within(to_points(pts), {wx, wy}, tol, degenerate_sq);
        },
        nb::arg("points"), nb::arg("wx"), nb::arg("wy"), nb::arg("tol"), nb::arg("degenerate_sq"),
        "Index of the first segment within tol (inclusive) of (wx, wy), or -1. Segments with squared\n"
        "length below degenerate_sq are measured as their first point.");
    m.def(
        "first_oblique_segment",
        [](Points pts, double eps) { return qm::first_oblique_segment(to_points(pts), eps); },
        nb::arg("points"), nb::arg("eps"), "Index of the first segment with |dx| > eps and |dy| > eps, or -1.");
    m.def(
        "polyline_manhattan_length", [](Points pts) { return qm::manhattan_length(to_points(pts)); }, nb::arg("points"),
        "Sum of |dx| + |dy| over the segments, in segment order.");
    // Distances are taken from the last point kept, not from the previous input point. With tol 1
    // and points at x = 0, 0.6 and 1.2 on one line, 0.6 is dropped and 1.2 stays, since it is 1.2
    // away from 0.
    m.def(
        "polyline_dedupe", [](Points pts, double tol) { return points_to_numpy(qm::dedupe(to_points(pts), tol)); },
        nb::arg("points"), nb::arg("tol"),
        "(K, 2) copy without the points within tol (inclusive) of the last point kept.");
    m.def(
        "polyline_drop_collinear",
        [](Points pts, double tol, double chord_tol) {
            return points_to_numpy(qm::drop_collinear(to_points(pts), tol, chord_tol));
        },
        nb::arg("points"), nb::arg("tol"), nb::arg("chord_tol"),
        "(K, 2) copy without the interior points within tol of the line through the last kept\n"
        "point and the next point (or whose chord is shorter than chord_tol).");
    m.def(
        "join_runways",
        [](Points pts, Points hints, double match_tol) {
            // The result has one entry per hint, in the order of the hints. The optional and
            // vector headers included at the top are what lets nanobind turn it into a list with
            // None entries.
            return qm::join_runways(to_points(pts), to_points(hints), match_tol);
        },
        nb::arg("points"), nb::arg("hints"), nb::arg("match_tol"),
        "Per hint: the shorter straight run (|dx| + |dy|) at the interior vertex nearest to it in\n"
        "|dx| + |dy| (first on ties), or None when that vertex is an end or farther than match_tol.");
}
