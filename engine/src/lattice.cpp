#include "quillmoth/lattice.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include <stdexcept>
#include <string>
#include <utility>

namespace qm {

namespace {

inline bool long_enough(double run, double need) { return run >= need - run_slack(need); }

// Least number of turns from travelling `d` at p to arriving at t travelling `a`.
// Every search step asks it for states in all directions at random, so it takes no
// branch: the rotation is by factors 0 and +-1 (exact, and a zero's sign changes no
// test below), and every case is worked out and one picked.
[[gnu::always_inline]] inline int min_turns(Point p, int d, Point t, int a) {
    // Rotate so that d is east: (dx, dy) in the frame of d, a relative to d.
    static constexpr double kCos[4] = {1.0, 0.0, -1.0, 0.0}, kSin[4] = {0.0, 1.0, 0.0, -1.0};
    const double ux = t.x - p.x, uy = t.y - p.y;
    const double dx = kCos[d] * ux + kSin[d] * uy, dy = kCos[d] * uy - kSin[d] * ux;
    const bool ahead = dx >= 0;
    const int turns[4] = {
        (dy == 0 && ahead) ? 0 : (dx > 0 ? 2 : 4),  // arrive as travelling now
        (dy > 0 && ahead) ? 1 : 3,                  // arrive turned left
        dy != 0 ? 2 : 4,                            // arrive reversed
        (dy < 0 && ahead) ? 1 : 3,                  // arrive turned right
    };
    return turns[(a - d) & 3];
}

using Item = SearchWorkspace::Item;

// `General` searches honour edge classes, banned nodes and chord lists; the others
// (negotiated routing's) never look at them.
template <bool General>
struct Searcher {
    const Lattice& lat;
    const SearchQuery& query;
    const SearchCosts& c;
    SearchWorkspace& ws;
    SearchWorkspace::Entry* st;
    std::uint32_t gen;
    SearchQueue& heap;  // stale items are left in and skipped when they come up
    const Point* pos;
    const std::int32_t* nbr;
    const double* len;
    Point target{};
    int target_dir = 0;
    bool guided = false;
    // The end run must be longer than a run after a turn: a state forgets how long its
    // run has been, so only a run measured from its turn may reach the target.
    bool long_end = false;
    // The first run's full length depends on the side its turn takes.
    bool first_by_side = false;
    bool chords_csr = false;
    bool chords_counted = false;
    const SearchWorkspace::PenaltyNode* penalty_left = nullptr;  // the penalty bound, when searched with it
    double penalty_cap = kUnreached;  // ... which is at most this
    std::uint32_t penalty_gen = 0;    // ... on the nodes the pass reached
    double queue_limit = kUnreached;  // states whose key exceeds it are not queued

    Searcher(const Lattice& l, const SearchQuery& s, const SearchCosts& k, SearchWorkspace& w)
        : lat(l), query(s), c(k), ws(w), st(nullptr), gen(0), heap(w.queue()), pos(l.pos.data()), nbr(l.nbr.data()),
          len(l.len.data()) {}

    bool usable(std::int32_t slot) const {
        const std::int32_t to = nbr[slot];
        if (to < 0) return false;
        if constexpr (General) {
            if (c.forbidden_classes && c.edge_class && (c.edge_class[slot] & c.forbidden_classes)) return false;
            if (c.node_banned && c.node_banned[to]) return false;
        }
        return true;
    }
    double edge_cost(std::int32_t slot) const {
        double v = c.edge_cost ? c.edge_cost[slot] : len[slot] + (c.edge_pen ? c.edge_pen[slot] : 0.0);
        if constexpr (General) {
            if (c.edge_class && c.edge_class[slot]) {
                for (int k = 0; k < 8; ++k)
                    if (c.edge_class[slot] & (1u << k)) v += c.class_len_pen[k] * len[slot];
            }
        }
        return v;
    }

