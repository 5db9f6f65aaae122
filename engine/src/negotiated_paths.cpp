// Lattice paths measured and finished: crossings and overlaps between routes, a
// path's own crossings, corner points, and the short-run and repair counts.
#include "quillmoth/negotiated.hpp"

#include "quillmoth/segments.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace qm::neg {

namespace {

// Throws where step_side gives -1, so callers can shift by the result without a test of their own.
int path_step(Point a, Point b) {
    const int d = step_side(a, b);
    if (d < 0)
        throw std::invalid_argument("a lattice path steps from (" + std::to_string(a.x) + ", " + std::to_string(a.y) +
                                    ") to itself");
    return d;
}
// Node interning for paths given as coordinates.
struct Interner {
    // Ids are dense and given in order of first sight: the map's size before insertion is the next
    // id. self_intersections uses this to grow its arrays.
    std::unordered_map<NodeKey, std::int32_t, NodeKeyHash> ids;
    std::int32_t operator()(Point p) {
        auto [it, fresh] = ids.try_emplace(node_key(p), static_cast<std::int32_t>(ids.size()));
        return it->second;
    }
};

// The host's round(x, 6): correctly rounded to 6 decimals, ties to even.
double round6(double x) {
    if (!std::isfinite(x)) return x;
    // The largest double prints as 309 digits, a point and six decimals, 317 characters with a
    // sign, so the buffer cannot truncate it.
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.6f", x);
    return std::strtod(buf, nullptr);
}

}  // namespace

// Each route is first reduced to the sides it uses at each node and its set of edges; pairs of
// routes are then compared node by node and edge by edge. The result is crossings first, overlaps
// second.
std::pair<std::int64_t, std::int64_t> count_crossings(const std::vector<std::vector<Point>>& paths) {
    Interner intern;
    std::unordered_map<std::int32_t, std::vector<std::pair<std::int32_t, std::uint8_t>>> at_node;
    std::unordered_map<std::uint64_t, std::int64_t> edge_users;
    for (std::size_t r = 0; r < paths.size(); ++r) {
        const auto& p = paths[r];
        std::unordered_map<std::int32_t, std::uint8_t> sides;
        // A set, so a route that runs along an edge twice still counts as one user of it.
        std::unordered_set<std::uint64_t> edges;
        for (std::size_t a = 0; a + 1 < p.size(); ++a) {
            const int d = path_step(p[a], p[a + 1]);
            const std::int32_t u = intern(p[a]), v = intern(p[a + 1]);
            sides[u] |= std::uint8_t(1u << d);
            sides[v] |= std::uint8_t(1u << opposite(d));
            // The smaller id goes in the high half, so both directions of travel give the same
            // key.
            const auto lo = static_cast<std::uint64_t>(std::min(u, v)), hi = static_cast<std::uint64_t>(std::max(u, v));
            edges.insert(lo << 32 | hi);
        }
        for (auto [node, mask] : sides) at_node[node].emplace_back(static_cast<std::int32_t>(r), mask);
        for (auto e : edges) ++edge_users[e];
    }
    std::int64_t overlaps = 0, crossings = 0;
    // An edge shared by k routes counts every pair of them: three routes give 3 overlaps.
    for (auto [e, k] : edge_users) overlaps += k * (k - 1) / 2;
    // Reads the two lowest set bits, clearing the first with m & (m - 1): 0b1010 gives 1 and 3.
    // The mask must have at least two bits, which the popcount tests ensure.
    auto low2 = [](std::uint8_t m, int& i0, int& i1) {
        i0 = std::countr_zero(m);
        m &= std::uint8_t(m - 1);
        i1 = std::countr_zero(m);
    };
    for (auto& [node, list] : at_node) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            // A route that merely starts or ends at this node has one side here, so no chord that
            // could cross another.
            if (std::popcount(list[i].second) < 2) continue;
            int a0, a1;
            low2(list[i].second, a0, a1);
            for (std::size_t j = i + 1; j < list.size(); ++j) {
                if (std::popcount(list[j].second) < 2) continue;
                int b0, b1;
                low2(list[j].second, b0, b1);
                if (chords_interleave(a0, a1, b0, b1)) ++crossings;
            }
        }
    }
    return {crossings, overlaps};
}

