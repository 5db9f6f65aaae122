#include "quillmoth/router.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace qm {

namespace {

constexpr double kDX[4] = {1.0, 0.0, -1.0, 0.0};
constexpr double kDY[4] = {0.0, 1.0, 0.0, -1.0};
// Box and frame lines closer than this (relative) are one line.
constexpr double kMergeRel = 1e-9;
// Port and stub lines closer than this many rounding units of the scene's largest
// coordinate are one line: a stub computed as port + delta may miss another port's
// line by a unit or two, and such lines must meet. Lines farther apart than that are
// different lines, however close.
constexpr double kRoundingUnits = 8.0;
// Beyond this many crossings (about a gigabyte with the search) lines are thinned.
constexpr double kMaxNodes = 8.0e6;
// The geometric slack of a route's own tests (contacts, runs, lengths) never drops
// below this, even when the boxes are judged with no tolerance.
constexpr double kLeastEps = 1e-9;
double route_eps(double tol) { return std::max(tol, kLeastEps); }
constexpr std::size_t kSharedWorkspaceStates = std::size_t{1} << 22;

Point step(Point p, int dir, double len) { return {p.x + kDX[dir] * len, p.y + kDY[dir] * len}; }

struct LineVal {
    double v;
    int prio;  // 2 port line, 1 stub line, 0 other
};

// Sorted distinct lines. Two port or stub lines are one line only when they differ
// by rounding (`same`); of such a pair the port line is kept, and two different port
// lines are both kept. A box or frame line joins the line before it when closer than
// `gap` or a relative kMergeRel; the line of higher priority survives, so no port or
// stub line is ever dropped, only met by `find_line` within `same`.
std::vector<double> merge_lines(std::vector<LineVal> vals, double gap, double same) {
    std::sort(vals.begin(), vals.end(), [](const LineVal& a, const LineVal& b) { return a.v < b.v; });
    std::vector<LineVal> kept;
    for (const LineVal& lv : vals) {
        if (!kept.empty()) {
            LineVal& last = kept.back();
            const double d = lv.v - last.v;
            const bool free_line = lv.prio == 0 || last.prio == 0;
            const bool close = d <= same || (free_line && (d <= kMergeRel * (1.0 + std::abs(lv.v)) || d <= gap));
            const bool both_ports = lv.prio == 2 && last.prio == 2 && d != 0.0;
            if (close && !both_ports) {
                if (lv.prio > last.prio) last = lv;
                continue;
            }
        }
        kept.push_back(lv);
    }
    std::vector<double> out;
    out.reserve(kept.size());
    for (const LineVal& lv : kept) out.push_back(lv.v);
    return out;
}

// Index of the line nearest to v within `same`, -1 when there is none.
std::int32_t find_line(const std::vector<double>& lines, double v, double same) {
    auto it = std::lower_bound(lines.begin(), lines.end(), v - same);
    std::int32_t best = -1;
    double best_d = same;
    for (; it != lines.end() && *it <= v + same; ++it) {
        const double d = std::abs(*it - v);
        if (d <= best_d) {
            best = static_cast<std::int32_t>(it - lines.begin());
            if (d == 0.0) break;
            best_d = d;
        }
    }
    return best;
}

// Half-open index range [lo, hi) of lines strictly inside (a, b).
std::pair<std::size_t, std::size_t> lines_inside(const std::vector<double>& lines, double a, double b) {
    auto lo = std::upper_bound(lines.begin(), lines.end(), a);
    auto hi = std::lower_bound(lines.begin(), lines.end(), b);
    if (hi < lo) hi = lo;
    return {static_cast<std::size_t>(lo - lines.begin()), static_cast<std::size_t>(hi - lines.begin())};
}

bool axis_segment(Point a, Point b, double tol, bool& horizontal) {
    if (std::abs(a.y - b.y) <= tol) {
        horizontal = true;
        return true;
    }
    if (std::abs(a.x - b.x) <= tol) {
        horizontal = false;
        return true;
    }
    return false;
}

std::int32_t count_contacts(const std::vector<Point>& pts, double eps) {
    return self_crossings(pts, eps) + static_cast<std::int32_t>(self_overlap_pairs(pts, eps).size());
}

// Proper crossings between the polyline and the earlier routes.
std::int32_t crossings_with(const std::vector<Point>& pts, const std::vector<std::vector<Point>>& others,
                            double eps) {
    std::int32_t n = 0;
    for (std::size_t i = 0; i + 1 < pts.size(); ++i) {
        const Point a = pts[i], b = pts[i + 1];
        for (const auto& o : others) {
            for (std::size_t j = 0; j + 1 < o.size(); ++j) n += seg::crossing_beyond(a, b, o[j], o[j + 1], eps);
        }
    }
    return n;
}

// Does segment a-b meet the open (shrunk) interior of a box? One predicate for all.
bool meets_any(Point a, Point b, const std::vector<const Box*>& boxes, double tol) {
    for (const Box* bx : boxes)
        if (segment_meets_box(a, b, *bx, tol)) return true;
    return false;
}

// Moves free middle segments (both neighbours run the same way, so the route's length
// does not change) to `bias` between the nearest limits: the neighbours' least
// lengths and the boxes the moved segments would run into.
void slide_free_segments(std::vector<Point>& p, const RouteRequest& req, bool min_lengths,
                         const std::vector<const Box*>& boxes) {
    const std::size_t nseg = p.size() - 1;
    if (nseg < 3) return;
    auto seg_len = [&](std::size_t k) { return std::abs(p[k + 1].x - p[k].x) + std::abs(p[k + 1].y - p[k].y); };
    // An end leg keeps its length when shorter than `delta`, or at least `delta`.
    auto rule = [&](std::size_t k) {
        return (k == 0 || k == nseg - 1) ? std::min(req.delta, std::max(req.bend_runway(), seg_len(k))) : req.min_interior;
    };
    for (std::size_t i = 1; i + 1 < nseg; ++i) {
        bool h_mid, h_prev, h_next;
        if (!axis_segment(p[i], p[i + 1], 0.0, h_mid) || !axis_segment(p[i - 1], p[i], 0.0, h_prev) ||
            !axis_segment(p[i + 1], p[i + 2], 0.0, h_next))
            continue;
        if (h_prev == h_mid || h_next == h_mid) continue;
        // Across coordinate of the middle segment (y for a horizontal one) and the
        // fixed far ends of its two neighbours.
        auto across = [&](Point q) { return h_mid ? q.y : q.x; };
        auto along = [&](Point q) { return h_mid ? q.x : q.y; };
        const double t0 = across(p[i]);
        const double pa = across(p[i - 1]);
        const double qb = across(p[i + 2]);
        const double s1 = t0 - pa, s2 = qb - t0;
        if (s1 == 0.0 || s2 == 0.0 || (s1 > 0) != (s2 > 0)) continue;  // a U turn: sliding changes the length
        const double sign = s1 > 0 ? 1.0 : -1.0;
        double need_a = rule(i - 1), need_b = rule(i + 1);
        if (!min_lengths) {
            need_a = std::min(need_a, seg_len(i - 1));
            need_b = std::min(need_b, seg_len(i + 1));
        }
        // Work in u = sign * t so that the route runs towards larger u.
        double lo = sign * pa + need_a, hi = sign * qb - need_b;
        const double u0 = sign * t0;
        if (!(lo <= u0 && u0 <= hi)) continue;
        const double a_al = along(p[i]), b_al = along(p[i + 1]);
        const double m_lo = std::min(a_al, b_al), m_hi = std::max(a_al, b_al);
        const double tol = req.tol;
        const double lo0 = lo, hi0 = hi;
        // Limits from the boxes grown by `margin`.
        auto limits = [&](double margin) {
        lo = lo0, hi = hi0;
        for (const Box* bx : boxes) {
            if (!has_interior(*bx, tol)) continue;
            const double blo_al = (h_mid ? bx->x_min : bx->y_min) - margin, bhi_al = (h_mid ? bx->x_max : bx->y_max) + margin;
            const double blo_ac = (h_mid ? bx->y_min : bx->x_min) - margin, bhi_ac = (h_mid ? bx->y_max : bx->x_max) + margin;
            // Blocked u intervals, open: (l, r); the limits are the box's own sides.
            auto cut = [&](double l, double r) {
                if (r <= u0) lo = std::max(lo, r);
                else if (l >= u0) hi = std::min(hi, l);
            };
            auto to_u = [&](double a, double b) {
                const double x = sign * a, y = sign * b;
                return std::pair{std::min(x, y), std::max(x, y)};
            };
            // The middle segment itself.
            if (m_hi > blo_al + tol && m_lo < bhi_al - tol) {
                auto [l, r] = to_u(blo_ac, bhi_ac);
                cut(l, r);
            }
            // The neighbours: fixed end at pa (resp. qb), moving end at t.
            for (auto [al, fixed] : {std::pair{a_al, pa}, std::pair{b_al, qb}}) {
                if (!(al > blo_al + tol && al < bhi_al - tol)) continue;
                auto [l, r] = to_u(blo_ac, bhi_ac);
                const double uf = sign * fixed;
                if (uf <= l) cut(l, std::numeric_limits<double>::infinity());
                else if (uf >= r) cut(-std::numeric_limits<double>::infinity(), r);
            }
        }
        };
        // Keep the clearance of the box lines where the segment has it; else the boxes themselves.
        limits(req.clearance());
        if (!(lo <= u0 && u0 <= hi)) limits(0.0);
        if (!(lo <= u0 && u0 <= hi)) continue;
        const double u = lo + req.sliding_bias * (hi - lo);
        const double t = sign * u;
        if (h_mid) {
            p[i].y = t;
            p[i + 1].y = t;
        } else {
            p[i].x = t;
            p[i + 1].x = t;
        }
    }
}

}  // namespace