    // Chords interleaving (in_side, out_side) at `node`, times cross_pen.
    double chord_cost(std::int32_t node, int in_side, int out_side) const {
        int n = 0;
        if constexpr (General) {
            if (chords_csr) {
                const int a0 = std::min(in_side, out_side), a1 = std::max(in_side, out_side);
                for (std::int32_t k = c.chord_offsets[node]; k < c.chord_offsets[node + 1]; ++k)
                    n += chords_interleave(a0, a1, c.chord_pairs[2 * k], c.chord_pairs[2 * k + 1]);
            }
        }
        if constexpr (General) {
            if (chords_csr && !chords_counted) return c.cross_pen * n;
        }
        if (chords_counted && ((in_side ^ out_side) == 2)) {
            // A pass along x, (0, 2), crosses the passes along y, (1, 3), and back.
            n += static_cast<int>(c.chord_counts[2 * static_cast<std::size_t>(node) + ((in_side & 1) ? 0 : 1)]);
        }
        return n ? c.cross_pen * n : 0.0;
    }
    // Turns meet adjacent sides, a chord that nothing interleaves; only lists of chords
    // given as arbitrary side pairs need counting there.
    double turn_chord_cost(std::int32_t node, int in_side, int out_side) const {
        if constexpr (General) {
            if (chords_csr) {
                const int a0 = std::min(in_side, out_side), a1 = std::max(in_side, out_side);
                int n = 0;
                for (std::int32_t k = c.chord_offsets[node]; k < c.chord_offsets[node + 1]; ++k)
                    n += chords_interleave(a0, a1, c.chord_pairs[2 * k], c.chord_pairs[2 * k + 1]);
                return c.cross_pen * n;
            }
        }
        (void)node, (void)in_side, (void)out_side;
        return 0.0;
    }

    // A* lower bound of the cost still to come: the L1 distance to the target plus the
    // turns the state still needs. Admissible, and the search reopens states, so the
    // route it returns is a cheapest one.
    double bound(std::int32_t state) const {
        if (!guided || state == ws.terminal) return 0.0;
        const Point p = pos[state >> 2];
        const double b = std::abs(target.x - p.x) + std::abs(target.y - p.y) +
                         c.turn_pen * min_turns(p, state & 3, target, target_dir);
        if (!penalty_left) return b;
        // A node the pass never reached is out of the target's reach when the pass went
        // all the way, and at least the cap when it stopped early.
        const SearchWorkspace::PenaltyNode& pn = penalty_left[state >> 2];
        return b + (pn.stamp == penalty_gen ? std::min<double>(pn.left[state & 3], penalty_cap) : penalty_cap);
    }

    // Walks the known route: f(node, arrived, leaves) for each of its steps, `arrived`
    // being start_dir at the start. False when it is no walk along the lattice
    // from the start to the target state that never reverses, or when f says so.
    template <class F>
    bool walk_known(F&& f) const {
        const std::int32_t* p = query.known_route;
        const std::size_t m = query.known_route_size;
        if (!p || m < 2 || p[0] != query.start || p[m - 1] != ws.end) return false;
        int prev = query.start_dir & 3;
        for (std::size_t i = 0; i + 1 < m; ++i) {
            const std::int32_t a = p[i];
            if (a < 0 || a >= lat.size()) return false;
            int d = -1;
            for (int k = 0; k < 4; ++k)
                if (nbr[4 * a + k] == p[i + 1]) d = k;
            if (d < 0 || d == opposite(prev) || !f(a, prev, d)) return false;
            prev = d;
        }
        return prev == target_dir;
    }

    // What the known route pays in the pass's own terms (edge penalties, and chords
    // wherever it goes straight on, the start included), or kUnreached without one or
    // where it passes straight through a blocked pass after the start.
    double known_penalty() const {
        double total = 0.0;
        bool first = true;
        const bool ok = walk_known([&](std::int32_t a, int in, int out) {
            if (in == out) {
                if (!first && c.pass_blocked && c.pass_blocked[4 * a + in]) return false;
                total += chord_cost(a, opposite(out), out);
            }
            first = false;
            total += slot_penalty(4 * a + out);
            return true;
        });
        return ok ? total : kUnreached;
    }

    // What the search would charge for the known route, short runs counted at both ends
    // whatever their length, or kUnreached without one. Where the route breaks a least
    // run this may be less than any route the search can take.
    double known_cost() const {
        double total = 2.0 * query.short_run_pen;
        bool first = true;
        const bool ok = walk_known([&](std::int32_t a, int in, int out) {
            const std::int32_t slot = 4 * a + out;
            if (!usable(slot)) return false;
            if (first) {
                first = false;
                if (out != in) return false;  // the first run leaves the start straight
            } else if (in == out) {
                if (c.pass_blocked && c.pass_blocked[4 * a + in]) return false;
                total += chord_cost(a, opposite(in), out);
            } else {
                total += c.turn_pen + c.bias_weight * (std::abs(pos[a].x - c.bias_ref.x) + std::abs(pos[a].y - c.bias_ref.y)) +
                         turn_chord_cost(a, opposite(in), out);
            }
            total += edge_cost(slot);
            return true;
        });
        return ok ? total : kUnreached;
    }

    // The penalty in a slot's cost: what it costs beyond its length.
    double slot_penalty(std::int32_t slot) const {
        if (c.edge_cost) {
            const double v = c.edge_cost[slot] - len[slot];
            return v > 0.0 ? v : 0.0;
        }
        return c.edge_pen ? c.edge_pen[slot] : 0.0;
    }