// Reports each node the path returns to and runs straight through, as its first position in the
// path and a side. Both sides of a straight pair are reported, so a path crossing itself once at
// right angles yields four entries.
std::vector<std::pair<std::int32_t, int>> self_intersections(const std::vector<Point>& path) {
    Interner intern;
    std::vector<std::int32_t> first_pos;
    std::vector<std::int32_t> count;
    std::vector<std::uint8_t> mask;
    auto note = [&](std::size_t i, int side) {
        const std::int32_t id = intern(path[i]);
        // An id equal to the array size is a new node, so the three arrays grow together.
        if (static_cast<std::size_t>(id) == first_pos.size()) {
            first_pos.push_back(static_cast<std::int32_t>(i));
            count.push_back(0);
            mask.push_back(0);
        }
        ++count[id];
        mask[id] |= std::uint8_t(1u << side);
    };
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        const int d = path_step(path[i], path[i + 1]);
        note(i, d);
        note(i + 1, opposite(d));
    }
    std::vector<std::pair<std::int32_t, int>> out;
    for (std::size_t id = 0; id < first_pos.size(); ++id) {
        // Passing through a node adds two step ends and a path end adds one, so more than two
        // means the node was visited again.
        if (count[id] <= 2) continue;
        for (int d = 0; d < 4; ++d)
            if ((mask[id] >> d & 1) && (mask[id] >> opposite(d) & 1)) out.emplace_back(first_pos[id], d);
    }
    return out;
}

// Reduces a path to its two ends and its corners, adding end_port if the path stops short of it.
// The result has at least two points, even for a one-node path already at end_port.
std::vector<Point> finalize_simple(const std::vector<Point>& path, Point end_port) {
    if (path.empty()) throw std::invalid_argument("a lattice path needs at least one node");
    std::vector<Point> full = path;
    if (!(full.back() == end_port)) full.push_back(end_port);
    std::vector<Point> pts{full.front()};
    for (std::size_t i = 1; i + 1 < full.size(); ++i) {
        // Measured from the last kept point, not the previous node. For (0,0), (5,0), (9,0),
        // (9,4), the point (5,0) has cross product 0 and dot product 20 and is dropped; (9,0) has
        // cross product 36 and stays.
        const Point a = pts.back(), b = full[i], c = full[i + 1];
        // Rounding removes floating-point noise that would make the exact zero test below see a
        // bend in a straight run.
        const double d1x = round6(b.x - a.x), d1y = round6(b.y - a.y);
        const double d2x = round6(c.x - b.x), d2y = round6(c.y - b.y);
        // The positive dot product matters: a reversal also has cross product zero, but its point
        // must be kept.
        const bool straight = d1x * d2y - d1y * d2x == 0.0 && d1x * d2x + d1y * d2y > 0.0;
        if (!straight) pts.push_back(b);
    }
    pts.push_back(full.back());
    return pts;
}

// Counts segment pairs that meet, then run and box pairs that intrude. Callers compare the pairs
// directly, so fewer crossings outweigh any number of intrusions. accepted[r] is skipped, so p may
// be a candidate not yet stored there.
std::pair<std::int64_t, std::int64_t> repair_score(const std::vector<Point>& p, std::size_t r,
                                                   const std::vector<std::optional<std::vector<Point>>>& accepted,
                                                   const std::vector<Box>& real_obs, double tol) {
    std::int64_t crossings = 0, intrusions = 0;
    for (std::size_t k = 0; k < accepted.size(); ++k) {
        if (k == r || !accepted[k]) continue;
        const auto& other = *accepted[k];
        for (std::size_t i = 0; i + 1 < p.size(); ++i)
            for (std::size_t j = 0; j + 1 < other.size(); ++j)
                if (seg::lattice_segments_meet(p[i], p[i + 1], other[j], other[j + 1], kGeomTol)) ++crossings;
    }
    for (std::size_t i = 0; i + 1 < p.size(); ++i)
        for (const Box& o : real_obs) intrusions += run_enters_box(p[i], p[i + 1], o, tol);
    return {crossings, intrusions};
}

