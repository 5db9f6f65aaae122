// The negotiation loop: first paths, passes of penalized searches with their
// self-crossing repair, and the last pass that fits bends to their runs.
#include "quillmoth/negotiated.hpp"

#include <algorithm>
#include <bit>
#include <functional>
#include <stdexcept>

namespace qm::neg {

namespace {

// Edge and chord occupancy of the current paths, kept up to date route by route.
struct Occupancy {
    const SharedLattice& lat;
    std::vector<std::int32_t> users;                   // per edge: routes using it
    // Per node: the straight chords along x and along y. Turning chords meet adjacent
    // sides and cross nothing, so only these are kept.
    std::vector<std::uint32_t> chords;
    // May name an entry twice or one whose count has returned to its old value; the reader
    // compares before copying.
    std::vector<std::int32_t> chords_changed;          // entries of `chords` changed since a search took them
    std::vector<std::vector<std::int32_t>> edges_of;   // per route: its distinct edges
    std::vector<std::vector<std::int32_t>> chords_of;  // per route: 2 * node + (pass along y)
    std::function<void(std::int32_t)> on_change;       // told of each edge whose users change

    Occupancy(const SharedLattice& l, std::size_t n_routes)
        : lat(l), users(l.edges.size(), 0), chords(2 * l.size(), 0), edges_of(n_routes), chords_of(n_routes) {}

    // Searches the four sides of a for b. Nodes that are not linked throw, so a path with a gap
    // cannot enter the occupancy.
    std::int32_t edge_between(std::int32_t a, std::int32_t b) const {
        for (int s = 0; s < 4; ++s)
            if (lat.lat.nbr[4 * a + s] == b) return lat.edge_at[4 * a + s];
        throw std::logic_error("lattice path steps between nodes that share no edge");
    }
    // Adds or removes the straight chords of route r. Callers use -1 before a search and +1 after
    // it, so that the route is not charged for crossing its own old path. The calls must be
    // paired, as set expects the chords to be present.
    void add_chords(std::size_t r, int sign) {
        for (std::int32_t k : chords_of[r]) {
            // The count is unsigned; adding -1 wraps modulo 2^32 and yields the count less one.
            chords[k] = std::uint32_t(chords[k] + sign);
            chords_changed.push_back(k);
        }
    }
    // Replaces the contribution of route r: the old edges and chords are taken out with the stored
    // lists before those are rebuilt from p. A null path leaves the route with no contribution.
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
            // An edge the route runs over twice makes it one user, not two.
            edges_of[r].erase(std::unique(edges_of[r].begin(), edges_of[r].end()), edges_of[r].end());
            for (std::size_t k = 1; k + 1 < q.size(); ++k) {
                // in is the side the route arrives from. Travelling east it is kWest and out is
                // kEast, so the two are opposite and the node is passed straight.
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
    // Holds the tick of the last call that marked the edge. Raising the tick invalidates old marks
    // without clearing the array.
    std::vector<std::uint32_t> edge_mark;
    std::uint32_t tick = 0;

    explicit Contacts(const SharedLattice& l) : lat(l), mine(l.size(), 0), theirs(l.size(), 0), edge_mark(l.edges.size(), 0) {}

    // Calls fn for both ends of each step with the side used there, so an inner node is reported
    // once for arriving and once for leaving.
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
            // Uses the stored edge lists, so occ must match paths for the other routes. Neither is
            // read for r itself, which lets p be a candidate not yet adopted.
            for (std::int32_t e : occ.edges_of[q]) ov += edge_mark[e] == t;
            touched.clear();
            sides(*paths[q], [&](std::int32_t v, int d) {
                // Only nodes on p matter. The first touch is noted so that theirs can be zeroed
                // before the next route.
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
        // Restores the zero masks by walking p again, which costs the path's length instead of the
        // lattice's size.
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

    PassBlocks blocked;
    auto repair = [&](std::size_t r, std::vector<std::int32_t> path, NegCosts c) {
        blocked.clear();
        for (int t = 0; t < 4; ++t) {
            const auto bad = self_intersection_mask(lat, path);
            if (bad.empty()) break;
            blocked = merge_pass_blocks(blocked, bad);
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

}  // namespace qm::neg