    // The least penalty from each state to the target: Dijkstra backwards from the
    // target over the search's own states (node, direction of arrival), where most
    // steps cost nothing, so those go through a first-in first-out list and only the penalized
    // ones through the heap. A step from u along d pays the edge's penalty, and the
    // chords at u when it passes u straight; it never reverses, as the search does not.
    // What the pass leaves out (lengths, turn costs, least runs) only makes a route
    // dearer. Blocked passes it keeps: a route kept from crossing itself somewhere
    // must often pay for crossing another route instead, and a bound that knows it
    // spares the search every state cheaper than that. Arrival directions matter: a
    // route whose end is reached only through another route's port clearance pays
    // for it, though the same line from the other side is free.
    // Within one value the order of the walk does not change the values; the first
    // value's walk goes depth first, towards the start, because when the start is
    // reachable without any penalty (a route's first search above all) that finds it
    // after a few states where first in, first out would reach every state nearer.
    void penalty_pass() {
        if (!General && c.packed_pass) {
            penalty_pass_over<true>();
        } else {
            penalty_pass_over<false>();
        }
    }

    // `Packed`: what the pass reads at a node comes from its penalty node, one cache
    // line, instead of four arrays.
    template <bool Packed>
    void penalty_pass_over() {
        const std::int32_t n = lat.size();
        SearchWorkspace::PenaltyNode* q = ws.penalty(static_cast<std::size_t>(n), penalty_gen);
        std::vector<std::int32_t>& level = ws.penalty_level();
        MonotoneQueue& queue = ws.penalty_queue();
        // Rounded down, a penalty never makes the bound exceed the cost it bounds.
        const auto down = floor_float;
        const std::uint32_t gen_q = penalty_gen;
        // Every state still unsettled when the values reach `stop` has at least that
        // value, and the start has at most it: stopping there bounds as well as
        // walking on to the start.
        constexpr float kNever = std::numeric_limits<float>::infinity();
        const double known = known_penalty();
        const float stop = known < kUnreached ? down(known) : kNever;
        // A node's values are set when the pass first reaches it.
        const auto touch = [&](std::int32_t u) -> SearchWorkspace::PenaltyNode& {
            SearchWorkspace::PenaltyNode& p = q[u];
            if (p.stamp != gen_q) {
                p.stamp = gen_q;
                std::fill(p.left, p.left + 4, kNever);
            }
            return p;
        };
        // A state joins a value's list at most once in the whole pass (values only
        // rise), so the list never outgrows the states, and a state is written at its
        // end whether or not it joins: the walk's three updates then take no branch.
        if (level.size() < 4 * static_cast<std::size_t>(n) + 4) level.resize(4 * static_cast<std::size_t>(n) + 4);
        std::int32_t* const lv = level.data();
        std::size_t head = 0, size = 0;
        queue.clear();
        touch(ws.end).left[target_dir] = 0.0f;
        lv[size++] = 4 * ws.end + target_dir;
        penalty_cap = kUnreached;
        const std::int32_t start_state = 4 * query.start + (query.start_dir & 3);
        const Point goal = pos[query.start];
        // How far a move from u along m gets towards the start.
        const auto gain = [&](std::int32_t u, int m) {
            const Point p = pos[u];
            switch (m) {
                case kEast: return goal.x - p.x;
                case kNorth: return goal.y - p.y;
                case kWest: return p.x - goal.x;
                default: return p.y - goal.y;
            }
        };
        // The node a state's step leaves from, and what that step reads there.
        const auto before_node = [&](std::int32_t v, int d) {
            if constexpr (Packed) {
                return q[v].nbr[opposite(d)];
            } else {
                return nbr[4 * v + opposite(d)];
            }
        };
        const auto pen_floor = [&](const SearchWorkspace::PenaltyNode& pu, std::int32_t slot) -> double {
            if constexpr (Packed) {
                return pu.pen[slot & 3];
            } else {
                (void)pu;
                return c.edge_pen_floor ? c.edge_pen_floor[slot] : down(slot_penalty(slot));
            }
        };
        const auto pass_chords = [&](const SearchWorkspace::PenaltyNode& pu, std::int32_t u, int d) -> double {
            if constexpr (Packed) {
                (void)u;
                if (!chords_counted) return 0.0;
                const int k = static_cast<int>(pu.chords[(d & 1) ? 0 : 1]);
                return k ? c.cross_pen * k : 0.0;
            } else {
                (void)pu;
                return chord_cost(u, opposite(d), d);
            }
        };
        const auto blocked = [&](const SearchWorkspace::PenaltyNode& pu, std::int32_t slot) -> bool {
            if constexpr (Packed) {
                return (pu.blocked >> (slot & 3)) & 1;
            } else {
                (void)pu;
                return c.pass_blocked && c.pass_blocked[slot];
            }
        };
        bool depth_first = true, start_reached = false;
        std::int64_t taken = 0;
        constexpr std::size_t kAhead = 16;
        while (true) {
            std::int32_t s;
            if (depth_first) {
                if (!size) {
                    depth_first = false;
                    continue;
                }
                s = lv[--size];
            } else if (head < size) {
                s = lv[head++];
                // The walk is bound by memory latency: fetch ahead what a later state
                // reads, its neighbour slot first and then the node it leads to (packed,
                // that node was fetched when the state was pushed).
                if (!Packed && head + 2 * kAhead < size) {
                    const std::int32_t far = lv[head + 2 * kAhead];
                    __builtin_prefetch(&nbr[4 * (far >> 2) + opposite(far & 3)]);
                }
                if (!Packed && head + kAhead < size) {
                    const std::int32_t ahead = lv[head + kAhead];
                    const int d = ahead & 3;
                    const std::int32_t u = nbr[4 * (ahead >> 2) + opposite(d)];
                    if (u >= 0) {
                        __builtin_prefetch(&q[u]);
                        const std::int32_t slot = 4 * u + d;
                        if (c.edge_pen_floor) {
                            __builtin_prefetch(&c.edge_pen_floor[slot]);
                        } else {
                            if (c.edge_cost) __builtin_prefetch(&c.edge_cost[slot]);
                            if (c.edge_pen) __builtin_prefetch(&c.edge_pen[slot]);
                            __builtin_prefetch(&len[slot]);
                        }
                        if (chords_counted) __builtin_prefetch(&c.chord_counts[2 * static_cast<std::size_t>(u)]);
                        if (c.pass_blocked) __builtin_prefetch(&c.pass_blocked[slot]);
                    }
                }
            } else {
                head = size = 0;
                if (queue.empty()) break;
                const auto [v, id] = queue.pop();
                if (v > q[id >> 2].left[id & 3]) continue;  // stale: a later push lowered it
                s = id;
            }
            // Values come off in order and a state is pushed only when its value drops,
            // so each is expanded once.
            ++taken;
            const std::int32_t v = s >> 2;
            const int d = s & 3;
            const float qs = q[v].left[d];
            if (s == start_state || qs >= stop) {
                // Every state not settled yet, the start included, has at least this
                // value, which bounds it well enough where the search goes; the rest
                // of the lattice is left alone.
                penalty_cap = qs;
                break;
            }
            const std::int32_t u = before_node(v, d);  // the step u -> v travels d
            if (u < 0) continue;
            SearchWorkspace::PenaltyNode& pu = touch(u);
            const std::int32_t slot = 4 * u + d;
            const double pen = pen_floor(pu, slot);
            const double base = static_cast<double>(qs) + pen;
            // Arrived travelling d, u is passed straight and meets its chords, unless the
            // pass is blocked (the first run leaves the start whatever blocks it); arrived
            // across, the route turns there; arrived the other way, it cannot go on.
            const bool through = !blocked(pu, slot) || slot == start_state;
            const double chords = through ? pass_chords(pu, u, d) : 0.0;
            // Most steps cost nothing, and a value plus nothing rounds to itself.
            const float turn = pen == 0.0 ? qs : down(base);
            const float pass = !through ? kNever : chords == 0.0 ? turn : down(base + chords);
            std::pair<int, float> next[3] = {{d, pass}, {(d + 1) & 3, turn}, {(d + 3) & 3, turn}};
            if (depth_first) {
                // The state whose walk heads for the start goes last, so it comes off first.
                double g[3];
                for (int k = 0; k < 3; ++k) g[k] = gain(u, opposite(next[k].first));
                for (int i = 1; i < 3; ++i)
                    for (int k = i; k > 0 && g[k] < g[k - 1]; --k) {
                        std::swap(g[k], g[k - 1]);
                        std::swap(next[k], next[k - 1]);
                    }
            }
            for (const auto [a, val] : next) {
                const std::int32_t id = 4 * u + a;
                const float old = pu.left[a];
                const bool lower = val < old;
                pu.left[a] = lower ? val : old;
                if constexpr (Packed) {
                    // The node this state's step will leave from: by the time the
                    // state comes up, its line is in the cache.
                    const std::int32_t w = pu.nbr[opposite(a)];
                    __builtin_prefetch(&q[lower && w >= 0 ? w : u]);
                }
                const bool same = lower && val == qs;
                lv[size] = id;
                size += same;
                if (lower && !same) queue.push(val, id);
                // The start reached at the current value: taking it off later would stop
                // the pass at this same value, and every state left at it or above reads
                // as the cap either way (so do the updates after it here).
                start_reached |= same && id == start_state;
            }
            if (start_reached) {
                penalty_cap = qs;
                break;
            }
        }
        penalty_left = q;
        ws.pass_settled = taken;
    }