std::int32_t RouteLattice::node_at(double x, double y) const {
    const std::int32_t ix = find_line(v_lines, x, line_tol), iy = find_line(h_lines, y, line_tol);
    if (ix < 0 || iy < 0) return -1;
    return iy * static_cast<std::int32_t>(v_lines.size()) + ix;
}

RouteLattice build_route_lattice(const RouteRequest& req) {
    require_finite(req.s, "start position");
    require_finite(req.e, "end position");
    require_finite(req.delta, "delta");
    require_finite(req.min_interior, "minimum interior segment");
    for (const Box& b : req.obstacles) require_finite(b, "obstacle");
    for (const Box& b : req.keepouts) require_finite(b, "keep-out box");
    for (const auto& pl : req.pivots)
        for (const Point& q : pl) require_finite(q, "route pivot");
    const double tol = req.tol, delta = req.delta;
    RouteLattice rl;
    std::vector<LineVal> hs, vs;
    auto add_point = [&](Point q, int prio) {
        vs.push_back({q.x, prio});
        hs.push_back({q.y, prio});
    };
    const Point ss = step(req.s, req.s_dir, delta), es = step(req.e, req.e_dir, delta);
    add_point(req.s, 2);
    add_point(req.e, 2);
    add_point(ss, 1);
    add_point(es, 1);
    // End legs of one bend runway, for a member whose longer legs find no room.
    if (req.bend_runway() < delta) {
        add_point(step(req.s, req.s_dir, req.bend_runway()), 1);
        add_point(step(req.e, req.e_dir, req.bend_runway()), 1);
        for (bool at_end : {false, true}) {
            for (int side : {0, 1}) {
                const double full = req.end_leg_full(at_end, side);
                if (full > req.bend_runway() && full < delta)
                    add_point(at_end ? step(req.e, req.e_dir, full) : step(req.s, req.s_dir, full), 1);
            }
        }
    }
    // A free line halfway between the ports, for the middle segment of an S or a Z.
    add_point({0.5 * (req.s.x + req.e.x), 0.5 * (req.s.y + req.e.y)}, 0);
    // Room for a detour of two bends beside each port and stub.
    const double room = req.min_interior > 0 ? req.min_interior : delta;
    if (room > 0) {
        for (Point q : {req.s, req.e, ss, es}) {
            add_point({q.x + room, q.y + room}, 0);
            add_point({q.x - room, q.y - room}, 0);
        }
    }
    const double clear = req.clearance();
    std::vector<const Box*> boxes;
    for (const Box& b : req.obstacles)
        if (has_interior(b, tol)) boxes.push_back(&b);
    const std::size_t n_obstacle_boxes = boxes.size();
    for (const Box& b : req.keepouts)
        if (has_interior(b, tol)) boxes.push_back(&b);
    // Keep-out boxes are earlier routes grown by the spacing; a route beside one bends
    // with it, at the spacing, so its lines lie just outside the box.
    for (std::size_t k = 0; k < boxes.size(); ++k) {
        const Box* b = boxes[k];
        const double c = k < n_obstacle_boxes ? clear : 16.0 * tol;
        vs.push_back({b->x_min - c, 0});
        vs.push_back({b->x_max + c, 0});
        hs.push_back({b->y_min - c, 0});
        hs.push_back({b->y_max + c, 0});
    }
    // A bundle member passes an obstacle where the members still to come on that side
    // fit between the two: lines at that distance let it run there.
    const bool leave_room = req.room_known() && (req.room_left > 0.0 || req.room_right > 0.0);
    if (leave_room) {
        for (std::size_t k = 0; k < n_obstacle_boxes; ++k) {
            const Box* b = boxes[k];
            for (double r : {req.room_left, req.room_right}) {
                if (r <= 0.0) continue;
                const double c = clear + r;
                vs.push_back({b->x_min - c, 0});
                vs.push_back({b->x_max + c, 0});
                hs.push_back({b->y_min - c, 0});
                hs.push_back({b->y_max + c, 0});
            }
        }
    }
    // Channel midlines: between each box and its nearest neighbour above and to the
    // right, where the channel is too narrow for the two edge lines and a free segment
    // between them (wider channels already hold both edge lines).
    const double narrow = 2.0 * clear + 2.0 * room;
    for (const Box* a : boxes) {
        double up = std::numeric_limits<double>::infinity(), right = up;
        for (const Box* b : boxes) {
            if (b == a) continue;
            if (b->x_max > a->x_min && b->x_min < a->x_max && b->y_min >= a->y_max) up = std::min(up, b->y_min);
            if (b->y_max > a->y_min && b->y_min < a->y_max && b->x_min >= a->x_max) right = std::min(right, b->x_min);
        }
        if (up - a->y_max < narrow) hs.push_back({0.5 * (a->y_max + up), 0});
        if (right - a->x_max < narrow) vs.push_back({0.5 * (a->x_max + right), 0});
    }
    // Frame: two rings around everything.
    double xlo = std::numeric_limits<double>::infinity(), xhi = -xlo, ylo = xlo, yhi = -xlo;
    for (const LineVal& v : vs) xlo = std::min(xlo, v.v), xhi = std::max(xhi, v.v);
    for (const LineVal& v : hs) ylo = std::min(ylo, v.v), yhi = std::max(yhi, v.v);
    for (const Box* b : boxes) {
        xlo = std::min(xlo, b->x_min), xhi = std::max(xhi, b->x_max);
        ylo = std::min(ylo, b->y_min), yhi = std::max(yhi, b->y_max);
    }
    const double ring = std::max(2.0 * delta, 1.0) + clear;
    for (double m : {ring, 2.0 * ring}) {
        vs.push_back({xlo - m, 0});
        vs.push_back({xhi + m, 0});
        hs.push_back({ylo - m, 0});
        hs.push_back({yhi + m, 0});
    }
    // Huge scenes: thin the box lines (never the port lines) until the lattice fits; the
    // edges still know every box exactly, only the choice of lines gets coarser.
    double scale = 0.0;
    for (const auto* lines : {&vs, &hs})
        for (const LineVal& v : *lines) scale = std::max(scale, std::abs(v.v));
    rl.line_tol = kRoundingUnits * std::numeric_limits<double>::epsilon() * scale;
    for (double gap = 0.0;; gap = gap == 0.0 ? 0.25 * clear : 2.0 * gap) {
        rl.v_lines = merge_lines(vs, gap, rl.line_tol);
        rl.h_lines = merge_lines(hs, gap, rl.line_tol);
        if (static_cast<double>(rl.v_lines.size()) * static_cast<double>(rl.h_lines.size()) <= kMaxNodes) break;
    }
    const auto nv = static_cast<std::int32_t>(rl.v_lines.size());
    const auto nh = static_cast<std::int32_t>(rl.h_lines.size());
    const std::int32_t n = nv * nh;
    Lattice& lat = rl.lat;
    lat.pos.resize(n);
    lat.nbr.assign(4 * static_cast<std::size_t>(n), -1);
    lat.len.assign(4 * static_cast<std::size_t>(n), 0.0);
    for (std::int32_t iy = 0; iy < nh; ++iy) {
        for (std::int32_t ix = 0; ix < nv; ++ix) {
            const std::int32_t id = iy * nv + ix;
            lat.pos[id] = {rl.v_lines[ix], rl.h_lines[iy]};
            if (ix + 1 < nv) {
                lat.nbr[4 * id + kEast] = id + 1;
                lat.len[4 * id + kEast] = rl.v_lines[ix + 1] - rl.v_lines[ix];
            }
            if (ix > 0) {
                lat.nbr[4 * id + kWest] = id - 1;
                lat.len[4 * id + kWest] = rl.v_lines[ix] - rl.v_lines[ix - 1];
            }
            if (iy + 1 < nh) {
                lat.nbr[4 * id + kNorth] = id + nv;
                lat.len[4 * id + kNorth] = rl.h_lines[iy + 1] - rl.h_lines[iy];
            }
            if (iy > 0) {
                lat.nbr[4 * id + kSouth] = id - nv;
                lat.len[4 * id + kSouth] = rl.h_lines[iy] - rl.h_lines[iy - 1];
            }
        }
    }
    rl.edge_class.assign(4 * static_cast<std::size_t>(n), 0);
    // Tag the edges each box meets: candidates by line ranges, decided by the one box
    // test. An edge between two lines strictly inside the box, on a row or column
    // strictly inside it, lies in the box's interior: only the two edges that reach out
    // of the box need the test (long keep-out boxes span hundreds of edges).
    auto tag = [&](const Box& b, std::uint8_t cls) {
        if (!has_interior(b, tol)) return;
        auto [r0, r1] = lines_inside(rl.h_lines, b.y_min + tol, b.y_max - tol);
        auto [c0, c1] = lines_inside(rl.v_lines, b.x_min + tol, b.x_max - tol);
        // Horizontal edges on rows inside the box: from the node left of the box to the one right of it.
        const std::size_t e0 = c0 > 0 ? c0 - 1 : 0, e1 = std::min<std::size_t>(c1, nv - 1);
        for (std::size_t iy = r0; iy < r1; ++iy) {
            for (std::size_t ix = e0; ix < e1; ++ix) {
                const std::int32_t id = static_cast<std::int32_t>(iy) * nv + static_cast<std::int32_t>(ix);
                const bool inside = ix >= c0 && ix + 1 < c1;
                if (inside || segment_meets_box(lat.pos[id], lat.pos[id + 1], b, tol)) {
                    rl.edge_class[4 * id + kEast] |= cls;
                    rl.edge_class[4 * (id + 1) + kWest] |= cls;
                }
            }
        }
        const std::size_t f0 = r0 > 0 ? r0 - 1 : 0, f1 = std::min<std::size_t>(r1, nh - 1);
        for (std::size_t ix = c0; ix < c1; ++ix) {
            for (std::size_t iy = f0; iy < f1; ++iy) {
                const std::int32_t id = static_cast<std::int32_t>(iy) * nv + static_cast<std::int32_t>(ix);
                const bool inside = iy >= r0 && iy + 1 < r1;
                if (inside || segment_meets_box(lat.pos[id], lat.pos[id + nv], b, tol)) {
                    rl.edge_class[4 * id + kNorth] |= cls;
                    rl.edge_class[4 * (id + nv) + kSouth] |= cls;
                }
            }
        }
    };
    for (const Box& b : req.obstacles) tag(b, kClassObstacle);
    for (const Box& b : req.keepouts) tag(b, kClassKeepout);
    // Edges closer to an obstacle than its box lines: allowed, but a little dear.
    const double near = (1.0 - 1e-6) * clear;
    for (const Box& b : req.obstacles) {
        if (has_interior(b, tol)) tag({b.x_min - near, b.y_min - near, b.x_max + near, b.y_max + near}, kClassNear);
    }

    // Costs of crossing or running along earlier routes, and of squeezing later ones.
    if (!req.pivots.empty() || leave_room) rl.pivot_pen.assign(4 * static_cast<std::size_t>(n), 0.0);
    if (leave_room) {
        // A run beside an obstacle, closer than the members still to come on the
        // obstacle's side need, shuts them out of the gap: they cross this member or go
        // round the obstacle's other side. A whole pass along a side costs
        // kSqueezeBends bends when it leaves no room at all, less as the gap widens,
        // whatever the side's length; a member that can leave the room for a little
        // length does.
        const double full = kSqueezeBends * req.bend_pen;
        auto squeeze = [&](bool vertical_side, double at, int away, double lo, double hi, int dir, double room) {
            // Lines parallel to the side, from the side outwards up to the room's edge.
            const std::vector<double>& par = vertical_side ? rl.v_lines : rl.h_lines;
            const std::vector<double>& acr = vertical_side ? rl.h_lines : rl.v_lines;
            const double depth = clear + room;
            auto [p0, p1] = away < 0 ? lines_inside(par, at - (1.0 - 1e-6) * depth, at + tol)
                                     : lines_inside(par, at - tol, at + (1.0 - 1e-6) * depth);
            if (p0 >= p1 || hi - lo <= tol) return;
            auto first = std::upper_bound(acr.begin(), acr.end(), lo);
            std::size_t a0 = first == acr.begin() ? 0 : static_cast<std::size_t>(first - acr.begin()) - 1;
            for (std::size_t pi = p0; pi < p1; ++pi) {
                const double gap = std::max(0.0, (par[pi] - at) * away);
                const double share = std::min(1.0, (depth - gap) / room) * full / (hi - lo);
                for (std::size_t ai = a0; ai + 1 < acr.size() && acr[ai] < hi; ++ai) {
                    const double over = std::min(acr[ai + 1], hi) - std::max(acr[ai], lo);
                    if (over <= tol) continue;
                    // The edge between crossings ai and ai + 1 on line pi, travelled along dir.
                    const std::size_t from = (dir == kEast || dir == kNorth) ? ai : ai + 1;
                    const std::int32_t id = vertical_side
                                                ? static_cast<std::int32_t>(from) * nv + static_cast<std::int32_t>(pi)
                                                : static_cast<std::int32_t>(pi) * nv + static_cast<std::int32_t>(from);
                    rl.pivot_pen[4 * static_cast<std::size_t>(id) + dir] += share * over;
                }
            }
        };
        // The free room beyond box k, seen from its side facing against `into`: up to
        // the nearest other obstacle across the side's span widened by `reach` (members
        // parting round the box turn its corners), infinite where there is none.
        auto room_beyond = [&](std::size_t k, int into, double reach) {
            const Box& b = *boxes[k];
            const bool along_x = into == kEast || into == kWest;
            const double sgn = (into == kEast || into == kNorth) ? 1.0 : -1.0;
            const double far = along_x ? (sgn > 0 ? b.x_max : b.x_min) : (sgn > 0 ? b.y_max : b.y_min);
            double best = std::numeric_limits<double>::infinity();
            for (std::size_t j = 0; j < n_obstacle_boxes; ++j) {
                if (j == k) continue;
                const Box& o = *boxes[j];
                const double over = along_x ? std::min(o.y_max, b.y_max + reach) - std::max(o.y_min, b.y_min - reach)
                                            : std::min(o.x_max, b.x_max + reach) - std::max(o.x_min, b.x_min - reach);
                if (over <= tol) continue;
                const double o_near = along_x ? (sgn > 0 ? o.x_min : o.x_max) : (sgn > 0 ? o.y_min : o.y_max);
                const double o_far = along_x ? (sgn > 0 ? o.x_max : o.x_min) : (sgn > 0 ? o.y_max : o.y_min);
                if ((o_far - far) * sgn <= tol) continue;
                best = std::min(best, std::max(0.0, (o_near - far) * sgn));
            }
            return best;
        };
        for (std::size_t k = 0; k < n_obstacle_boxes; ++k) {
            const Box& b = *boxes[k];
            // Each side: the direction from the side into the box; travelling with the
            // box on the left is a quarter turn clockwise from it, on the right counter-clockwise.
            const struct { bool vertical; double at; int away; double lo, hi; int into; } sides[4] = {
                {true, b.x_min, -1, b.y_min, b.y_max, kEast},
                {true, b.x_max, +1, b.y_min, b.y_max, kWest},
                {false, b.y_min, -1, b.x_min, b.x_max, kNorth},
                {false, b.y_max, +1, b.x_min, b.x_max, kSouth},
            };
            for (const auto& sd : sides) {
                // Members shut out of the gap that fit round the box's far side lose
                // nothing: the bundle parts round the box and meets again.
                for (auto [dir, room] : {std::pair{(sd.into + 3) & 3, req.room_left}, std::pair{(sd.into + 1) & 3, req.room_right}}) {
                    const double need = 2.0 * clear + room;
                    if (room > 0.0 && room_beyond(k, sd.into, need) < need) squeeze(sd.vertical, sd.at, sd.away, sd.lo, sd.hi, dir, room);
                }
            }
        }
    }
    auto pen_slot = [&](std::int32_t id, int dir, double v) {
        const std::int32_t o = lat.nbr[4 * id + dir];
        if (o < 0) return;
        rl.pivot_pen[4 * id + dir] += v;
        rl.pivot_pen[4 * o + opposite(dir)] += v;
    };
    // Its ends count: touching an earlier route at its port is a contact too.
    const double reach = 2.0 * route_eps(tol);
    auto charge = [&](Point pa, Point pb) {
        bool horiz;
        if (!axis_segment(pa, pb, tol, horiz)) return;
        // For a vertical segment of an earlier route: x fixed, y spans (lo, hi); the lattice's rows cross it.
        const std::vector<double>& across = horiz ? rl.v_lines : rl.h_lines;  // lines crossing that segment
        const std::vector<double>& along = horiz ? rl.h_lines : rl.v_lines;   // lines parallel to it
        const double fixed = horiz ? pa.y : pa.x;
        const double lo = horiz ? std::min(pa.x, pb.x) : std::min(pa.y, pb.y);
        const double hi = horiz ? std::max(pa.x, pb.x) : std::max(pa.y, pb.y);
        auto id_of = [&](std::size_t i_along, std::size_t i_across) {
            // i_along indexes `along` (the line the node lies on, parallel to that segment).
            return horiz ? static_cast<std::int32_t>(i_along) * nv + static_cast<std::int32_t>(i_across)
                         : static_cast<std::int32_t>(i_across) * nv + static_cast<std::int32_t>(i_along);
        };
        const int cross_dir = horiz ? kNorth : kEast;  // direction of travel that crosses it
        const int run_dir = horiz ? kEast : kNorth;
        auto [a0, a1] = lines_inside(across, lo - reach, hi + reach);
        auto up = std::upper_bound(along.begin(), along.end(), fixed);
        const std::size_t j = static_cast<std::size_t>(up - along.begin());
        const std::int32_t on_line = find_line(along, fixed, rl.line_tol);
        for (std::size_t i = a0; i < a1; ++i) {
            if (on_line >= 0) {
                const std::int32_t id = id_of(static_cast<std::size_t>(on_line), i);
                pen_slot(id, cross_dir, 0.5 * req.cross_pen);
                pen_slot(id, opposite(cross_dir), 0.5 * req.cross_pen);
            } else if (j > 0 && j < along.size()) {
                pen_slot(id_of(j - 1, i), cross_dir, req.cross_pen);
            }
        }
        if (on_line >= 0) {
            // Edges running along it for more than tol.
            for (std::size_t i = 0; i + 1 < across.size(); ++i) {
                if (std::min(across[i + 1], hi) - std::max(across[i], lo) > tol)
                    pen_slot(id_of(static_cast<std::size_t>(on_line), i), run_dir, req.cross_pen);
            }
        }
    };
    // An earlier route that leaves and arrives as this one does, from and to the rows
    // of its ports, is a member of its bundle. Behind each of its ports lie a device and
    // the rest of the row: it goes on there, out to the frame, as a keep-out line, so
    // that no member passes behind a row (round a device, or round a row's end to the
    // bundle's other side) while the keep-out boxes hold; a crossing can be built, a
    // route through a device cannot.
    // The line stops where the member itself crosses it: beyond, a route there is on
    // the member's own side (as where the member wraps round the device to its port).
    auto behind = [&](const std::vector<Point>& pl, Point port, int d) {
        const double frame[4] = {rl.v_lines.back(), rl.h_lines.back(), rl.v_lines.front(), rl.h_lines.front()};
        const bool along_x = d == kEast || d == kWest;
        double reach = along_x ? (frame[d] - port.x) * kDX[d] : (frame[d] - port.y) * kDY[d];
        for (std::size_t k = 0; k + 1 < pl.size(); ++k) {
            const Point a = pl[k], b = pl[k + 1];
            // A segment across the line (the member's own port leg lies along it).
            const double u0 = along_x ? a.y - port.y : a.x - port.x, u1 = along_x ? b.y - port.y : b.x - port.x;
            if (std::min(u0, u1) > 0.0 || std::max(u0, u1) < 0.0 || u0 == u1) continue;
            const double t = along_x ? (a.x - port.x) * kDX[d] : (a.y - port.y) * kDY[d];
            if (t > tol && t < reach) reach = t;
        }
        const Point to = along_x ? Point{port.x + kDX[d] * reach, port.y} : Point{port.x, port.y + kDY[d] * reach};
        if ((to.x - port.x) * kDX[d] + (to.y - port.y) * kDY[d] > 0.0) {
            const double w = 2.0 * tol;
            tag({std::min(port.x, to.x) - w, std::min(port.y, to.y) - w, std::max(port.x, to.x) + w,
                 std::max(port.y, to.y) + w}, kClassKeepout);
        }
    };
    const int arrive = opposite(req.e_dir);
    // Its ports lie on the rows of this route's ports: on the line across each port's
    // tangent.
    auto on_row = [&](Point q, Point port, int dir) {
        const double off = (dir == kEast || dir == kWest) ? q.x - port.x : q.y - port.y;
        return std::abs(off) <= std::max(rl.line_tol, 4.0 * tol);
    };
    bool bundle_member = false;
    for (const auto& pl : req.pivots) {
        for (std::size_t k = 0; k + 1 < pl.size(); ++k) charge(pl[k], pl[k + 1]);
        const std::size_t m = pl.size();
        if (m >= 2 && step_dir(pl[0], pl[1]) == req.s_dir && step_dir(pl[m - 2], pl[m - 1]) == arrive &&
            on_row(pl[0], req.s, req.s_dir) && on_row(pl[m - 1], req.e, req.e_dir)) {
            behind(pl, pl[0], opposite(req.s_dir));
            behind(pl, pl[m - 1], arrive);
            bundle_member = true;
        }
    }
    rl.bundle_member = bundle_member;
    // A bundle member runs beside the members before it, where it can: away from the
    // sides of their keep-out boxes each micrometre costs kOffBundlePerLength more, so
    // that it leaves its neighbour no sooner than it must and the members still to
    // come find the room beside it that they need.
    if (bundle_member) {
        std::vector<std::uint8_t> beside(4 * static_cast<std::size_t>(n), 0);
        const double c = 16.0 * tol, find_tol = std::max(rl.line_tol, tol);
        auto mark = [&](bool horiz, double v, double lo, double hi) {
            const std::vector<double>& along = horiz ? rl.h_lines : rl.v_lines;
            const std::vector<double>& across = horiz ? rl.v_lines : rl.h_lines;
            const std::int32_t li = find_line(along, v, find_tol);
            if (li < 0) return;
            auto [a0, a1] = lines_inside(across, lo - find_tol, hi + find_tol);
            for (std::size_t i = a0; i + 1 < a1; ++i) {
                const std::int32_t id = horiz ? li * nv + static_cast<std::int32_t>(i)
                                              : static_cast<std::int32_t>(i) * nv + li;
                const int d = horiz ? kEast : kNorth;
                const std::int32_t o = lat.nbr[4 * id + d];
                if (o < 0) continue;
                beside[4 * id + d] = beside[4 * o + opposite(d)] = 1;
            }
        };
        for (const Box& b : req.keepouts) {
            if (!has_interior(b, tol)) continue;
            mark(true, b.y_min - c, b.x_min, b.x_max);
            mark(true, b.y_max + c, b.x_min, b.x_max);
            mark(false, b.x_min - c, b.y_min, b.y_max);
            mark(false, b.x_max + c, b.y_min, b.y_max);
        }
        // A preference, not a price any detour is worth: for a member that knows the
        // members still to come, a run across the whole lattice costs below eight bends.
        const double extent = (rl.v_lines.back() - rl.v_lines.front()) + (rl.h_lines.back() - rl.h_lines.front());
        // Told which members are still to come, it needs no pull where none is left to
        // come beside it.
        const bool last = req.room_known() && req.room_left == 0.0 && req.room_right == 0.0;
        const double cap = req.room_known() ? 8.0 * req.bend_pen / std::max(extent, 1.0) : kOffBundlePerLength;
        const double off = last ? 0.0 : std::min(kOffBundlePerLength, cap);
        for (std::size_t k = 0; k < beside.size(); ++k)
            if (lat.nbr[k] >= 0 && !beside[k]) rl.pivot_pen[k] += off * lat.len[k];
    }
    rl.start = rl.node_at(req.s.x, req.s.y);
    rl.end_port = rl.node_at(req.e.x, req.e.y);
    rl.s_stub = rl.node_at(ss.x, ss.y);
    rl.e_stub = rl.node_at(es.x, es.y);
    if (rl.start < 0 || rl.end_port < 0 || rl.s_stub < 0 || rl.e_stub < 0) {
        throw std::logic_error("port or stub is no lattice node");
    }
    return rl;
}

