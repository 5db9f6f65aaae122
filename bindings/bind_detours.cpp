/*
 * Exposes the detour shapes and the clearance measurements that go with them to Python. The shape
 * bindings take a corner list and return a new one, leaving the input array as it was. The ray and
 * distance bindings measure against segments and boxes, both passed as four-column rows, and
 * report infinity where there is nothing to meet. Arrays are converted to engine types on each
 * call, and nothing is kept between calls.
 */
#include <nanobind/stl/array.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/vector.h>

#include <array>
#include <optional>

#include "common.hpp"
#include "quillmoth/clearance.hpp"
#include "quillmoth/detours.hpp"

namespace nb = nanobind;
using namespace qmb;

namespace {

// Writes x and y alternately so that a column count of 2 restores one corner per row; a list of K
// corners fills 2K values.
nb::ndarray<nb::numpy, double> corners_out(const std::vector<qm::Point>& pts) {
    std::vector<double> flat;
    flat.reserve(2 * pts.size());
    for (const qm::Point& p : pts) {
        flat.push_back(p.x);
        flat.push_back(p.y);
    }
    return to_numpy(std::move(flat), 2);
}

// Rows (ax, ay, bx, by), one per segment.
std::vector<qm::Segment> to_segments(const Boxes& a) {
    // Segments share the four-column array type of boxes, but the columns mean two end points
    // here, not a lower and an upper corner, so a segment may run in either direction. Row i
    // starts at value 4i: row 1 is read from values 4 to 7. Zero rows give an empty vector.
    std::vector<qm::Segment> out(a.shape(0));
    const double* d = a.data();
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = {{d[4 * i], d[4 * i + 1]}, {d[4 * i + 2], d[4 * i + 3]}};
    return out;
}

}  // namespace