    double dist(std::int32_t s) const { return st[s].stamp == gen ? st[s].dist : kUnreached; }

    void relax(std::int32_t state, double cost, std::int32_t from) {
        SearchWorkspace::Entry& e = st[state];
        if (cost < (e.stamp == gen ? e.dist : kUnreached)) {
            e.stamp = gen;
            e.dist = cost;
            e.prev = from;
            const double b = bound(state);
            if (b >= kUnreached) return;  // the target is out of its reach
            const double key = cost + b;
            if (key > queue_limit) return;  // it would come off after the target
            heap.push({key, cost, state});
        }
    }

    bool at_target(std::int32_t node, int dir) const { return node == query.end && dir == query.end_dir; }

    // Is `node` on the target's line, before it, travelling `dir` = the arrival direction?
    bool heads_to_target(std::int32_t node, int dir) const {
        if (ws.end < 0 || dir != target_dir) return false;
        const Point p = pos[node];
        switch (dir) {
            case kEast: return p.y == target.y && p.x < target.x;
            case kWest: return p.y == target.y && p.x > target.x;
            case kNorth: return p.x == target.x && p.y < target.y;
            default: return p.x == target.x && p.y > target.y;
        }
    }

    // Straight run from `node` travelling `dir`, starting at cost `cost` after the
    // run's first node. Relaxes the target wherever the run may end there and the
    // state of the first node at which the run is `need` long; passes through the
    // nodes in between (never turning there).
    // `need_full` > need: the state is handed on short of it at `short_pen` more, and
    // again, at no extra cost, where the run reaches it.
    // `side`: the side (0 left, 1 right) of the turn the run begins with, -1 for the
    // first run; a run ending at the target wants that side's end length.
    void run(std::int32_t from_state, std::int32_t node, int dir, double cost, double need, double need_full = 0.0,
             double short_pen = 0.0, int side = -1) {
        const double end_full = side < 0 ? query.end_run_full : std::max(query.end_run_full, query.end_turn_full[side]);
        double acc = 0.0;
        // Without least runs the run ends after its first edge and its length never matters.
        const bool measured = need > 0.0 || need_full > 0.0 || long_end;
        // Under a long end run, a run on the target's line towards it goes on to the
        // target, measured, after handing on its state.
        const bool to_target = long_end && heads_to_target(node, dir);
        bool handed_on = false, short_given = false;
        std::int32_t cur = node;
        while (true) {
            const std::int32_t slot = 4 * cur + dir;
            if (!usable(slot)) return;
            if (measured) acc += len[slot];
            cost += edge_cost(slot);
            cur = nbr[slot];
            if (at_target(cur, dir) && long_enough(acc, query.end_min_run)) {
                relax(ws.terminal, long_enough(acc, end_full) ? cost : cost + query.short_run_pen, from_state);
            }
            if (!handed_on && long_enough(acc, need)) {
                if (long_enough(acc, need_full)) {
                    relax(4 * cur + dir, cost, from_state);
                    if (!to_target) return;
                    handed_on = true;
                } else if (!short_given) {
                    relax(4 * cur + dir, cost + short_pen, from_state);
                    short_given = true;
                }
            }
            if (handed_on && cur == ws.end) return;
            // Passing straight through `cur` on the way to the run's length.
            if (c.pass_blocked && c.pass_blocked[4 * cur + dir]) return;
            cost += chord_cost(cur, opposite(dir), dir);
        }
    }

