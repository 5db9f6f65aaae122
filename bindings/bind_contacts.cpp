// Contacts between routes given as one packed point array: the first contact,
// crossing points and their clearance, and overlap counts.
#include <nanobind/stl/pair.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "common.hpp"
#include "quillmoth/segments.hpp"

namespace nb = nanobind;
using namespace qmb;

namespace {

using Offsets = nb::ndarray<const std::int64_t, nb::shape<-1>, nb::c_contig, nb::device::cpu>;

// Routes packed as one (N, 2) point array and R + 1 offsets: route r is rows
// offsets[r] .. offsets[r + 1].
std::vector<std::vector<qm::Point>> unpack_routes(const Points& pts, const Offsets& offsets) {
    // The whole point array is converted once, and each route is then copied out of it as a slice.
    const auto all = to_points(pts);
    const std::int64_t* o = offsets.data();
    const std::size_t n = offsets.shape(0);
    // R + 1 offsets describe R routes. The test for zero matters because n is unsigned: for an
    // empty offsets array n - 1 would wrap to a huge size. The loop condition is written r + 1 < n
    // for the same reason.
    std::vector<std::vector<qm::Point>> routes(n > 0 ? n - 1 : 0);
    for (std::size_t r = 0; r + 1 < n; ++r) {
        // With 5 points, offsets 0, 2, 5 give rows 0 to 1 and rows 2 to 4; 0, 3, 2 fails because
        // it descends, and 0, 6 because it passes the end. Equal neighbours are allowed and give
        // an empty route. Testing for a negative start and for ascent first means the cast to
        // unsigned never sees a negative number. Python gets a ValueError.
        if (o[r] < 0 || o[r] > o[r + 1] || static_cast<std::size_t>(o[r + 1]) > all.size()) {
            throw std::invalid_argument("route offsets must ascend within the point array");
        }
        routes[r].assign(all.begin() + o[r], all.begin() + o[r + 1]);
    }
    return routes;
}

}  // namespace

QM_BIND(bind_contacts) {
    m.def(
        "first_route_contact",
        [](Points pts, Offsets offsets) {
            auto routes = unpack_routes(pts, offsets);
            return qm::seg::first_route_contact(routes);
        },
        nb::arg("points"), nb::arg("offsets"),
        "First route pair (i, j) with a crossing or collinear overlap between them, or (-1, -1).");

    m.def(
        "crossing_points",
        [](Points a, Points b, double eps) {
            auto pa = to_points(a), pb = to_points(b);
            auto cs = qm::seg::crossing_points(pa, pb, eps);
            std::vector<double> xy;
            // Entry k of ia and ib belongs to row k of xy, so the three must be filled in the same
            // loop pass.
            std::vector<std::int32_t> ia, ib;
            xy.reserve(2 * cs.size());
            for (const auto& c : cs) {
                xy.push_back(c.at.x);
                xy.push_back(c.at.y);
                ia.push_back(c.seg_a);
                ib.push_back(c.seg_b);
            }
            return std::make_tuple(to_numpy(std::move(xy), 2), to_numpy(std::move(ia)), to_numpy(std::move(ib)));
        },
        nb::arg("a"), nb::arg("b"), nb::arg("eps") = 1e-6,
        "Proper crossings of two polylines: (points (K, 2), segments of a (K,), segments of b (K,)).");

    m.def(
        "crossing_clearance",
        [](Points poly, std::int64_t seg, double x, double y, double bend_consumption) {
            auto p = to_points(poly);
            // Compares seg + 1 with the size because size - 1 would wrap for an empty polyline. A
            // polyline of 4 points has segments 0 to 2, so seg 3 gives 4 >= 4 and throws, which
            // Python sees as an IndexError. The negative case is tested before the cast.
            if (seg < 0 || static_cast<std::size_t>(seg) + 1 >= p.size()) {
                throw std::out_of_range("segment " + std::to_string(seg) + " is not a segment of a polyline of " +
                                        std::to_string(p.size()) + " points");
            }
            return qm::seg::crossing_clearance(p, static_cast<std::size_t>(seg), {x, y}, bend_consumption);
        },
        nb::arg("poly"), nb::arg("seg"), nb::arg("x"), nb::arg("y"), nb::arg("bend_consumption"),
        "Straight run left on either side of a crossing point, less bend_consumption at corners.");

    m.def(
        "count_overlaps",
        [](Points a, Points b, double tol) {
            auto pa = to_points(a), pb = to_points(b);
            return qm::seg::count_overlaps(pa, pb, tol);
        },
        nb::arg("a"), nb::arg("b"), nb::arg("tol") = 1e-6,
        "Collinear horizontal/vertical segment pairs of two polylines sharing more than tol.");
}