Lattice lattice_without(const RouteLattice& rl, std::uint8_t classes) {
    Lattice out = rl.lat;
    for (std::size_t k = 0; k < out.nbr.size(); ++k)
        if (rl.edge_class[k] & classes) out.nbr[k] = -1;
    return out;
}

RouteOutcome route_on_lattice(const RouteLattice& rl, const RouteRequest& req, const RouteRules& rules) {
    RouteOutcome out;
    const double tol = req.tol;
    const double eps = route_eps(tol);
    const int arrive = opposite(req.e_dir);
    // A facing, collinear pair is one straight segment.
    if (req.s_dir == arrive) {
        const double along = (req.e.x - req.s.x) * kDX[req.s_dir] + (req.e.y - req.s.y) * kDY[req.s_dir];
        const double perp = (req.e.x - req.s.x) * kDY[req.s_dir] - (req.e.y - req.s.y) * kDX[req.s_dir];
        // Relaxed boxes still count here: through one, the search weighs the way round.
        bool clear = true;
        for (const std::vector<Box>* boxes : {&req.obstacles, &req.keepouts})
            for (const Box& b : *boxes) clear = clear && !segment_meets_box(req.s, req.e, b, tol);
        if (perp == 0.0 && along >= 0.0 && clear) {
            out.skeleton = {req.s, req.e};
            return out;
        }
    }
    SearchQuery ss;
    ss.start = rl.start;
    ss.start_dir = req.s_dir;
    ss.end = rl.end_port;
    ss.end_dir = arrive;
    ss.first_run = rules.min_lengths ? req.delta : 0.0;
    ss.min_run = rules.min_lengths ? req.min_interior : 0.0;
    ss.end_min_run = rules.min_lengths ? req.delta : 0.0;
    if (rules.min_lengths && req.bend_runway() < req.delta) {
        // A bundle member's end legs are longer than its bends need, to leave room for
        // the members after it; where they find no room, legs of one bend runway do,
        // at the cost of a crossing (they squeeze the later members as one would).
        ss.first_run = ss.end_min_run = req.bend_runway();
        // Each leg by the side its bend turns to: a leg needs the room of the members
        // inside its bend only.
        const double first[2] = {req.end_leg_full(false, 0), req.end_leg_full(false, 1)};
        const double last[2] = {req.end_leg_full(true, 0), req.end_leg_full(true, 1)};
        if (std::max({first[0], first[1], last[0], last[1]}) > req.bend_runway()) {
            ss.first_run_full = std::min(first[0], first[1]);
            ss.end_run_full = std::min(last[0], last[1]);
            for (int side : {0, 1}) {
                ss.first_turn_full[side] = first[side];
                ss.end_turn_full[side] = last[side];
            }
            ss.short_run_pen = req.cross_pen;
        }
    }

    // A port whose own straight run is forbidden (a box over the port) makes the try
    // hopeless; say so before a search that would explore the whole lattice.
    const std::uint8_t forbidden = static_cast<std::uint8_t>((rules.obstacles ? kClassObstacle : 0) |
                                                             (rules.keepouts ? kClassKeepout : 0));
    for (std::int32_t slot : {4 * rl.start + req.s_dir, 4 * rl.end_port + req.e_dir}) {
        if (rl.lat.nbr[slot] < 0 || (rl.edge_class[slot] & forbidden)) return out;
    }
    SearchCosts costs;
    costs.turn_pen = req.bend_pen;
    costs.edge_pen = rules.pivots && !rl.pivot_pen.empty() ? rl.pivot_pen.data() : nullptr;
    costs.edge_class = rl.edge_class.data();
    costs.forbidden_classes = forbidden;
    // A relaxed box is still avoided where it can be: running through it is dear.
    costs.class_len_pen[0] = kRelaxedObstaclePerLength;  // kClassObstacle
    costs.class_len_pen[1] = kRelaxedKeepoutPerLength;   // kClassKeepout
    costs.class_len_pen[2] = kNearObstaclePerLength;     // kClassNear
    const double extent = std::max(1.0, (rl.v_lines.back() - rl.v_lines.front()) + (rl.h_lines.back() - rl.h_lines.front()));
    switch (req.turn_bias) {
        case TurnBias::kCenter: costs.bias_ref = {0.5 * (req.s.x + req.e.x), 0.5 * (req.s.y + req.e.y)}; break;
        case TurnBias::kStart: costs.bias_ref = req.s; break;
        case TurnBias::kEnd: costs.bias_ref = req.e; break;
        case TurnBias::kNone: break;
    }
    // Small enough never to outweigh a thousandth of a micrometre per bend.
    costs.bias_weight = req.turn_bias == TurnBias::kNone ? 0.0 : 1e-3 / extent;
    std::vector<std::uint8_t> banned;  // made on the first retry

    std::vector<Point> least_contact;  // the found route that touches itself least
    std::int32_t least = std::numeric_limits<std::int32_t>::max();
    // A bundle routes its members one after another on lattices of similar size: one
    // workspace serves them all instead of each search zeroing fresh memory. Very large
    // lattices get a workspace of their own, so that none is held after them.
    thread_local SearchWorkspace shared_ws;
    SearchWorkspace own_ws;
    SearchWorkspace& ws = 4 * static_cast<std::size_t>(rl.lat.size()) <= kSharedWorkspaceStates ? shared_ws : own_ws;
    for (int attempt = 0; attempt < 5; ++attempt) {
        lattice_search(rl.lat, ss, costs, ws);
        out.settled += ws.settled;
        if (!ws.reached()) break;
        std::vector<std::int32_t> ids = reconstruct_path(rl.lat, ws, ws.terminal);
        std::vector<Point> pts;
        pts.reserve(ids.size());
        for (std::int32_t id : ids) pts.push_back(rl.lat.pos[id]);
        pts = clean_polyline(pts, 0.0);
        if (pts.size() < 2) pts = {req.s, req.e};
        const std::int32_t contacts = count_contacts(pts, eps);
        if (contacts == 0) {
            out.skeleton = std::move(pts);
            out.self_contact = false;
            break;
        }
        if (contacts < least) {
            least = contacts;
            least_contact = pts;
        }
        // Keep the route off the nodes it visited twice and search again.
        if (banned.empty()) {
            banned.assign(rl.lat.pos.size(), 0);
            costs.node_banned = banned.data();
        }
        std::vector<std::int32_t> sorted = ids;
        std::sort(sorted.begin(), sorted.end());
        bool added = false;
        for (std::size_t k = 1; k < sorted.size(); ++k) {
            if (sorted[k] == sorted[k - 1] && sorted[k] != ss.end && !banned[sorted[k]]) {
                banned[sorted[k]] = 1;
                added = true;
            }
        }
        if (!added) break;
    }
    if (out.skeleton.empty()) {
        if (least_contact.empty() || rules.no_self_contact) return out;
        out.skeleton = std::move(least_contact);
        out.self_contact = true;
        return out;
    }
    // A bundle member stays where the search put it, beside the members before it.
    if (rl.bundle_member) return out;
    std::vector<const Box*> boxes;
    if (rules.obstacles)
        for (const Box& b : req.obstacles) boxes.push_back(&b);
    if (rules.keepouts)
        for (const Box& b : req.keepouts) boxes.push_back(&b);
    std::vector<Point> slid = out.skeleton;
    slide_free_segments(slid, req, rules.min_lengths, boxes);
    bool ok = count_contacts(slid, eps) == 0;
    for (std::size_t k = 0; ok && k + 1 < slid.size(); ++k) ok = !meets_any(slid[k], slid[k + 1], boxes, tol);
    if (ok && rules.pivots && !req.pivots.empty())
        ok = crossings_with(slid, req.pivots, eps) <= crossings_with(out.skeleton, req.pivots, eps);
    if (ok) out.skeleton = clean_polyline(slid, 0.0);
    return out;
}

