// The shared lattice of negotiated routing: its lines, nodes and edges, the port
// nodes, and the edges inside each route's port clearance.
#include "quillmoth/negotiated.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace qm::neg {

// Snaps a coordinate to the nearest multiple of step: with step 0.5, 1.3 becomes 1.5 and the tie
// 1.25 becomes 1.0. Grid lines and port nodes both pass through here, so equal snapped coordinates
// are bit-equal doubles, which the exact comparisons in build_lattice and the node keys rely on.
double round_to_step(double c, double step) {
    // nearbyint rounds half to even in the default rounding mode; adding 0.0 turns
    // the -0.0 of a small negative coordinate into +0.0.
    const double n = std::nearbyint(c / step) + 0.0;
    return n * step;
}

// The longer axis decides and a tie goes to x, so (3, -4) is a south step and (4, -4) an east one.
// Coinciding points give -1, which callers must test before using the result as a bit shift or an
// index.
int step_side(Point a, Point b) {
    const double dx = b.x - a.x, dy = b.y - a.y;
    if (dx == 0.0 && dy == 0.0) return -1;
    if (std::abs(dx) >= std::abs(dy)) return dx > 0 ? kEast : kWest;
    return dy > 0 ? kNorth : kSouth;
}

namespace {

// Only exactly equal values merge here; lines that are merely close stay apart until they have
// been rounded to the step.
void sort_unique(std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

// The multiplier makes the hash depend on the order of the pair, so (x, y) and (y, x) seldom
// collide. The map still compares whole keys, so a collision costs time but not correctness.
std::size_t NodeKeyHash::operator()(const NodeKey& k) const noexcept {
    return std::hash<double>{}(k.first) * 1000003u ^ std::hash<double>{}(k.second);
}

// Rebuilds the coordinate lookup from lat.pos, and must run after positions are pushed directly
// and before add or find. If a position occurs twice, emplace keeps the lower id.
void SharedLattice::index_nodes() {
    ids_.clear();
    ids_.reserve(lat.pos.size());
    for (std::size_t i = 0; i < lat.pos.size(); ++i) ids_.emplace(node_key(lat.pos[i]), static_cast<std::int32_t>(i));
}

// A new node's id is the size of lat.pos before the push, which keeps ids and positions in step; a
// known position returns its old id. The per-node slot arrays do not grow here, so nodes have to
// be added before those are sized.
std::int32_t SharedLattice::add(Point p) {
    auto [it, fresh] = ids_.try_emplace(node_key(p), static_cast<std::int32_t>(lat.pos.size()));
    if (fresh) lat.pos.push_back(p);
    return it->second;
}

std::int32_t SharedLattice::find(Point p) const {
    auto it = ids_.find(node_key(p));
    return it == ids_.end() ? -1 : it->second;
}

// Linear scan by Manhattan distance. The strict comparison keeps the lowest index on a tie, and an
// empty list gives -1.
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
    // Ports 2k and 2k+1 belong to route k, and tangents are matched to ports by index.
    if (spec.ports.empty() || spec.ports.size() % 2 != 0 || spec.tangents.size() != spec.ports.size())
        throw std::invalid_argument("the shared lattice needs at least one route with two ports and two tangents");
    for (const Point& p : spec.ports) require_finite(p, "port centre");
    for (const Point& t : spec.tangents) require_finite(t, "port tangent");
    for (double v : spec.h_lines) require_finite(v, "lattice line");
    for (double v : spec.v_lines) require_finite(v, "lattice line");
    for (const Box& b : spec.obstacles) require_finite(b, "obstacle");
    require_finite(spec.delta, "delta");
    // Written as a negated comparison so that a NaN step is refused too.
    if (!(spec.step > 0.0) || !std::isfinite(spec.step)) throw std::invalid_argument("snap step must be positive");

    const int n_routes = static_cast<int>(spec.ports.size() / 2);
    const double delta = spec.delta;
    // With delta 2 and nothing set, the cage starts 6 outside the extent and its layers are 4
    // apart; there is one layer per route, but at least two.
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
                // Steps back against the tangent: a port at (10, 5) with tangent (1, 0), delta 2
                // and cstep 4 gets x lines at 8, 4 and so on. The y line at 5 repeats for each
                // layer, and sort_unique removes the repeats.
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
            // Scans a copy, because the midpoints are pushed into the set itself and must not be
            // read back as gaps. With delta 2 a gap from 0 to 10 gets a line at 5, while a gap of
            // exactly 4 gets none.
            const std::vector<double> cur = *set;
            for (std::size_t i = 0; i + 1 < cur.size(); ++i)
                if (cur[i + 1] - cur[i] > 2.0 * delta) set->push_back((cur[i] + cur[i + 1]) / 2);
            sort_unique(*set);
        }
    }
    {
        // There is at least one port, so these infinities are always replaced before the cage
        // lines use them. An extent of 0 to 100 with margin 6, cstep 4 and two layers adds -6,
        // -10, 106 and 110.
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
    // Rounding can make two lines equal (4.6 and 5.2 at step 1), hence the second sort_unique;
    // otherwise two grid nodes would share one position.
    for (double& v : H) v = round_to_step(v, spec.step);
    for (double& v : V) v = round_to_step(v, spec.step);
    sort_unique(H);
    sort_unique(V);

    SharedLattice out;
    out.H = H;
    out.V = V;
    const std::size_t nH = H.size(), nV = V.size();
    out.lat.pos.reserve(nH * nV + spec.ports.size());
    // Row by row, so the crossing of row iy and column ix has id iy * nV + ix; the line building
    // below computes ids from this.
    for (std::size_t iy = 0; iy < nH; ++iy)
        for (std::size_t ix = 0; ix < nV; ++ix) out.lat.pos.push_back({V[ix], H[iy]});
    out.index_nodes();
    const std::size_t n_grid = out.lat.pos.size();
    for (const Point& p : spec.ports) {
        const Point s{round_to_step(p.x, spec.step), round_to_step(p.y, spec.step)};
        // Kept parallel to spec.ports. A port that snaps onto a crossing reuses that node's id, so
        // only ids from n_grid up are ports off the grid.
        out.port_node.push_back(out.add(s));
    }

    const std::size_t n = out.lat.pos.size();
    // Four slots per node at 4 * node + side, with -1 for no neighbour or edge.
    out.lat.nbr.assign(4 * n, -1);
    out.lat.len.assign(4 * n, 0.0);
    out.edge_at.assign(4 * n, -1);
    const BoxIndex index(spec.blockers);
    // Needs b east of a on a row, or north of a on a column. The edge is stored once with its side
    // seen from a, and mirrored into both nodes' slots; route_group finds the two slots again from
    // edges and edge_side.
    auto add_edge = [&](std::int32_t a, std::int32_t b, bool row) {
        const Point pa = out.lat.pos[a], pb = out.lat.pos[b];
        const double len = std::abs(pa.x - pb.x) + std::abs(pa.y - pb.y);
        if (len < kGeomTol) return;
        // A blocked pair simply stays unconnected; no longer edge is laid across it.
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
        // Each pass needs the port nodes in its own order, by line and then along it, so that one
        // cursor k can move forward with the sorted lines.
        std::sort(extra.begin(), extra.end(), [&](auto a, auto b) {
            return across(a) != across(b) ? across(a) < across(b) : along(a) < along(b);
        });
        std::vector<std::int32_t> line;
        std::size_t k = 0;
        for (std::size_t li = 0; li < lines.size(); ++li) {
            line.clear();
            // With nV = 5, row 2 holds ids 10 to 14 and column 2 holds 2, 7, 12 and so on.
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
            // Port nodes on this line split its edges: one at 7 between crossings at 5 and 10
            // gives edges 5-7 and 7-10. The sort restores the ascending order add_edge needs.
            if (k > first) {
                line.insert(line.end(), extra.begin() + first, extra.begin() + k);
                std::sort(line.begin(), line.end(), [&](auto a, auto b) { return along(a) < along(b); });
            }
            offer(line, row);
        }
        // Port nodes beyond the last line, which can occur when there are no cage layers.
        while (k < extra.size()) {
            std::vector<std::int32_t> own{extra[k++]};
            while (k < extra.size() && across(extra[k]) == across(own[0])) own.push_back(extra[k++]);
            offer(own, row);
        }
    }
    return out;
}

// Lists, for each edge, the routes whose square port box of half-width half the edge hits. The
// result is indexed like lat.edges.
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
            // Boxes keep the order of ports, so boxes 4 and 5 are both route 2; consecutive hits
            // of one route are entered once.
            const std::int32_t r = h / 2;
            if (owners[e].empty() || owners[e].back() != r) owners[e].push_back(r);
        }
    }
    return owners;
}

}  // namespace qm::neg