    // How far `node` lies along the first run, travelling `dir`; -1 off it.
    double along_first_run(std::int32_t node, int dir) const {
        if (dir != (query.start_dir & 3)) return -1.0;
        const Point p = pos[node], s = pos[query.start];
        const bool along_x = dir == kEast || dir == kWest;
        if ((along_x ? p.y - s.y : p.x - s.x) != 0.0) return -1.0;
        const double t = dir == kEast ? p.x - s.x : dir == kWest ? s.x - p.x : dir == kNorth ? p.y - s.y : s.y - p.y;
        return t >= 0.0 ? t : -1.0;
    }

    [[gnu::always_inline]] inline void go() {
        const std::int32_t n = lat.size();
        if (query.start < 0 || query.start >= n) {
            throw std::invalid_argument("search start " + std::to_string(query.start) + " is not a node of the lattice");
        }
        ws.reset(n);
        st = ws.states();
        gen = ws.generation();
        ws.terminal = 4 * n;
        ws.end = (query.end >= 0 && query.end < n) ? query.end : -1;
        ws.end_dir = query.end_dir & 3;
        guided = ws.end >= 0 && query.heuristic;
        if (ws.end >= 0) target = pos[ws.end];
        target_dir = query.end_dir & 3;
        long_end = std::max({query.end_min_run, query.end_run_full, query.end_turn_full[0], query.end_turn_full[1]}) >
                   query.min_run;
        first_by_side = std::max(query.first_turn_full[0], query.first_turn_full[1]) > query.first_run_full;
        chords_csr = c.chord_offsets && c.cross_pen != 0.0;
        chords_counted = c.chord_counts && c.cross_pen != 0.0;
        ws.pass_settled = 0;
        if (guided && query.penalty_bound) penalty_pass();
        const double known = known_cost();
        if (known < kUnreached) {
            // The target comes off the queue at its cost, before every state whose key
            // is higher, so with a route known to cost `known` such states need not be
            // queued: the search takes the same states off in the same order. Should
            // the known route not be one the search may take after all (it breaks a least
            // run), it may find nothing that cheap and then runs again without.
            const double accept = known + 1e-9 * (1.0 + known);
            queue_limit = accept + 1e-9 * (1.0 + accept);
            forward();
            if (ws.reached() && ws.cost() <= accept) return;
            const std::int64_t tried = ws.settled;
            queue_limit = kUnreached;
            ws.reset(n);
            st = ws.states();
            gen = ws.generation();
            forward();
            ws.settled += tried;
            return;
        }
        forward();
    }

