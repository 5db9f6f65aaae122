#include "quillmoth/negotiated.hpp"

#include "quillmoth/segments.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <unordered_set>

namespace qm::neg {

double round_to_step(double c, double step) {
    // nearbyint rounds half to even in the default rounding mode; adding 0.0 turns
    // the -0.0 of a small negative coordinate into +0.0.
    const double n = std::nearbyint(c / step) + 0.0;
    return n * step;
}

int step_side(Point a, Point b) {
    const double dx = b.x - a.x, dy = b.y - a.y;
    if (dx == 0.0 && dy == 0.0) return -1;
    if (std::abs(dx) >= std::abs(dy)) return dx > 0 ? kEast : kWest;
    return dy > 0 ? kNorth : kSouth;
}

namespace {

int path_step(Point a, Point b) {
    const int d = step_side(a, b);
    if (d < 0)
        throw std::invalid_argument("a lattice path steps from (" + std::to_string(a.x) + ", " + std::to_string(a.y) +
                                    ") to itself");
    return d;
}

using Key = std::pair<double, double>;

Key key_of(Point p) { return {p.x + 0.0, p.y + 0.0}; }

void sort_unique(std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Node interning for paths given as coordinates.
struct Interner {
    struct H {
        std::size_t operator()(const Key& k) const noexcept {
            return std::hash<double>{}(k.first) * 1000003u ^ std::hash<double>{}(k.second);
        }
    };
    std::unordered_map<Key, std::int32_t, H> ids;
    std::int32_t operator()(Point p) {
        auto [it, fresh] = ids.try_emplace(key_of(p), static_cast<std::int32_t>(ids.size()));
        return it->second;
    }
};

// The host's round(x, 6): correctly rounded to 6 decimals, ties to even.
double round6(double x) {
    if (!std::isfinite(x)) return x;
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.6f", x);
    return std::strtod(buf, nullptr);
}

}  // namespace

std::size_t SharedLattice::Hash::operator()(const std::pair<double, double>& k) const noexcept {
    return std::hash<double>{}(k.first) * 1000003u ^ std::hash<double>{}(k.second);
}

void SharedLattice::index_nodes() {
    ids_.clear();
    ids_.reserve(lat.pos.size());
    for (std::size_t i = 0; i < lat.pos.size(); ++i) ids_.emplace(key_of(lat.pos[i]), static_cast<std::int32_t>(i));
}

std::int32_t SharedLattice::add(Point p) {
    auto [it, fresh] = ids_.try_emplace(key_of(p), static_cast<std::int32_t>(lat.pos.size()));
    if (fresh) lat.pos.push_back(p);
    return it->second;
}

std::int32_t SharedLattice::find(Point p) const {
    auto it = ids_.find(key_of(p));
    return it == ids_.end() ? -1 : it->second;
}

std::int32_t nearest_node(const std::vector<Point>& nodes, Point p) {
    std::int32_t best = -1;
    double best_d = 0.0;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const double d = std::abs(nodes[i].x - p.x) + std::abs(nodes[i].y - p.y);
        if (best < 0 || d < best_d) {
            best = static_cast<std::int32_t>(i);
            best_d = d;
        }
    }
    return best;
}

std::int32_t SharedLattice::nearest(Point p) const { return nearest_node(lat.pos, p); }

SharedLattice build_lattice(const LatticeSpec& spec) {
    if (spec.ports.empty() || spec.ports.size() % 2 != 0 || spec.tangents.size() != spec.ports.size())
        throw std::invalid_argument("the shared lattice needs at least one route with two ports and two tangents");
    for (const Point& p : spec.ports) require_finite(p, "port centre");
    for (const Point& t : spec.tangents) require_finite(t, "port tangent");
    for (double v : spec.h_lines) require_finite(v, "lattice line");
    for (double v : spec.v_lines) require_finite(v, "lattice line");
    for (const Box& b : spec.obstacles) require_finite(b, "obstacle");
    require_finite(spec.delta, "delta");
    if (!(spec.step > 0.0) || !std::isfinite(spec.step)) throw std::invalid_argument("snap step must be positive");

    const int n_routes = static_cast<int>(spec.ports.size() / 2);
    const double delta = spec.delta;
    const double margin = spec.cage_margin.value_or(3.0 * delta);
    const double cstep = spec.cage_step.value_or(2.0 * delta);
    const int layers = spec.cage_layers.value_or(std::max(2, n_routes));
    require_finite(margin, "cage_margin");
    require_finite(cstep, "cage_step");

    std::vector<double> H = spec.h_lines, V = spec.v_lines;
    sort_unique(H);
    sort_unique(V);

    if (spec.behind) {
        for (std::size_t k = 0; k < spec.ports.size(); ++k) {
            const Point c = spec.ports[k], t = spec.tangents[k];
            for (int L = 0; L < layers; ++L) {
                const double off = delta + L * cstep;
                V.push_back(c.x - t.x * off);
                H.push_back(c.y - t.y * off);
            }
        }
        sort_unique(H);
        sort_unique(V);
    }
    if (spec.lane_mids) {
        for (std::vector<double>* set : {&V, &H}) {
            const std::vector<double> cur = *set;
            for (std::size_t i = 0; i + 1 < cur.size(); ++i)
                if (cur[i + 1] - cur[i] > 2.0 * delta) set->push_back((cur[i] + cur[i + 1]) / 2);
            sort_unique(*set);
        }
    }
    {
        double xlo = INFINITY, xhi = -INFINITY, ylo = INFINITY, yhi = -INFINITY;
        auto wx = [&](double v) { xlo = std::min(xlo, v), xhi = std::max(xhi, v); };
        auto wy = [&](double v) { ylo = std::min(ylo, v), yhi = std::max(yhi, v); };
        for (double v : V) wx(v);
        for (double v : H) wy(v);
        for (const Point& p : spec.ports) wx(p.x), wy(p.y);
        for (const Box& b : spec.obstacles) wx(b.x_min), wx(b.x_max), wy(b.y_min), wy(b.y_max);
        for (int L = 0; L < layers; ++L) {
            const double m = margin + L * cstep;
            V.push_back(xlo - m);
            V.push_back(xhi + m);
            H.push_back(ylo - m);
            H.push_back(yhi + m);
        }
    }
    for (double& v : H) v = round_to_step(v, spec.step);
    for (double& v : V) v = round_to_step(v, spec.step);
    sort_unique(H);
    sort_unique(V);

    SharedLattice out;
    out.H = H;
    out.V = V;
    const std::size_t nH = H.size(), nV = V.size();
    out.lat.pos.reserve(nH * nV + spec.ports.size());
    for (std::size_t iy = 0; iy < nH; ++iy)
        for (std::size_t ix = 0; ix < nV; ++ix) out.lat.pos.push_back({V[ix], H[iy]});
    out.index_nodes();
    const std::size_t n_grid = out.lat.pos.size();
    for (const Point& p : spec.ports) {
        const Point s{round_to_step(p.x, spec.step), round_to_step(p.y, spec.step)};
        out.port_node.push_back(out.add(s));
    }

    const std::size_t n = out.lat.pos.size();
    out.lat.nbr.assign(4 * n, -1);
    out.lat.len.assign(4 * n, 0.0);
    out.edge_at.assign(4 * n, -1);
    const BoxIndex index(spec.blockers);
    auto add_edge = [&](std::int32_t a, std::int32_t b, bool row) {
        const Point pa = out.lat.pos[a], pb = out.lat.pos[b];
        const double len = std::abs(pa.x - pb.x) + std::abs(pa.y - pb.y);
        if (len < kGeomTol) return;
        if (index.blocked(pa, pb, spec.tol)) return;
        const int side = row ? kEast : kNorth;
        const auto e = static_cast<std::int32_t>(out.edges.size());
        out.edges.push_back({a, b});
        out.length.push_back(len);
        out.edge_side.push_back(static_cast<std::int8_t>(side));
        out.lat.nbr[4 * a + side] = b;
        out.lat.nbr[4 * b + opposite(side)] = a;
        out.lat.len[4 * a + side] = len;
        out.lat.len[4 * b + opposite(side)] = len;
        out.edge_at[4 * a + side] = e;
        out.edge_at[4 * b + opposite(side)] = e;
    };
    auto offer = [&](const std::vector<std::int32_t>& line, bool row) {
        for (std::size_t i = 0; i + 1 < line.size(); ++i) add_edge(line[i], line[i + 1], row);
    };

    // Port nodes off the grid join the rows and columns of their coordinates (or
    // make their own); every other node is a grid crossing.
    std::vector<std::int32_t> extra;
    for (std::size_t i = n_grid; i < n; ++i) extra.push_back(static_cast<std::int32_t>(i));
    for (int pass = 0; pass < 2; ++pass) {
        const bool row = pass == 0;
        const std::vector<double>& lines = row ? H : V;       // the lines of this family
        const std::size_t n_along = row ? nV : nH;            // grid nodes per line
        auto along = [&](std::int32_t id) { return row ? out.lat.pos[id].x : out.lat.pos[id].y; };
        auto across = [&](std::int32_t id) { return row ? out.lat.pos[id].y : out.lat.pos[id].x; };
        std::sort(extra.begin(), extra.end(), [&](auto a, auto b) {
            return across(a) != across(b) ? across(a) < across(b) : along(a) < along(b);
        });
        std::vector<std::int32_t> line;
        std::size_t k = 0;
        for (std::size_t li = 0; li < lines.size(); ++li) {
            line.clear();
            for (std::size_t j = 0; j < n_along; ++j)
                line.push_back(static_cast<std::int32_t>(row ? li * nV + j : j * nV + li));
            while (k < extra.size() && across(extra[k]) < lines[li]) {
                // a line of port nodes alone
                std::vector<std::int32_t> own{extra[k++]};
                while (k < extra.size() && across(extra[k]) == across(own[0])) own.push_back(extra[k++]);
                offer(own, row);
            }
            std::size_t first = k;
            while (k < extra.size() && across(extra[k]) == lines[li]) ++k;
            if (k > first) {
                line.insert(line.end(), extra.begin() + first, extra.begin() + k);
                std::sort(line.begin(), line.end(), [&](auto a, auto b) { return along(a) < along(b); });
            }
            offer(line, row);
        }
        while (k < extra.size()) {
            std::vector<std::int32_t> own{extra[k++]};
            while (k < extra.size() && across(extra[k]) == across(own[0])) own.push_back(extra[k++]);
            offer(own, row);
        }
    }
    return out;
}

std::vector<std::vector<std::int32_t>> port_owners(const SharedLattice& lat, const std::vector<Point>& ports,
                                                   double half, double tol) {
    std::vector<Box> boxes;
    boxes.reserve(ports.size());
    for (const Point& c : ports) boxes.push_back({c.x - half, c.y - half, c.x + half, c.y + half});
    const BoxIndex index(boxes);
    std::vector<std::vector<std::int32_t>> owners(lat.edges.size());
    for (std::size_t e = 0; e < lat.edges.size(); ++e) {
        const auto hits = index.hits(lat.nodes()[lat.edges[e][0]], lat.nodes()[lat.edges[e][1]], tol);
        for (std::int32_t h : hits) {
            const std::int32_t r = h / 2;
            if (owners[e].empty() || owners[e].back() != r) owners[e].push_back(r);
        }
    }
    return owners;
}

std::pair<std::int64_t, std::int64_t> count_crossings(const std::vector<std::vector<Point>>& paths) {
    Interner intern;
    std::unordered_map<std::int32_t, std::vector<std::pair<std::int32_t, std::uint8_t>>> at_node;
    std::unordered_map<std::uint64_t, std::int64_t> edge_users;
    for (std::size_t r = 0; r < paths.size(); ++r) {
        const auto& p = paths[r];
        std::unordered_map<std::int32_t, std::uint8_t> sides;
        std::unordered_set<std::uint64_t> edges;
        for (std::size_t a = 0; a + 1 < p.size(); ++a) {
            const int d = path_step(p[a], p[a + 1]);
            const std::int32_t u = intern(p[a]), v = intern(p[a + 1]);
            sides[u] |= std::uint8_t(1u << d);
            sides[v] |= std::uint8_t(1u << opposite(d));
            const auto lo = static_cast<std::uint64_t>(std::min(u, v)), hi = static_cast<std::uint64_t>(std::max(u, v));
            edges.insert(lo << 32 | hi);
        }
        for (auto [node, mask] : sides) at_node[node].emplace_back(static_cast<std::int32_t>(r), mask);
        for (auto e : edges) ++edge_users[e];
    }
    std::int64_t overlaps = 0, crossings = 0;
    for (auto [e, k] : edge_users) overlaps += k * (k - 1) / 2;
    auto low2 = [](std::uint8_t m, int& i0, int& i1) {
        i0 = std::countr_zero(m);
        m &= std::uint8_t(m - 1);
        i1 = std::countr_zero(m);
    };
    for (auto& [node, list] : at_node) {
        for (std::size_t i = 0; i < list.size(); ++i) {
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

std::vector<std::pair<std::int32_t, int>> self_intersections(const std::vector<Point>& path) {
    Interner intern;
    std::vector<std::int32_t> first_pos;
    std::vector<std::int32_t> count;
    std::vector<std::uint8_t> mask;
    auto note = [&](std::size_t i, int side) {
        const std::int32_t id = intern(path[i]);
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
        if (count[id] <= 2) continue;
        for (int d = 0; d < 4; ++d)
            if ((mask[id] >> d & 1) && (mask[id] >> opposite(d) & 1)) out.emplace_back(first_pos[id], d);
    }
    return out;
}

std::vector<Point> finalize_simple(const std::vector<Point>& path, Point end_port) {
    if (path.empty()) throw std::invalid_argument("a lattice path needs at least one node");
    std::vector<Point> full = path;
    if (!(full.back() == end_port)) full.push_back(end_port);
    std::vector<Point> pts{full.front()};
    for (std::size_t i = 1; i + 1 < full.size(); ++i) {
        const Point a = pts.back(), b = full[i], c = full[i + 1];
        const double d1x = round6(b.x - a.x), d1y = round6(b.y - a.y);
        const double d2x = round6(c.x - b.x), d2y = round6(c.y - b.y);
        const bool straight = d1x * d2y - d1y * d2x == 0.0 && d1x * d2x + d1y * d2y > 0.0;
        if (!straight) pts.push_back(b);
    }
    pts.push_back(full.back());
    return pts;
}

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
        if (j - i > 2) {
            std::uint8_t b = 0;
            for (int d = 0; d < 4; ++d)
                if ((m >> d & 1) && (m >> opposite(d) & 1)) b |= std::uint8_t(1u << d);
            if (b) out.emplace_back(sides[i].first, b);
        }
        i = j;
    }
    return out;
}

std::size_t count_short_runs(const std::vector<Point>& pts, const LeastRuns& need) {
    std::vector<double> runs;
    int dir = -1;
    for (std::size_t i = 0; i + 1 < pts.size(); ++i) {
        const int d = step_side(pts[i], pts[i + 1]);
        if (d < 0) continue;
        if (d != dir) runs.push_back(0.0);
        dir = d;
        runs.back() += std::abs(pts[i + 1].x - pts[i].x) + std::abs(pts[i + 1].y - pts[i].y);
    }
    if (runs.size() < 2) return 0;
    auto short_of = [](double run, double least) { return run < least - run_slack(least); };
    std::size_t n = short_of(runs.front(), need.first) + short_of(runs.back(), need.last);
    for (std::size_t k = 1; k + 1 < runs.size(); ++k) n += short_of(runs[k], need.interior);
    return n;
}

bool has_short_run(const SharedLattice& lat, const std::vector<std::int32_t>& path, const LeastRuns& need) {
    std::vector<Point> pts;
    pts.reserve(path.size());
    for (std::int32_t id : path) pts.push_back(lat.nodes()[id]);
    return count_short_runs(pts, need) > 0;
}

namespace {

// Edge and chord occupancy of the current paths, kept up to date route by route.
struct Occupancy {
    const SharedLattice& lat;
    std::vector<std::int32_t> users;                   // per edge: routes using it
    // Per node: the straight chords along x and along y. Turning chords meet adjacent
    // sides and cross nothing, so only these are kept.
    std::vector<std::uint32_t> chords;
    std::vector<std::int32_t> chords_changed;          // entries of `chords` changed since a search took them
    std::vector<std::vector<std::int32_t>> edges_of;   // per route: its distinct edges
    std::vector<std::vector<std::int32_t>> chords_of;  // per route: 2 * node + (pass along y)
    std::function<void(std::int32_t)> on_change;       // told of each edge whose users change

    Occupancy(const SharedLattice& l, std::size_t n_routes)
        : lat(l), users(l.edges.size(), 0), chords(2 * l.size(), 0), edges_of(n_routes), chords_of(n_routes) {}

    std::int32_t edge_between(std::int32_t a, std::int32_t b) const {
        for (int s = 0; s < 4; ++s)
            if (lat.lat.nbr[4 * a + s] == b) return lat.edge_at[4 * a + s];
        throw std::logic_error("lattice path steps between nodes that share no edge");
    }
    void add_chords(std::size_t r, int sign) {
        for (std::int32_t k : chords_of[r]) {
            chords[k] = std::uint32_t(chords[k] + sign);
            chords_changed.push_back(k);
        }
    }
    void set(std::size_t r, const Path& p) {
        for (std::int32_t e : edges_of[r]) {
            --users[e];
            if (on_change) on_change(e);
        }
        add_chords(r, -1);
        edges_of[r].clear();
        chords_of[r].clear();
        if (p) {
            const auto& q = *p;
            for (std::size_t i = 0; i + 1 < q.size(); ++i) edges_of[r].push_back(edge_between(q[i], q[i + 1]));
            std::sort(edges_of[r].begin(), edges_of[r].end());
            edges_of[r].erase(std::unique(edges_of[r].begin(), edges_of[r].end()), edges_of[r].end());
            for (std::size_t k = 1; k + 1 < q.size(); ++k) {
                const int in = opposite(step_side(lat.nodes()[q[k - 1]], lat.nodes()[q[k]]));
                const int out = step_side(lat.nodes()[q[k]], lat.nodes()[q[k + 1]]);
                if (in == opposite(out)) chords_of[r].push_back(2 * q[k] + (in & 1));
            }
        }
        for (std::int32_t e : edges_of[r]) {
            ++users[e];
            if (on_change) on_change(e);
        }
        add_chords(r, +1);
    }
};

// How much one route's path meets the other routes' paths, counted per route pair
// as count_crossings counts: shared edges, and common nodes at which the two lowest
// sides of both routes interleave.
struct Contacts {
    const SharedLattice& lat;
    std::vector<std::uint8_t> mine, theirs;  // side masks per node
    std::vector<std::uint32_t> edge_mark;
    std::uint32_t tick = 0;

    explicit Contacts(const SharedLattice& l) : lat(l), mine(l.size(), 0), theirs(l.size(), 0), edge_mark(l.edges.size(), 0) {}

    template <class Fn>
    void sides(const std::vector<std::int32_t>& p, Fn&& fn) const {
        for (std::size_t i = 0; i + 1 < p.size(); ++i) {
            const int d = step_side(lat.nodes()[p[i]], lat.nodes()[p[i + 1]]);
            if (d < 0) continue;
            fn(p[i], d);
            fn(p[i + 1], opposite(d));
        }
    }

    // (crossings, overlaps) of path p of route r against every other route's
    // current path; `edges` are p's distinct edges.
    std::pair<std::int64_t, std::int64_t> of(std::size_t r, const std::vector<std::int32_t>& p,
                                   const std::vector<std::int32_t>& edges, const std::vector<Path>& paths,
                                   const Occupancy& occ) {
        const std::uint32_t t = ++tick;
        for (std::int32_t e : edges) edge_mark[e] = t;
        sides(p, [&](std::int32_t v, int d) { mine[v] |= std::uint8_t(1u << d); });
        auto low2 = [](std::uint8_t m, int& i0, int& i1) {
            i0 = std::countr_zero(m);
            m &= std::uint8_t(m - 1);
            i1 = std::countr_zero(m);
        };
        std::int64_t cr = 0, ov = 0;
        std::vector<std::int32_t> touched;
        for (std::size_t q = 0; q < paths.size(); ++q) {
            if (q == r || !paths[q]) continue;
            for (std::int32_t e : occ.edges_of[q]) ov += edge_mark[e] == t;
            touched.clear();
            sides(*paths[q], [&](std::int32_t v, int d) {
                if (!mine[v]) return;
                if (!theirs[v]) touched.push_back(v);
                theirs[v] |= std::uint8_t(1u << d);
            });
            for (std::int32_t v : touched) {
                if (std::popcount(mine[v]) >= 2 && std::popcount(theirs[v]) >= 2) {
                    int a0, a1, b0, b1;
                    low2(mine[v], a0, a1);
                    low2(theirs[v], b0, b1);
                    cr += chords_interleave(a0, a1, b0, b1);
                }
                theirs[v] = 0;
            }
        }
        sides(p, [&](std::int32_t v, int) { mine[v] = 0; });
        return {cr, ov};
    }
};

}  // namespace

std::vector<Path> negotiate(const SharedLattice& lat, std::size_t n_routes,
                            const std::vector<std::vector<std::int32_t>>& owners, const NegotiateOptions& opt,
                            const SearchFn& search, const std::vector<LeastRuns>& fit, const std::vector<Path>* given,
                            std::vector<Path>* first) {
    const std::size_t n_edges = lat.edges.size();
    std::vector<std::int32_t> owned;  // edges inside some port clearance
    for (std::size_t e = 0; e < owners.size(); ++e)
        if (!owners[e].empty()) owned.push_back(static_cast<std::int32_t>(e));
    auto owned_by_other = [&](std::int32_t e, std::size_t r) {
        for (std::int32_t o : owners[e])
            if (static_cast<std::size_t>(o) != r) return true;
        return false;
    };

    std::vector<std::vector<std::int32_t>> owned_of(n_routes);  // per route: the clearance edges it owns
    for (std::int32_t e : owned)
        for (std::int32_t o : owners[e]) owned_of[o].push_back(e);

    std::vector<Path> paths(n_routes);
    if (given) paths = *given;
    Occupancy occ(lat, n_routes);
    std::vector<double> hist(n_edges, 0.0);
    std::vector<std::int32_t> hist_edges;  // the edges with a history entry
    // Edges whose history or users changed since their penalty was last worked out.
    std::vector<std::int32_t> stale;
    std::vector<std::uint8_t> is_stale(n_edges, 0);
    auto mark_stale = [&](std::int32_t e) {
        if (!is_stale[e]) {
            is_stale[e] = 1;
            stale.push_back(e);
        }
    };
    occ.on_change = mark_stale;
    auto list_history = [&] {
        for (std::int32_t e : hist_edges) mark_stale(e);
        hist_edges.clear();
        for (std::size_t e = 0; e < n_edges; ++e)
            if (hist[e] != 0.0) hist_edges.push_back(static_cast<std::int32_t>(e));
        for (std::int32_t e : hist_edges) mark_stale(e);
    };

    // Edge costs of route r: history, other routes' port clearances, then the other
    // users of each edge. They are worked out again only where they may have changed
    // since the last route's: edges stale by history or users, and the edges whose
    // owner or user is either route.
    EdgePenalties pen(n_edges);
    std::vector<std::uint8_t> mine(n_edges, 0);
    std::size_t for_route = n_routes;  // whose penalties `pen` holds (none yet)
    auto penalty_of = [&](std::int32_t e, std::size_t r) {
        double v = hist[e];
        if (!owners.empty() && owned_by_other(e, r)) v = v + opt.block_pen;
        const std::int32_t others = occ.users[e] - mine[e];
        if (others > 0) v = v + opt.overlap_pen * others;
        return v;
    };
    std::vector<std::int32_t> mine_edges;  // the edges `mine` marks
    auto penalties_for = [&](std::size_t r) {
        for (std::int32_t e : mine_edges) {
            mine[e] = 0;
            mark_stale(e);
        }
        mine_edges = occ.edges_of[r];
        for (std::int32_t e : mine_edges) {
            mine[e] = 1;
            mark_stale(e);
        }
        if (r != for_route) {
            if (for_route < n_routes)
                for (std::int32_t e : owned_of[for_route]) mark_stale(e);
            for (std::int32_t e : owned_of[r]) mark_stale(e);
            for_route = r;
        }
        for (std::int32_t e : stale) {
            is_stale[e] = 0;
            pen.set(e, penalty_of(e, r));
        }
        stale.clear();
    };
    for (std::int32_t e : owned) mark_stale(e);
    const bool first_given = !given && first && first->size() == n_routes;
    if (first_given) paths = *first;
    for (std::size_t r = 0; r < n_routes && !given && !first_given; ++r) {
        penalties_for(r);
        NegCosts c;
        c.edge_pen = &pen;
        c.turn_pen = opt.turn_pen;
        paths[r] = search(r, c);
    }
    if (!given && first && !first_given) *first = paths;

    for (std::size_t r = 0; r < n_routes; ++r) occ.set(r, paths[r]);

    PassBlocks blocked, merged;
    auto repair = [&](std::size_t r, std::vector<std::int32_t> path, NegCosts c) {
        blocked.clear();
        for (int t = 0; t < 4; ++t) {
            const auto bad = self_intersection_mask(lat, path);
            if (bad.empty()) break;
            // The blocks so far and the new path's, both ascending by node, in one list.
            merged.clear();
            std::size_t i = 0, j = 0;
            while (i < blocked.size() || j < bad.size()) {
                if (j == bad.size() || (i < blocked.size() && blocked[i].first < bad[j].first)) {
                    merged.push_back(blocked[i++]);
                } else if (i == blocked.size() || bad[j].first < blocked[i].first) {
                    merged.push_back(bad[j++]);
                } else {
                    merged.emplace_back(bad[j].first, std::uint8_t(blocked[i++].second | bad[j++].second));
                }
            }
            blocked.swap(merged);
            c.blocked = &blocked;
            auto q = search(r, c);
            if (!q) return path;
            path = std::move(*q);
        }
        return path;
    };

    // Every search of a pass pays the pass's edge penalties, chord crossings and turns.
    auto loop_costs = [&] {
        NegCosts c;
        c.edge_pen = &pen;
        c.chords = &occ.chords;
        c.chords_changed = &occ.chords_changed;
        c.cross_pen = opt.node_pen;
        c.turn_pen = opt.turn_pen;
        return c;
    };
    const double decay = opt.hist_decay;
    for (int it = 0; it < (given ? 0 : opt.iters); ++it) {
        std::int64_t changed = 0;
        if (decay != 1.0) {
            for (std::int32_t e : hist_edges) {
                const double v = hist[e] * decay;
                hist[e] = v > opt.hist_eps ? v : 0.0;
            }
            list_history();
        }
        if (opt.gauss_seidel) {
            for (std::int32_t r32 : opt.relax_order) {
                const auto r = static_cast<std::size_t>(r32);
                occ.add_chords(r, -1);
                penalties_for(r);
                NegCosts c = loop_costs();
                if (paths[r]) c.known = &*paths[r];
                Path p = search(r, c);
                if (p) p = repair(r, std::move(*p), c);
                occ.add_chords(r, +1);
                if (p) {
                    if (!paths[r] || *paths[r] != *p) ++changed;
                    paths[r] = std::move(p);
                    occ.set(r, paths[r]);
                }
            }
        } else {
            std::vector<Path> next = paths;
            for (std::size_t r = 0; r < n_routes; ++r) {
                penalties_for(r);
                NegCosts c = loop_costs();
                if (paths[r]) c.known = &*paths[r];
                Path p = search(r, c);
                if (p) {
                    if (!paths[r] || *paths[r] != *p) ++changed;
                    next[r] = std::move(p);
                }
            }
            paths = std::move(next);
            for (std::size_t r = 0; r < n_routes; ++r) occ.set(r, paths[r]);
        }
        std::int64_t ov = 0;
        for (std::size_t e = 0; e < n_edges; ++e) {
            const std::int32_t u = occ.users[e];
            if (u >= 2) {
                ov += u - 1;
                hist[e] = hist[e] + opt.hist_weight * (u - 1);
            }
        }
        list_history();
        if (ov == 0 && changed == 0) break;
    }
    if (fit.empty()) return paths;

    // Bends that fit. The negotiated paths may bend after runs too short for the
    // bends; wherever a path with long enough runs meets the others no more, it
    // takes the route's place. A route that fits stays fitted, so the passes end.
    Contacts contacts(lat);
    auto distinct_edges = [&](const std::vector<std::int32_t>& p) {
        std::vector<std::int32_t> es;
        for (std::size_t i = 0; i + 1 < p.size(); ++i) es.push_back(occ.edge_between(p[i], p[i + 1]));
        std::sort(es.begin(), es.end());
        es.erase(std::unique(es.begin(), es.end()), es.end());
        return es;
    };
    auto blocks = [&](std::size_t r, const std::vector<std::int32_t>& edges) {
        std::int64_t n = 0;
        for (std::int32_t e : edges) n += !owners.empty() && owned_by_other(e, r);
        return n;
    };
    std::vector<std::int32_t> order;
    if (opt.gauss_seidel) order = opt.relax_order;
    else
        for (std::size_t r = 0; r < n_routes; ++r) order.push_back(static_cast<std::int32_t>(r));
    for (bool moved = true; moved;) {
        moved = false;
        for (std::int32_t r32 : order) {
            const auto r = static_cast<std::size_t>(r32);
            if (!paths[r] || !has_short_run(lat, *paths[r], fit[r])) continue;
            occ.add_chords(r, -1);
            penalties_for(r);
            NegCosts c = loop_costs();
            c.fit = true;
            Path p = search(r, c);
            occ.add_chords(r, +1);
            if (!p || has_short_run(lat, *p, fit[r])) continue;
            const auto& old_edges = occ.edges_of[r];
            const auto new_edges = distinct_edges(*p);
            const bool tangled = !self_intersection_mask(lat, *p).empty();
            const auto before = contacts.of(r, *paths[r], old_edges, paths, occ);
            const auto after = contacts.of(r, *p, new_edges, paths, occ);
            if (after.first > before.first || after.second > before.second ||
                blocks(r, new_edges) > blocks(r, old_edges) ||
                (tangled && self_intersection_mask(lat, *paths[r]).empty()))
                continue;
            paths[r] = std::move(p);
            occ.set(r, paths[r]);
            moved = true;
        }
    }
    return paths;
}

GroupResult route_group(const SharedLattice& sl, const GroupSpec& spec, const PointPaths* negotiated,
                        const PointPaths* first) {
    const std::size_t n_routes = spec.views.size();
    const Lattice& L = sl.lat;
    const std::size_t n = sl.size();
    GroupResult out;

    auto node_of = [&](Point p) {
        const std::int32_t id = sl.find(p);
        if (id < 0) throw std::invalid_argument("a route end is not a node of the shared lattice");
        return id;
    };
    std::vector<std::int32_t> start(n_routes), end(n_routes), end_port(n_routes);
    for (std::size_t r = 0; r < n_routes; ++r) {
        start[r] = node_of(spec.views[r].start);
        end[r] = node_of(spec.views[r].end);
        end_port[r] = node_of(spec.views[r].end_port);
    }

    std::vector<std::vector<std::int32_t>> owners;
    if (spec.avoid_ports) owners = port_owners(sl, spec.ports, spec.port_half, spec.tol);

    // The router's search on the shared lattice, fed the negotiated costs.
    std::vector<double> slot_cost = L.len;
    std::vector<float> slot_pen(slot_cost.size(), 0.0f);  // ... and the penalty in it, for the bound
    // The penalties slot_cost holds, per edge; only those that changed since the last
    // search are written again.
    std::vector<double> held(sl.edges.size(), 0.0);
    std::vector<std::uint8_t> pass_blocked;
    SearchWorkspace ws;
    // The penalty bound's pass reads a node's neighbours, penalties, chords and blocks
    // from one cache line, kept here in step with the arrays the search reads.
    SearchWorkspace::PenaltyNode* packed = ws.penalty_nodes(n);
    for (std::size_t v = 0; v < n; ++v)
        for (int d = 0; d < 4; ++d) packed[v].nbr[d] = L.nbr[4 * v + d];
    std::vector<std::uint32_t> held_chords(2 * n, 0);
    std::vector<std::int32_t> blocked_nodes;  // the nodes whose packed blocks are set
    SearchFn search = [&](std::size_t r, const NegCosts& c) -> Path {
        const auto t0 = std::chrono::steady_clock::now();
        struct Clock {
            std::chrono::steady_clock::time_point t0;
            double& total;
            ~Clock() { total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); }
        } clock{t0, out.stats.seconds};
        SearchCosts sc;
        sc.turn_pen = c.turn_pen;
        // Each slot's whole cost in one array: the search then reads one value per edge.
        const auto hold = [&](std::int32_t e, double v) {
            const int side = sl.edge_side[e];
            const std::int32_t s0 = 4 * sl.edges[e][0] + side, s1 = 4 * sl.edges[e][1] + opposite(side);
            slot_cost[s0] = L.len[s0] + v;
            slot_cost[s1] = L.len[s1] + v;
            slot_pen[s0] = floor_float(std::max(0.0, slot_cost[s0] - L.len[s0]));
            slot_pen[s1] = floor_float(std::max(0.0, slot_cost[s1] - L.len[s1]));
            packed[s0 >> 2].pen[s0 & 3] = slot_pen[s0];
            packed[s1 >> 2].pen[s1 & 3] = slot_pen[s1];
            held[e] = v;
        };
        EdgePenalties& pen = *c.edge_pen;
        if (pen.fresh()) {  // a new negotiation's penalties: compare them all
            for (std::size_t e = 0; e < held.size(); ++e)
                if (held[e] != pen.value[e]) hold(static_cast<std::int32_t>(e), pen.value[e]);
        } else {
            for (std::int32_t e : pen.changed)
                if (held[e] != pen.value[e]) hold(e, pen.value[e]);
        }
        pen.taken();
        sc.edge_cost = slot_cost.data();
        sc.edge_pen_floor = slot_pen.data();
        if (c.chords && c.cross_pen != 0.0 && !c.chords->empty()) {
            sc.chord_counts = c.chords->data();
            sc.cross_pen = c.cross_pen;
        }
        if (c.chords) {
            const std::vector<std::uint32_t>& now = *c.chords;
            const auto take = [&](std::size_t k) {
                if (held_chords[k] == now[k]) return;
                held_chords[k] = now[k];
                packed[k >> 1].chords[k & 1] = now[k];
            };
            if (c.chords_changed) {
                for (std::int32_t k : *c.chords_changed) take(static_cast<std::size_t>(k));
                c.chords_changed->clear();
            } else {
                for (std::size_t k = 0; k < now.size(); ++k) take(k);
            }
        }
        // Blocks are few: only the last search's are cleared, only this one's set.
        for (std::int32_t v : blocked_nodes) {
            packed[v].blocked = 0;
            std::fill_n(pass_blocked.begin() + 4 * static_cast<std::size_t>(v), 4, std::uint8_t{0});
        }
        blocked_nodes.clear();
        if (c.blocked) {
            if (pass_blocked.empty()) pass_blocked.assign(4 * n, 0);
            for (const auto& [v, sides] : *c.blocked) {
                const std::uint8_t mask = sides & 15;
                if (!mask) continue;
                for (int d = 0; d < 4; ++d) pass_blocked[4 * static_cast<std::size_t>(v) + d] = (mask >> d) & 1;
                packed[v].blocked = mask;
                blocked_nodes.push_back(v);
            }
            sc.pass_blocked = pass_blocked.data();
        }
        sc.packed_pass = spec.packed_pass;
        const RouteView& view = spec.views[r];
        sc.bias_ref = view.bias_ref;
        sc.bias_weight = view.bias_weight;
        SearchQuery ss;
        ss.start = start[r];
        ss.start_dir = view.start_dir;
        ss.end = end[r];
        ss.end_dir = view.end_dir;
        ss.first_run = c.fit ? view.fit.first : view.first_run;
        ss.min_run = c.fit ? view.fit.interior : view.min_run;
        ss.end_min_run = c.fit ? view.fit.last : view.end_min_run;
        ss.penalty_bound = true;
        if (c.known) {
            ss.known_route = c.known->data();
            ss.known_route_size = c.known->size();
        }
        lattice_search(L, ss, sc, ws);
        ++out.stats.searches;
        out.stats.settled += ws.settled;
        out.stats.pass_settled += ws.pass_settled;
        if (!ws.reached()) return std::nullopt;
        return reconstruct_path(L, ws, ws.terminal);
    };

    // Finishing: corner points, then a last short-segment repair of each route
    // against the others and the real obstacles.
    auto as_points = [&](const std::vector<Path>& paths) {
        PointPaths pts(n_routes);
        for (std::size_t r = 0; r < n_routes; ++r) {
            if (!paths[r]) continue;
            pts[r].emplace();
            for (std::int32_t id : *paths[r]) pts[r]->push_back(L.pos[id]);
        }
        return pts;
    };
    auto finish = [&](const std::vector<Path>& paths, GroupResult& into) {
        auto& accepted = into.skeletons;
        accepted.assign(n_routes, std::nullopt);
        into.paths = as_points(paths);
        for (std::size_t r = 0; r < n_routes; ++r)
            if (into.paths[r]) accepted[r] = finalize_simple(*into.paths[r], L.pos[end_port[r]]);
        for (std::size_t r = 0; r < n_routes; ++r) {
            if (!accepted[r]) continue;
            std::vector<Box> keep = spec.obs_list;
            for (std::size_t q = 0; q < n_routes; ++q) {
                if (q == r || !accepted[q]) continue;
                const auto& o = *accepted[q];
                for (std::size_t k = 0; k + 1 < o.size(); ++k) {
                    const Point a = o[k], b = o[k + 1];
                    keep.push_back(seg::run_box(a, b, kKeepOutHalfWidth, 0.0, 0.0));
                }
            }
            const BoxIndex index(std::move(keep));
            std::vector<Point> cand = extend_short_segments(*accepted[r], spec.delta, index, spec.tol);
            const auto cand_score = repair_score(cand, r, accepted, spec.obs_list);
            const auto cur_score = repair_score(*accepted[r], r, accepted, spec.obs_list);
            if (cand_score <= cur_score) accepted[r] = std::move(cand);
        }
    };

    // Lattice paths given as points, as node ids.
    auto node_paths = [&](const PointPaths& in) {
        if (in.size() != n_routes) throw std::invalid_argument("one lattice path per route expected");
        std::vector<Path> ids(n_routes);
        for (std::size_t r = 0; r < n_routes; ++r) {
            if (!in[r]) continue;
            ids[r].emplace();
            for (const Point& q : *in[r]) ids[r]->push_back(node_of(q));
        }
        return ids;
    };
    if (!negotiated) {
        std::vector<Path> first_paths;
        if (first) first_paths = node_paths(*first);
        finish(negotiate(sl, n_routes, owners, spec.opt, search, {}, nullptr, &first_paths), out);
        out.first = as_points(first_paths);
        return out;
    }
    const std::vector<Path> given = node_paths(*negotiated);
    std::vector<LeastRuns> fit;
    for (std::size_t r = 0; r < n_routes; ++r) fit.push_back(spec.views[r].fit);
    finish(given, out);
    GroupResult fitted;
    finish(negotiate(sl, n_routes, owners, spec.opt, search, fit, &given), fitted);
    // The finishing lengthens short segments of the skeletons too, against the other
    // routes, so a fitted route may take the room another route's repair needed: the
    // fitted paths are kept only when their skeletons have fewer runs too short for
    // their bends and meet each other and the obstacles no more.
    auto measure = [&](const GroupResult& g) {
        std::array<std::int64_t, 3> m{};  // short runs, contacts, intrusions
        for (std::size_t r = 0; r < n_routes; ++r) {
            if (!g.skeletons[r]) continue;
            const LeastRuns& f = fit[r];
            m[0] += static_cast<std::int64_t>(count_short_runs(*g.skeletons[r], {f.first, f.interior, f.first}));
            const auto [cr, in] = repair_score(*g.skeletons[r], r, g.skeletons, spec.obs_list);
            m[1] += cr;
            m[2] += in;
        }
        return m;
    };
    const auto was = measure(out), now = measure(fitted);
    if (now[0] < was[0] && now[1] <= was[1] && now[2] <= was[2]) {
        out.paths = std::move(fitted.paths);
        out.skeletons = std::move(fitted.skeletons);
    }
    return out;
}

}  // namespace qm::neg
