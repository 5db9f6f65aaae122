/*
 * Routes come as one flat point array plus a point count per route, and the code looks for
 * segments that cross or overlap, within a route or between two. Both public functions run the
 * same pairwise scan and differ in the callback they hand it: one stops at the first hit, the
 * other collects a total for each faulty pair. Malformed counts throw before any geometry is
 * tested.
 */
#include "quillmoth/topology.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qm::topology {

namespace {

bool pair_hits(Point a1, Point a2, Point b1, Point b2, double eps, double tol) noexcept {
    return seg::proper_crossing(a1, a2, b1, b2, eps) || seg::collinear_overlap(a1, a2, b1, b2, tol);
}

// Calls hit(i, j, n) (i <= j; i == j for a route against itself) for every pair of routes with n
// > 0 crossing or overlapping segment pairs, until it returns true; with `first_only` the count
// stops at the first such segment pair.
template <class Hit>
void visit_faults(const char* who, std::span<const Point> pts, std::span<const std::int64_t> counts, double eps,
                  double tol, bool first_only, Hit&& hit) {
    // Prefix sums with one extra entry, so route i spans start[i] to start[i + 1]: counts {3, 2}
    // give {0, 3, 5}, and route 1 owns points 3 and 4.
    std::vector<std::size_t> start(counts.size() + 1, 0);
    for (std::size_t i = 0; i < counts.size(); ++i) {
        // Checked before the cast, which would turn a negative count into a huge unsigned one.
        if (counts[i] < 0) throw std::invalid_argument(std::string(who) + ": negative point count");
        start[i + 1] = start[i] + static_cast<std::size_t>(counts[i]);
    }
    if (start.back() != pts.size())
        throw std::invalid_argument(std::string(who) + ": point counts do not add up to the points given");

    const std::size_t n = counts.size();
    auto pair_faulty = [&](std::span<const Point> si, std::span<const Point> sj, bool self) {
        // An empty route needs the guard because size() - 1 would wrap around; a single point has
        // no segments either.
        const std::size_t segs_i = si.size() < 2 ? 0 : si.size() - 1;
        const std::size_t segs_j = sj.size() < 2 ? 0 : sj.size() - 1;
        std::int64_t n_hits = 0;
        // Within one route, m starts at k + 2: each segment pair is met once, and neighbours,
        // which share a joint, are skipped. Four points give three segments, so only 0 and 2 are
        // compared.
        for (std::size_t k = 0; k < segs_i; ++k)
            for (std::size_t m = self ? k + 2 : 0; m < segs_j; ++m)
                if (pair_hits(si[k], si[k + 1], sj[m], sj[m + 1], eps, tol) && (++n_hits, first_only))
                    return n_hits;
        return n_hits;
    };
    for (std::size_t i = 0; i < n; ++i) {
        const std::span<const Point> si = pts.subspan(start[i], start[i + 1] - start[i]);
        for (std::size_t j = i; j < n; ++j) {
            const std::span<const Point> sj = pts.subspan(start[j], start[j + 1] - start[j]);
            const std::int64_t n_hits = pair_faulty(si, sj, i == j);
            if (n_hits > 0 && hit(i, j, n_hits)) return;
        }
    }
}

}  // namespace

bool any_route_crossing(std::span<const Point> pts, std::span<const std::int64_t> counts, double eps, double tol) {
    bool found = false;
    visit_faults("any_route_crossing", pts, counts, eps, tol, true,
                 [&](std::size_t, std::size_t, std::int64_t) { return found = true; });
    return found;
}

std::vector<std::array<std::int64_t, 3>> faulty_route_pairs(std::span<const Point> pts,
                                                            std::span<const std::int64_t> counts, double eps,
                                                            double tol) {
    std::vector<std::array<std::int64_t, 3>> out;
    // Returning false keeps the scan going, so rows come out ordered by i, then j.
    visit_faults("faulty_route_pairs", pts, counts, eps, tol, false,
                 [&](std::size_t i, std::size_t j, std::int64_t n) {
                     out.push_back({static_cast<std::int64_t>(i), static_cast<std::int64_t>(j), n});
                     return false;
                 });
    return out;
}

}  // namespace qm::topology
