/*
 * Builds altered copies of a route, held as a list of corner points, so that its line takes a
 * staple, stair, hole or loop. The builders read the input through a span and return a new vector.
 * They step along unit_direction vectors; where a side is given, the sideways vector is that
 * direction turned a quarter and multiplied by side. The two corner builders share replace_corner,
 * while collapse_corners goes the other way and thins a list out.
 */
#include "quillmoth/detours.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace qm {

namespace {

// The limits are signed so that size() - 2 can go negative: a one-corner route gives the range 1
// .. -1, which rejects every corner index.
void require_index(std::int64_t i, std::int64_t lo, std::int64_t hi, const char* what, std::size_t k) {
    if (i < lo || i > hi) {
        throw std::out_of_range(std::string(what) + " " + std::to_string(i) + " outside " + std::to_string(lo) +
                                " .. " + std::to_string(hi) + " of a route with " + std::to_string(k) +
                                " corners");
    }
}

// The corner's incoming and outgoing unit directions.
void corner_uv(std::span<const Point> c, std::size_t ci, Point& u, Point& v) noexcept {
    u = unit_direction(c[ci - 1], c[ci]);
    v = unit_direction(c[ci], c[ci + 1]);
}

std::vector<Point> replace_corner(std::span<const Point> c, std::size_t ci, Point p0, Point p1, Point p2) {
    std::vector<Point> out;
    out.reserve(c.size() + 2);
    out.insert(out.end(), c.begin(), c.begin() + static_cast<std::ptrdiff_t>(ci));
    out.push_back(p0);
    out.push_back(p1);
    out.push_back(p2);
    out.insert(out.end(), c.begin() + static_cast<std::ptrdiff_t>(ci) + 1, c.end());
    return out;
}

}  // namespace

// kDirEps in the divisor makes coincident points give (0, 0) instead of dividing by zero.
Point unit_direction(Point a, Point b) noexcept {
    const double dx = b.x - a.x, dy = b.y - a.y;
    const double n = norm2(dx, dy) + kDirEps;
    return {dx / n, dy / n};
}

// Only the two ends of c are used; corners between them are dropped. From (0, 0) to (10, 0) with
// depth 4, off 2, off_hi 3 and side 1, the inner points are (2, 0), (2, 4), (7, 4) and (7, 0).
std::vector<Point> straight_staple(std::span<const Point> c, double depth, double off, double off_hi,
                                   double side) {
    if (c.empty()) throw std::out_of_range("a staple needs a route of at least one corner");
    const Point start = c.front(), end = c.back();
    const Point u = unit_direction(start, end);
    const double px = -u.y * side, py = u.x * side;
    const Point first{start.x + u.x * off, start.y + u.y * off};
    const Point last{end.x - u.x * off_hi, end.y - u.y * off_hi};
    return {start,
            first,
            {first.x + px * depth, first.y + py * depth},
            {last.x + px * depth, last.y + py * depth},
            last,
            end};
}

// Cuts the corner on its inside. Arriving east at (10, 0) and leaving north, delta 2 and step 3
// replace it with (8, 0), (8, 3), (10, 3).
std::vector<Point> corner_stair(std::span<const Point> c, std::int64_t ci, double delta, double step) {
    require_index(ci, 1, static_cast<std::int64_t>(c.size()) - 2, "corner", c.size());
    const auto i = static_cast<std::size_t>(ci);
    Point u, v;
    corner_uv(c, i, u, v);
    const Point e = c[i];
    const Point p0{e.x - u.x * delta, e.y - u.y * delta};
    return replace_corner(c, i, p0, {p0.x + v.x * step, p0.y + v.y * step}, {e.x + v.x * step, e.y + v.y * step});
}

// Passes round the outside of the corner. For the same corner, delta 2 and step 3 give (12, 0),
// (12, 3), (10, 3), overshooting the incoming run; mirrored, they give (7, 0), (7, -2), (10, -2),
// which lengthens the outgoing run backwards instead.
std::vector<Point> corner_hole(std::span<const Point> c, std::int64_t ci, double delta, double step,
                               bool mirror) {
    require_index(ci, 1, static_cast<std::int64_t>(c.size()) - 2, "corner", c.size());
    const auto i = static_cast<std::size_t>(ci);
    Point u, v;
    corner_uv(c, i, u, v);
    const Point e = c[i];
    if (!mirror) {
        const Point p0{e.x + u.x * delta, e.y + u.y * delta};
        return replace_corner(c, i, p0, {p0.x + v.x * step, p0.y + v.y * step},
                              {e.x + v.x * step, e.y + v.y * step});
    }
    const Point p0{e.x - u.x * step, e.y - u.y * step};
    return replace_corner(c, i, p0, {p0.x - v.x * delta, p0.y - v.y * delta},
                          {e.x - v.x * delta, e.y - v.y * delta});
}

std::vector<Point> segment_loop(std::span<const Point> c, std::int64_t seg_idx, double depth, double width,
                                double side, std::optional<Point> center) {
    require_index(seg_idx, 0, static_cast<std::int64_t>(c.size()) - 2, "segment", c.size());
    const auto i = static_cast<std::size_t>(seg_idx);
    const Point a = c[i], b = c[i + 1];
    const Point u = unit_direction(a, b);
    const double px = -u.y * side, py = u.x * side;
    // A given center is used as it stands, neither projected onto the segment nor checked against
    // its ends.
    const Point mid = center ? *center : Point{(a.x + b.x) / 2.0, (a.y + b.y) / 2.0};
    const double half = width / 2.0;
    const Point q0{mid.x - u.x * half, mid.y - u.y * half};
    const Point q1{q0.x + px * depth, q0.y + py * depth};
    const Point q2{q1.x + u.x * width, q1.y + u.y * width};
    const Point q3{q2.x - px * depth, q2.y - py * depth};
    std::vector<Point> out;
    out.reserve(c.size() + 4);
    out.insert(out.end(), c.begin(), c.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    out.insert(out.end(), {q0, q1, q2, q3});
    out.insert(out.end(), c.begin() + static_cast<std::ptrdiff_t>(i) + 1, c.end());
    return out;
}

std::vector<Point> collapse_corners(std::span<const Point> pts, double atol, double rtol) {
    if (pts.empty()) return {};
    std::vector<Point> kept{pts.front()};
    for (std::size_t i = 1; i < pts.size(); ++i) {
        // Comparing with the last kept point, not the previous input, lets a chain of tiny steps
        // add up until one is kept.
        const Point q = kept.back(), p = pts[i];
        const bool close = absd(p.x - q.x) <= atol + rtol * absd(q.x) && absd(p.y - q.y) <= atol + rtol * absd(q.y);
        if (!close) kept.push_back(p);
    }
    auto horizontal = [](double dx, double dy) { return absd(dx) > absd(dy); };
    std::vector<Point> out{kept.front()};
    for (std::size_t i = 1; i + 1 < kept.size(); ++i) {
        const Point last = out.back(), p = kept[i], next = kept[i + 1];
        // A point survives only where the line switches between horizontal and vertical, so (0,
        // 0), (5, 0), (10, 0), (10, 5) loses (5, 0).
        if (horizontal(p.x - last.x, p.y - last.y) != horizontal(next.x - p.x, next.y - p.y)) out.push_back(p);
    }
    out.push_back(kept.back());
    return out;
}

}  // namespace qm