// Applies the rule of self_intersections to node ids, but packs a node's sides into one mask and
// skips zero-length steps instead of throwing. The output is sorted with one entry per node, as
// merge_pass_blocks requires.
PassBlocks self_intersection_mask(const SharedLattice& lat, const std::vector<std::int32_t>& path) {
    // (node, side) of every step end, sorted by node: one run per visited node.
    std::vector<std::pair<std::int32_t, std::uint8_t>> sides;
    sides.reserve(2 * path.size());
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        const int d = step_side(lat.nodes()[path[i]], lat.nodes()[path[i + 1]]);
        if (d < 0) continue;
        sides.emplace_back(path[i], std::uint8_t(d));
        sides.emplace_back(path[i + 1], std::uint8_t(opposite(d)));
    }
    std::sort(sides.begin(), sides.end());
    PassBlocks out;
    for (std::size_t i = 0; i < sides.size();) {
        std::size_t j = i;
        std::uint8_t m = 0;
        while (j < sides.size() && sides[j].first == sides[i].first) m |= std::uint8_t(1u << sides[j++].second);
        // More than two step ends at one node means the path came back to it.
        if (j - i > 2) {
            std::uint8_t b = 0;
            // Keeps only sides whose opposite is also used: east, west and north in m leave east
            // and west in b.
            for (int d = 0; d < 4; ++d)
                if ((m >> d & 1) && (m >> opposite(d) & 1)) b |= std::uint8_t(1u << d);
            if (b) out.emplace_back(sides[i].first, b);
        }
        i = j;
    }
    return out;
}

// Both inputs must be sorted by node with no node repeated, and the result is too. A node in both
// lists gets the union of its masks: 0b0001 and 0b0100 give 0b0101.
PassBlocks merge_pass_blocks(const PassBlocks& a, const PassBlocks& b) {
    PassBlocks out;
    out.reserve(a.size() + b.size());
    std::size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        // The exhausted-list tests come first in each condition, so neither list is read past its
        // end.
        if (j == b.size() || (i < a.size() && a[i].first < b[j].first)) {
            out.push_back(a[i++]);
        } else if (i == a.size() || b[j].first < a[i].first) {
            out.push_back(b[j++]);
        } else {
            out.emplace_back(a[i].first, std::uint8_t(a[i].second | b[j].second));
            ++i, ++j;
        }
    }
    return out;
}

// Joins consecutive steps in one direction into runs before measuring: (0,0), (3,0), (5,0), (5,1),
// (9,1) has runs 5, 1 and 4. The end runs are held to first and last, the others to interior.
std::size_t count_short_runs(const std::vector<Point>& pts, const LeastRuns& need) {
    std::vector<double> runs;
    int dir = -1;
    for (std::size_t i = 0; i + 1 < pts.size(); ++i) {
        const int d = step_side(pts[i], pts[i + 1]);
        if (d < 0) continue;
        // dir starts at -1, so the first real step always opens a run and runs.back() is valid.
        if (d != dir) runs.push_back(0.0);
        dir = d;
        runs.back() += std::abs(pts[i + 1].x - pts[i].x) + std::abs(pts[i + 1].y - pts[i].y);
    }
    // A path with no bend has no run that can be too short.
    if (runs.size() < 2) return 0;
    // A run counts as short only when it misses its least length by more than run_slack.
    auto short_of = [](double run, double least) { return run < least - run_slack(least); };
    std::size_t n = short_of(runs.front(), need.first) + short_of(runs.back(), need.last);
    for (std::size_t k = 1; k + 1 < runs.size(); ++k) n += short_of(runs[k], need.interior);
    return n;
}

// Turns node ids into positions so that lattice paths and finished skeletons are judged by the
// same count.
bool has_short_run(const SharedLattice& lat, const std::vector<std::int32_t>& path, const LeastRuns& need) {
    std::vector<Point> pts;
    pts.reserve(path.size());
    for (std::int32_t id : path) pts.push_back(lat.nodes()[id]);
    return count_short_runs(pts, need) > 0;
}
}  // namespace qm::neg
