/*
 * Gives Python a single segment-against-box test and an index that holds many boxes for repeated
 * queries. The free function checks its numbers and answers for one pair. The index is built from
 * an array of boxes, can be extended by insert, and is then asked about one segment or about a
 * whole polyline. An insert affects the queries made after it.
 */
#include <nanobind/stl/array.h>
#include <nanobind/stl/vector.h>

#include <stdexcept>

#include "common.hpp"

namespace nb = nanobind;
using namespace qmb;

QM_BIND(bind_geometry) {
    m.def(
        "segment_meets_box",
        [](double x0, double y0, double x1, double y1, std::array<double, 4> box, double tol) {
            qm::Point a{x0, y0}, b{x1, y1};
            qm::Box bx{box[0], box[1], box[2], box[3]};
            // These checks come before the test because comparisons with NaN are false, so a NaN
            // coordinate could yield an answer that looks valid. The text argument names the input
            // concerned.
            qm::require_finite(a, "segment start");
            qm::require_finite(b, "segment end");
            qm::require_finite(bx, "box");
            qm::require_finite(tol, "tolerance");
            return qm::segment_meets_box(a, b, bx, tol);
        },
        nb::arg("x0"), nb::arg("y0"), nb::arg("x1"), nb::arg("y1"), nb::arg("box"), nb::arg("tol") = 0.0,
        "True when the segment meets the open interior of the box shrunk by tol.");

    // nanobind hands __init__ raw storage for the object, so the index is constructed in place
    // with placement new. Assigning to *self instead would act on an object that does not exist
    // yet.
    nb::class_<qm::BoxIndex>(m, "BoxIndex")
        .def(
            "__init__", [](qm::BoxIndex* self, Boxes boxes) { new (self) qm::BoxIndex(to_boxes(boxes)); },
            nb::arg("boxes"), "Index over an (M, 4) float64 array of [x_min, y_min, x_max, y_max] rows.")
        .def("__len__", &qm::BoxIndex::size)
        .def(
            "insert", [](qm::BoxIndex& ix, Boxes boxes) { ix.insert(to_boxes(boxes)); }, nb::arg("boxes"),
            "Adds the rows of an (M, 4) array; they are numbered after the boxes already held.")
        .def(
            "blocked",
            [](const qm::BoxIndex& ix, double x0, double y0, double x1, double y1, double tol) {
                return ix.blocked({x0, y0}, {x1, y1}, tol);
            },
            nb::arg("x0"), nb::arg("y0"), nb::arg("x1"), nb::arg("y1"), nb::arg("tol") = 0.0)
        .def(
            "hits",
            [](const qm::BoxIndex& ix, double x0, double y0, double x1, double y1, double tol) {
                return ix.hits({x0, y0}, {x1, y1}, tol);
            },
            nb::arg("x0"), nb::arg("y0"), nb::arg("x1"), nb::arg("y1"), nb::arg("tol") = 0.0)
        .def(
            "blocked_segments",
            [](const qm::BoxIndex& ix, Points pts, double tol) {
                auto p = to_points(pts);
                // N points have N - 1 segments: 3 points give 2 flags, and 0 or 1 point gives
                // none. The size is unsigned, so 0 - 1 would wrap to a huge length without the
                // test. The loop compares i + 1 with the size for the same reason.
                std::vector<bool> flags(p.size() > 0 ? p.size() - 1 : 0);
                for (std::size_t i = 0; i + 1 < p.size(); ++i) flags[i] = ix.blocked(p[i], p[i + 1], tol);
                // std::vector<bool> packs its values as bits and has no plain bool buffer to hand
                // out, hence a separate conversion from the one used for numbers.
                return to_numpy_bool(flags);
            },
            nb::arg("points"), nb::arg("tol") = 0.0,
            "Per segment of an (N, 2) polyline: does it meet any box (bool, length N - 1)?");
}