std::vector<Point> fallback_route(const RouteRequest& req) {
    const Point ss = step(req.s, req.s_dir, req.delta), es = step(req.e, req.e_dir, req.delta);
    std::vector<Point> best;
    std::int32_t best_contacts = std::numeric_limits<std::int32_t>::max();
    for (Point corner : {Point{es.x, ss.y}, Point{ss.x, es.y}}) {
        std::vector<Point> p = clean_polyline({req.s, ss, corner, es, req.e}, 0.0);
        if (p.size() < 2) p = {req.s, req.e};
        // Touching itself counts most, then end segments that leave or arrive askew.
        std::int32_t c = 4 * count_contacts(p, route_eps(req.tol));
        const std::size_t m = p.size();
        const double f = (p[1].x - p[0].x) * kDX[req.s_dir] + (p[1].y - p[0].y) * kDY[req.s_dir];
        const int arrive = opposite(req.e_dir);
        const double l = (p[m - 1].x - p[m - 2].x) * kDX[arrive] + (p[m - 1].y - p[m - 2].y) * kDY[arrive];
        c += (f <= 0) + (l <= 0);
        if (c < best_contacts) {
            best_contacts = c;
            best = std::move(p);
        }
    }
    return best;
}

std::vector<Point> clean_polyline(const std::vector<Point>& pts, double tol) {
    if (pts.size() < 2) return pts;
    std::vector<Point> q;
    q.reserve(pts.size());
    for (const Point& p : pts) {
        if (!q.empty() && std::abs(p.x - q.back().x) <= tol && std::abs(p.y - q.back().y) <= tol) continue;
        q.push_back(p);
    }
    if (q.size() == 1) return {pts.front(), pts.back()};
    // The last point is the route's end exactly, even when a point near it came first.
    q.back() = pts.back();
    std::vector<Point> out;
    out.reserve(q.size());
    out.push_back(q.front());
    for (std::size_t i = 1; i + 1 < q.size(); ++i) {
        const Point a = out.back(), b = q[i], c = q[i + 1];
        const double ux = b.x - a.x, uy = b.y - a.y, vx = c.x - b.x, vy = c.y - b.y;
        const double cross = ux * vy - uy * vx, dot = ux * vx + uy * vy;
        const double scale = std::hypot(ux, uy) * std::hypot(vx, vy);
        if (std::abs(cross) <= 1e-12 * scale && dot > 0) continue;  // in line, same way on
        out.push_back(b);
    }
    out.push_back(q.back());
    return out;
}