QM_BIND(bind_detours) {
    m.def(
        "detour_collapse",
        [](Points pts, double atol, double rtol) {
            return corners_out(qm::collapse_corners(to_points(pts), atol, rtol));
        },
        nb::arg("points"), nb::arg("atol"), nb::arg("rtol"),
        "(K, 2) corner list of routed points: repeats (|p - q| <= atol + rtol*|q| per coordinate) and\n"
        "points where the horizontal class (|dx| > |dy|) does not change are dropped.");
    m.def(
        "detour_staple",
        [](Points pts, double depth, double off, double off_hi, double side) {
            return corners_out(qm::straight_staple(to_points(pts), depth, off, off_hi, side));
        },
        nb::arg("corners"), nb::arg("depth"), nb::arg("off"), nb::arg("off_hi"), nb::arg("side"),
        "Six-point staple on the straight run from the first to the last corner.");
    // One corner goes out and three come in, which is where K + 2 comes from: a list of 5 corners
    // returns 7. Indices behind ci therefore move up by two, and a caller that edits several
    // corners has to allow for that.
    m.def(
        "detour_stair",
        [](Points pts, std::int64_t ci, double delta, double step) {
            return corners_out(qm::corner_stair(to_points(pts), ci, delta, step));
        },
        nb::arg("corners"), nb::arg("ci"), nb::arg("delta"), nb::arg("step"),
        "Corner ci replaced by a two-bend stair (K + 2 points).");
    m.def(
        "detour_hole",
        [](Points pts, std::int64_t ci, double delta, double step, bool mirror) {
            return corners_out(qm::corner_hole(to_points(pts), ci, delta, step, mirror));
        },
        nb::arg("corners"), nb::arg("ci"), nb::arg("delta"), nb::arg("step"), nb::arg("mirror"),
        "Corner ci replaced by a two-bend hole (K + 2 points).");
    m.def(
        "detour_loop",
        [](Points pts, std::int64_t seg_idx, double depth, double width, double side,
           std::optional<std::array<double, 2>> center) {
            // c stays empty when Python passes None, so the engine can tell a missing centre from
            // one at (0, 0). The argument accepts None but has no default, so callers must still
            // write it out.
            std::optional<qm::Point> c;
            if (center) c = qm::Point{(*center)[0], (*center)[1]};
            return corners_out(qm::segment_loop(to_points(pts), seg_idx, depth, width, side, c));
        },
        nb::arg("corners"), nb::arg("seg_idx"), nb::arg("depth"), nb::arg("width"), nb::arg("side"),
        nb::arg("center").none(), "Four-bend loop inserted into segment seg_idx (K + 4 points).");
    m.def(
        "detour_ray_segment_t",
        [](double ox, double oy, double dx, double dy, double ax, double ay, double bx, double by, double tol) {
            return qm::ray_segment_t({ox, oy}, {dx, dy}, {ax, ay}, {bx, by}, tol);
        },
        nb::arg("ox"), nb::arg("oy"), nb::arg("dx"), nb::arg("dy"), nb::arg("ax"), nb::arg("ay"), nb::arg("bx"),
        nb::arg("by"), nb::arg("tol"), "Ray parameter (>= 0) at which the ray meets segment a-b, or inf.");
    m.def(
        "detour_ray_box_t",
        [](double ox, double oy, double dx, double dy, std::array<double, 4> box, double clearance) {
            return qm::ray_box_t({ox, oy}, {dx, dy}, {box[0], box[1], box[2], box[3]}, clearance);
        },
        nb::arg("ox"), nb::arg("oy"), nb::arg("dx"), nb::arg("dy"), nb::arg("box"), nb::arg("clearance"),
        "Ray parameter (>= 0) at which the ray enters the box grown by clearance, or inf.");
    m.def(
        "detour_ray_clearances",
        [](Points origins, Points directions, Boxes segments, Boxes boxes, double clearance, double tol) {
            // The loop below reads directions with the index of the origins, so a shorter
            // directions array would be read past its end. The test runs before the conversions,
            // so a mismatch costs no copying and reaches Python as a ValueError.
            if (origins.shape(0) != directions.shape(0)) {
                throw nb::value_error("origins and directions differ in length");
            }
            const auto o = to_points(origins);
            const auto d = to_points(directions);
            // Segments and boxes are converted once, outside the loop, because each ray is
            // measured against the same full set.
            const auto segs = to_segments(segments);
            const auto bx = to_boxes(boxes);
            std::vector<double> out(o.size());
            // Rays do not affect one another: out[i] depends on origin i and direction i only, and
            // no rays give an empty result.
            for (std::size_t i = 0; i < o.size(); ++i) out[i] = qm::ray_clearance(o[i], d[i], segs, bx, clearance, tol);
            return to_numpy(std::move(out));
        },
        nb::arg("origins"), nb::arg("directions"), nb::arg("segments"), nb::arg("boxes"), nb::arg("clearance"),
        nb::arg("tol"),
        "Per ray: free distance along its normalized direction to the nearest segment (rows ax, ay, bx, by)\n"
        "or box grown by clearance; inf when nothing is hit.");
    m.def(
        "detour_excursion_gaps",
        [](Points before, Points after, Points others, std::vector<std::int64_t> counts, Boxes boxes, double tol) {
            // Here the other routes are described by counts, not by running offsets as in
            // first_route_contact: counts 3, 2 mean that rows 0 to 2 are the first route and rows
            // 3 to 4 the second. The result lists routes first and boxes after them, so with 2
            // routes and 3 boxes the entry for box 0 is at index 2.
            return to_numpy(qm::excursion_gaps(to_points(before), to_points(after), to_points(others), counts,
                                               to_boxes(boxes), tol));
        },
        nb::arg("before"), nb::arg("after"), nb::arg("others"), nb::arg("counts"), nb::arg("boxes"), nb::arg("tol"),
        "Closest approach of the segments `after` changed from `before` to each other route (points back to\n"
        "back, counts per route), then to each box; inf where nothing changed.");
    // Takes a single point as two scalars and returns a plain float, so no array has to be built
    // for one query.
    m.def(
        "detour_point_segments_dist",
        [](double px, double py, Boxes segments) { return qm::point_segments_dist({px, py}, to_segments(segments)); },
        nb::arg("px"), nb::arg("py"), nb::arg("segments"), "Distance to the nearest segment, inf when there is none.");
    m.def(
        "detour_point_boxes_dist",
        [](double px, double py, Boxes boxes) { return qm::point_boxes_dist({px, py}, to_boxes(boxes)); },
        nb::arg("px"), nb::arg("py"), nb::arg("boxes"),
        "Distance to the nearest box (0 inside), inf when there is none.");
}