    void forward() {
        const int sdir = query.start_dir & 3;
        ws.start_state = 4 * query.start + sdir;
        st[ws.start_state] = {0.0, -1, gen};
        ws.settled = 1;
        if (query.start == query.end && sdir == (query.end_dir & 3) && query.end_min_run <= 0.0) {
            relax(ws.terminal, 0.0, ws.start_state);
        }
        // The first run leaves the start straight along start_dir.
        run(ws.start_state, query.start, sdir, 0.0, query.first_run, query.first_run_full, query.short_run_pen);
        while (!heap.empty()) {
            const Item top = heap.pop();
            const std::int32_t s = top.state;
            const double cost = top.cost;
            if (cost > st[s].dist) continue;  // a stale entry (every queued state is stamped)
            ++ws.settled;
            if (s == ws.terminal) return;
            const std::int32_t node = s >> 2;
            const int d = s & 3;
            if (!long_end && at_target(node, d)) relax(ws.terminal, cost, s);
            // Straight on.
            const std::int32_t slot = 4 * node + d;
            if (usable(slot) && !(c.pass_blocked && c.pass_blocked[slot])) {
                relax(4 * nbr[slot] + d, cost + edge_cost(slot) + chord_cost(node, opposite(d), d), s);
            }
            // Turns: left and right, then a straight run of at least min_run.
            const double bend = c.turn_pen + c.bias_weight * (std::abs(pos[node].x - c.bias_ref.x) +
                                                              std::abs(pos[node].y - c.bias_ref.y));
            const double short_first = first_by_side ? along_first_run(node, d) : -1.0;
            for (int side : {0, 1}) {
                const int t = (d + (side == 0 ? 1 : 3)) & 3;
                // A first run as long as its hand-off but short of what this side wants.
                const double extra = short_first >= 0.0 && long_enough(short_first, query.first_run_full) &&
                                             !long_enough(short_first, query.first_turn_full[side])
                                         ? query.short_run_pen
                                         : 0.0;
                run(s, node, t, cost + bend + turn_chord_cost(node, opposite(d), t) + extra, query.min_run, 0.0, 0.0,
                    side);
            }
        }
    }
};

template <class Dist, class Prev>
std::vector<std::int32_t> walk_back(const Lattice& lat, std::int32_t state, std::int32_t terminal, std::int32_t end,
                                    int end_dir, std::size_t n_states, Dist dist, Prev prev) {
    std::vector<std::int32_t> out;
    if (state < 0 || static_cast<std::size_t>(state) >= n_states || dist(state) >= kUnreached) return out;
    // States from the target back to the start, then each move replayed as a walk.
    std::vector<std::int32_t> chain;
    for (std::int32_t s = state; s >= 0; s = prev(s)) {
        chain.push_back(s);
        if (chain.size() > n_states) throw std::logic_error("predecessor cycle in search result");
    }
    std::reverse(chain.begin(), chain.end());
    std::int32_t cur = chain.front() >> 2;
    out.push_back(cur);
    for (std::size_t k = 1; k < chain.size(); ++k) {
        const std::int32_t s = chain[k];
        const bool term = s == terminal;
        const std::int32_t goal = term ? end : (s >> 2);
        const int dir = term ? end_dir : (s & 3);
        while (cur != goal) {
            cur = lat.nbr[4 * cur + dir];
            if (cur < 0) throw std::logic_error("search result does not follow the lattice");
            out.push_back(cur);
        }
    }
    return out;
}

}  // namespace

Lattice Lattice::from_edges(std::vector<Point> pos, const std::vector<std::int32_t>& a,
                            const std::vector<std::int32_t>& b) {
    Lattice lat;
    lat.pos = std::move(pos);
    for (const Point& p : lat.pos) require_finite(p, "lattice node");
    const std::int32_t n = lat.size();
    lat.nbr.assign(4 * static_cast<std::size_t>(n), -1);
    lat.len.assign(4 * static_cast<std::size_t>(n), 0.0);
    if (a.size() != b.size()) throw std::invalid_argument("edge lists differ in length");
    for (std::size_t k = 0; k < a.size(); ++k) {
        const std::int32_t u = a[k], v = b[k];
        if (u < 0 || u >= n || v < 0 || v >= n) throw std::invalid_argument("edge node id out of range");
        const Point pu = lat.pos[u], pv = lat.pos[v];
        if (pu == pv) throw std::invalid_argument("edge joins two coincident nodes");
        const int d = step_dir(pu, pv);
        const double l = std::abs(pv.x - pu.x) + std::abs(pv.y - pu.y);
        for (int side = 0; side < 2; ++side) {
            const std::int32_t from = side == 0 ? u : v, to = side == 0 ? v : u;
            const int dir = side == 0 ? d : opposite(d);
            const std::int32_t slot = 4 * from + dir;
            if (lat.nbr[slot] == to) continue;  // an edge listed from both ends
            if (lat.nbr[slot] >= 0) {
                throw std::invalid_argument("two lattice edges leave node " + std::to_string(from) +
                                            " in one direction");
            }
            lat.nbr[slot] = to;
            lat.len[slot] = l;
        }
    }
    return lat;
}

void CostTables::add_edge_penalties(const Lattice& lat, const std::vector<std::int32_t>& slots,
                                    const std::vector<double>& values) {
    if (slots.size() != values.size()) throw std::invalid_argument("edge penalties differ in length");
    if (slots.empty()) return;
    if (edge_pen.empty()) edge_pen.assign(4 * static_cast<std::size_t>(lat.size()), 0.0);
    for (std::size_t k = 0; k < slots.size(); ++k) {
        if (slots[k] < 0 || slots[k] >= 4 * lat.size()) throw std::invalid_argument("lattice slot out of range");
        require_finite(values[k], "edge penalty");
        if (values[k] < 0) throw std::invalid_argument("edge penalties must be >= 0, got " + std::to_string(values[k]));
        edge_pen[slots[k]] += values[k];
    }
}

void CostTables::block_passes(const Lattice& lat, const std::vector<std::int32_t>& slots) {
    if (slots.empty()) return;
    if (pass_blocked.empty()) pass_blocked.assign(4 * static_cast<std::size_t>(lat.size()), 0);
    for (std::int32_t sl : slots) {
        if (sl < 0 || sl >= 4 * lat.size()) throw std::invalid_argument("lattice slot out of range");
        pass_blocked[sl] = 1;
    }
}

void CostTables::set_chords(const Lattice& lat, const std::vector<std::int32_t>& nodes,
                            const std::vector<std::int8_t>& chords) {
    if (2 * nodes.size() != chords.size()) throw std::invalid_argument("chords differ in length");
    chord_offsets.clear();
    chord_pairs.clear();
    if (nodes.empty()) return;
    const std::int32_t n = lat.size();
    chord_offsets.assign(static_cast<std::size_t>(n) + 1, 0);
    for (std::int32_t v : nodes) {
        if (v < 0 || v >= n) throw std::invalid_argument("chord node out of range");
        ++chord_offsets[v + 1];
    }
    for (std::int32_t v = 0; v < n; ++v) chord_offsets[v + 1] += chord_offsets[v];
    chord_pairs.assign(chords.size(), 0);
    std::vector<std::int32_t> fill(chord_offsets.begin(), chord_offsets.end() - 1);
    for (std::size_t k = 0; k < nodes.size(); ++k) {
        const std::int32_t at = fill[nodes[k]]++;
        chord_pairs[2 * at] = chords[2 * k];
        chord_pairs[2 * at + 1] = chords[2 * k + 1];
    }
}

void CostTables::apply(SearchCosts& c) const {
    c.edge_pen = edge_pen.empty() ? nullptr : edge_pen.data();
    c.pass_blocked = pass_blocked.empty() ? nullptr : pass_blocked.data();
    c.chord_offsets = chord_offsets.empty() ? nullptr : chord_offsets.data();
    c.chord_pairs = chord_pairs.empty() ? nullptr : chord_pairs.data();
}

namespace {

// Zeroed memory on a cache line boundary, so that no penalty node straddles two.
void* zeroed_lines(std::size_t bytes) {
    bytes = (bytes + 63) / 64 * 64;
    void* p = std::aligned_alloc(64, bytes);
    if (!p) throw std::bad_alloc();
    std::memset(p, 0, bytes);
    return p;
}

}  // namespace

void SearchWorkspace::Free::operator()(void* p) const noexcept { std::free(p); }

SearchWorkspace::PenaltyNode* SearchWorkspace::penalty_nodes(std::size_t n) {
    if (penalty_capacity_ < n) {
        penalty_.reset();
        penalty_.reset(static_cast<PenaltyNode*>(zeroed_lines(n * sizeof(PenaltyNode))));
        penalty_capacity_ = n;
        penalty_gen_ = 0;
    }
    return penalty_.get();
}

SearchWorkspace::PenaltyNode* SearchWorkspace::penalty(std::size_t n, std::uint32_t& generation) {
    penalty_nodes(n);
    if (++penalty_gen_ == 0) {  // the stamps wrapped: forget them all
        for (std::size_t k = 0; k < penalty_capacity_; ++k) penalty_[k].stamp = 0;
        penalty_gen_ = 1;
    }
    generation = penalty_gen_;
    return penalty_.get();
}

void SearchWorkspace::reset(std::int32_t n) {
    const std::size_t need = 4 * static_cast<std::size_t>(n) + 1;
    if (capacity_ < need) {
        states_.reset();
        states_.reset(static_cast<Entry*>(std::calloc(need, sizeof(Entry))));
        if (!states_) throw std::bad_alloc();
        capacity_ = need;
        gen_ = 0;
    }
    if (++gen_ == 0) {  // the stamps wrapped: forget them all
        for (std::size_t s = 0; s < capacity_; ++s) states_[s].stamp = 0;
        gen_ = 1;
    }
    queue_.clear();
}

SearchResult SearchWorkspace::result() const {
    SearchResult r;
    const std::size_t n = terminal >= 0 ? static_cast<std::size_t>(terminal) + 1 : 0;
    r.dist.assign(n, kUnreached);
    r.prev.assign(n, -1);
    for (std::size_t s = 0; s < n; ++s) {
        if (states_[s].stamp == gen_) {
            r.dist[s] = states_[s].dist;
            r.prev[s] = states_[s].prev;
        }
    }
    r.terminal = terminal;
    r.start_state = start_state;
    r.end = end;
    r.end_dir = end_dir;
    r.settled = settled;
    return r;
}

void lattice_search(const Lattice& lat, const SearchQuery& query, const SearchCosts& costs, SearchWorkspace& ws) {
    const bool general = costs.edge_class || costs.node_banned || costs.chord_offsets;
    if (general) {
        Searcher<true> s(lat, query, costs, ws);
        s.go();
    } else {
        Searcher<false> s(lat, query, costs, ws);
        s.go();
    }
}

SearchResult lattice_search(const Lattice& lat, const SearchQuery& query, const SearchCosts& costs) {
    SearchWorkspace ws;
    lattice_search(lat, query, costs, ws);
    return ws.result();
}

std::vector<std::int32_t> reconstruct_path(const Lattice& lat, const SearchResult& r, std::int32_t state) {
    return walk_back(lat, state, r.terminal, r.end, r.end_dir, r.dist.size(),
                     [&](std::int32_t s) { return r.dist[s]; }, [&](std::int32_t s) { return r.prev[s]; });
}

std::vector<std::int32_t> reconstruct_path(const Lattice& lat, const SearchWorkspace& ws, std::int32_t state) {
    const std::size_t n = ws.terminal >= 0 ? static_cast<std::size_t>(ws.terminal) + 1 : 0;
    return walk_back(lat, state, ws.terminal, ws.end, ws.end_dir, n, [&](std::int32_t s) { return ws.dist(s); },
                     [&](std::int32_t s) { return ws.prev(s); });
}

}  // namespace qm