std::vector<Point> extend_short_segments(const std::vector<Point>& pts, double delta, const BoxIndex& index,
                                         double tol) {
    for (const Point& q : pts) require_finite(q, "route point");
    require_finite(delta, "delta");
    if (pts.size() < 2) return pts;
    std::vector<Point> p = clean_polyline(pts, 0.0);
    if (p.size() < 3) return p;
    const double eps = route_eps(tol);
    auto seg_dir = [&](std::size_t k, int& dir, double& len) {
        const double dx = p[k + 1].x - p[k].x, dy = p[k + 1].y - p[k].y;
        if (dx != 0.0 && dy != 0.0) return false;
        if (dx == 0.0 && dy == 0.0) return false;
        dir = dx > 0 ? kEast : dx < 0 ? kWest : dy > 0 ? kNorth : kSouth;
        len = std::abs(dx) + std::abs(dy);
        return true;
    };
    for (int pass = 0; pass < 4; ++pass) {
        bool changed = false;
        const std::size_t nseg = p.size() - 1;
        auto need = [&](std::size_t k) { return (k == 0 || k == nseg - 1) ? delta : 2.0 * delta; };
        for (std::size_t k = 0; k < nseg; ++k) {
            int dk;
            double lk;
            if (!seg_dir(k, dk, lk)) continue;
            const double deficit = need(k) - lk;
            if (deficit <= eps) continue;
            // Shift the segment after k forwards, or the one before k backwards.
            for (int side : {+1, -1}) {
                const std::ptrdiff_t j = static_cast<std::ptrdiff_t>(k) + side;
                if (j < 1 || j > static_cast<std::ptrdiff_t>(nseg) - 2) continue;
                const double s = side > 0 ? deficit : -deficit;
                std::vector<Point> q = p;
                for (std::size_t c : {static_cast<std::size_t>(j), static_cast<std::size_t>(j + 1)}) {
                    q[c].x += kDX[dk] * s;
                    q[c].y += kDY[dk] * s;
                }
                // The segment beyond j changes length; it must keep its direction and not
                // fall below what it needs (or below its old length when already short).
                const std::size_t o = side > 0 ? static_cast<std::size_t>(j + 1) : static_cast<std::size_t>(j - 1);
                int d_old, d_new;
                double l_old, l_new;
                if (!seg_dir(o, d_old, l_old)) continue;
                std::swap(p, q);
                const bool ok_new = seg_dir(o, d_new, l_new);
                std::swap(p, q);
                if (!ok_new || d_new != d_old || l_new < std::min(need(o), l_old) - eps) continue;
                const std::size_t lo = static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, j - 1));
                const std::size_t hi = std::min(nseg - 1, static_cast<std::size_t>(j + 1));
                bool clear = true;
                for (std::size_t m = lo; clear && m <= hi; ++m) clear = !index.blocked(q[m], q[m + 1], tol);
                if (!clear) continue;
                if (count_contacts(q, eps) > count_contacts(p, eps)) continue;
                p = std::move(q);
                changed = true;
                break;
            }
        }
        if (!changed) break;
    }
    return clean_polyline(p, 0.0);
}

}  // namespace qm
