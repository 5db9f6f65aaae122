// One group end to end: the router's search on the shared lattice fed the
// negotiated costs, then the finishing and short-segment repair of the routes.
#include "quillmoth/negotiated.hpp"

#include "quillmoth/segments.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <stdexcept>

namespace qm::neg {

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
