// Turn-aware shortest paths on a Manhattan lattice.
//
// A lattice is a set of nodes (integer ids 0..N-1) with a position each and at
// most four neighbours, one per direction of travel, stored in the slot
// `4 * node + dir` with `dir` in the cyclic order E, N, W, S (0, 1, 2, 3). Going
// round a node counter-clockwise visits its sides in that order, so two chords
// through a node cross exactly when their side indices interleave
// (`chords_interleave`). The lattice never changes during a search; every per-route
// cost arrives in `SearchCosts`.
//
// Search state: a node and the direction of travel with which it was entered
// (state id `4 * node + dir`); one extra id, `terminal_state(lattice)`, stands for
// "arrived at the target". The search never reverses (no 180-degree turn), adds
//   edge length + edge_pen[slot] (+ class_len_pen)    per edge travelled,
//   turn_pen + bias_weight * |node - bias_ref|_1       per turn,
//   cross_pen * (chords of chord_* at that node interleaving the route's own chord)
//                                                      per node passed or turned at,
// and honours the minimum straight runs: the first run out of the start is at
// least `first_run` long, and after every turn the route runs straight for at
// least `min_run` before it may turn again (so every interior segment between two
// bends is at least `min_run`). A run that reaches the target counts when it is
// at least `end_min_run` long (the target needs no further turn); a start that is
// the target, with start_dir equal to end_dir and end_min_run 0, is reached at once.
// A first or last run shorter than `first_run_full` / `end_run_full` costs
// `short_run_pen` more; so does one shorter than `first_turn_full[k]` /
// `end_turn_full[k]` where the turn that ends (or begins) it is to the left (k = 0)
// or the right (k = 1), once.
// Straight passes and turns both pay the chord cost at the node they go through; the
// start and the target, where the route has one side only, pay none.
//
// Every cost must be >= 0. The search is A*: guided by the L1 distance to the target
// plus turn_pen times the least number of turns still needed, reopening states when
// a cheaper way turns up, so the route it returns is a cheapest one; it stops when
// the target is settled. `lattice_search` is a pure function (no globals), so
// several threads may search one lattice at once.
//
// Node ids are what the caller makes them; `Lattice::from_edges` builds the slots
// from any undirected edge list, and `SearchResult` keeps everything needed to
// rebuild a path afterwards (`reconstruct_path`), so a search can be run many times
// on one lattice with different `SearchCosts` (negotiated routing does).
//
// Typical use from engine code:
//   qm::Lattice lat = qm::Lattice::from_edges(positions, edge_a, edge_b);
//   qm::SearchQuery query;                  // start, start_dir, end, end_dir, runs
//   query.start = s; query.start_dir = qm::kEast; query.end = t; query.end_dir = qm::kWest;
//   qm::CostTables tables;                  // optional sparse penalties
//   tables.add_edge_penalties(lat, {4 * a + qm::kEast, 4 * b + qm::kWest}, {50.0, 50.0});
//   qm::SearchCosts costs;
//   costs.turn_pen = 5.0;
//   tables.apply(costs);
//   qm::SearchResult r = qm::lattice_search(lat, query, costs);
//   if (r.reached()) { std::vector<std::int32_t> path = qm::reconstruct_path(lat, r, r.terminal); }
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "quillmoth/geometry.hpp"

namespace qm {

enum Dir : int { kEast = 0, kNorth = 1, kWest = 2, kSouth = 3 };
inline constexpr int opposite(int d) noexcept { return (d + 2) & 3; }
// Direction of the step from a to b: its larger coordinate difference decides.
inline int step_dir(Point a, Point b) noexcept {
    const double dx = b.x - a.x, dy = b.y - a.y;
    if (std::abs(dx) >= std::abs(dy)) return dx > 0 ? kEast : kWest;
    return dy > 0 ? kNorth : kSouth;
}
inline constexpr double kUnreached = 1e300;

// Slack of "the run is long enough" at a least run `need`: runs are sums of edge
// lengths and must not miss a limit they meet exactly because of rounding.
inline double run_slack(double need) noexcept { return 1e-9 * (1.0 + std::abs(need)); }

// The largest float not above v (the largest finite one for anything above that):
// the penalty bound sums penalties in floats and must never exceed what they sum to.
inline float floor_float(double v) noexcept {
    constexpr float top = std::numeric_limits<float>::max();
    if (!(v < top)) return top;
    const float f = static_cast<float>(v);
    if (static_cast<double>(f) <= v) return f;
    // Rounded up: the float just below. Penalties are never negative, and for those the
    // step down is one less in the bits, with no call.
    if (f > 0.0f) return std::bit_cast<float>(std::bit_cast<std::uint32_t>(f) - 1u);
    return std::nextafter(f, -std::numeric_limits<float>::infinity());
}

// Do chords (a0, a1) and (b0, b1) of one node, each a pair of side indices with the
// lower first, cross? True exactly when the sides strictly interleave on the cycle
// E, N, W, S; chords that share a side do not cross (they run along one edge).
inline constexpr bool chords_interleave(int a0, int a1, int b0, int b1) noexcept {
    return (a0 < b0 && b0 < a1 && a1 < b1) || (b0 < a0 && a0 < b1 && b1 < a1);
}

struct Lattice {
    std::vector<Point> pos;        // N node positions
    std::vector<std::int32_t> nbr; // 4N neighbour ids per (node, dir) slot, -1 when absent
    std::vector<double> len;       // 4N edge lengths per slot (unused where nbr is -1)

    std::int32_t size() const noexcept { return static_cast<std::int32_t>(pos.size()); }
    // Builds the slots from undirected edges (a, b): the direction of each slot comes
    // from the positions (the larger coordinate difference decides), its length is
    // |dx| + |dy|. Throws std::invalid_argument for an edge of two coincident nodes,
    // an id out of range, or two edges leaving one node in the same direction.
    static Lattice from_edges(std::vector<Point> pos, const std::vector<std::int32_t>& a,
                              const std::vector<std::int32_t>& b);
};

// Which route to look for.
struct SearchQuery {
    std::int32_t start = -1;   // start node
    int start_dir = kEast;     // the route leaves the start travelling this way (no turn there)
    std::int32_t end = -1;     // target node; -1 or an id out of range: nothing is reachable
    int end_dir = kWest;       // the route must arrive at the target travelling this way
    double first_run = 0.0;    // least length of the first straight run
    double min_run = 0.0;      // least straight run after a turn before the next turn
    double end_min_run = 0.0;  // least straight run ending at the target
    // First and last runs shorter than these (and at least the least runs above) cost
    // short_run_pen each: longer end runs where they fit, the least ones where not.
    double first_run_full = 0.0;
    double end_run_full = 0.0;
    double short_run_pen = 0.0;
    // The same by the side the run's bend turns to (0: left, 1: right), where that
    // asks for more: the members inside a bend need its leg long, those outside do not.
    double first_turn_full[2] = {0.0, 0.0};
    double end_turn_full[2] = {0.0, 0.0};
    bool heuristic = true;     // guide the search towards the target (A*); the route found
                               // is a cheapest one either way, but only without it are the
                               // distances of all states exact
    // Add to the guide the least penalty still to pay: a search back from the target
    // over the same states that counts only edge penalties and the chords of straight
    // passes and honours blocked passes (turns, lengths and least runs ignored), so it
    // stays a lower bound. That pass runs until it reaches the start; it pays when
    // penalties wall the route in, where without it the search settles every state
    // cheaper than the wall first.
    bool penalty_bound = false;
    // A known route from the start to the end (node ids from the start), or null: the
    // start's penalty is at most what that route pays, so the pass stops there, and no
    // state dearer than the route is queued. A hint that is no such route is ignored;
    // one the search may not take (it breaks a least run) may cost a second search,
    // counted in `settled`. The route found is the one found without a hint, and so
    // are the states settled when one search does.
    const std::int32_t* known_route = nullptr;
    std::size_t known_route_size = 0;
};

// Per-route costs and restrictions. Every pointer may be null (no such cost); arrays
// are indexed by slot (4N) or node (N) of the lattice they are used with.
struct SearchCosts {
    double turn_pen = 0.0;
    const double* edge_pen = nullptr;           // 4N: added when travelling the slot's edge
    const double* edge_cost = nullptr;          // 4N: when given, the whole cost of travelling
                                                // the slot's edge (its length and any penalty),
                                                // read in place of length + edge_pen
    const float* edge_pen_floor = nullptr;      // 4N, optional: each slot's penalty (its cost
                                                // beyond its length, at least 0) as
                                                // `floor_float` gives it, which the penalty
                                                // bound's pass then reads instead
    const std::uint8_t* edge_class = nullptr;   // 4N: class bits of the slot's edge
    std::uint8_t forbidden_classes = 0;         // an edge with any of these bits is unusable
    double class_len_pen[8] = {};               // per class bit k: cost per unit length of an
                                                // edge with bit k (a soft form of forbidding)
    const std::uint8_t* pass_blocked = nullptr; // 4N: slot (n, d) set = no straight pass through
                                                // n while travelling d
    const std::uint8_t* node_banned = nullptr;  // N: the route never enters these nodes
    // Chords of other routes, CSR by node: the chords of node n are
    // chord_pairs[2k], chord_pairs[2k+1] for k in [chord_offsets[n], chord_offsets[n+1]).
    const std::int32_t* chord_offsets = nullptr; // N + 1
    const std::int8_t* chord_pairs = nullptr;
    // Straight chords of other routes as counts, 2 per node: [2n] the passes along x
    // (sides 0, 2), [2n + 1] those along y (sides 1, 3). They cost as the same chords
    // given by chord_pairs would: only a straight pass crosses anything (the other
    // straight pass), so a route pays for these only where it passes straight through.
    const std::uint32_t* chord_counts = nullptr; // 2N
    double cross_pen = 0.0;
    // The workspace's penalty nodes hold, for every node, its neighbours and what the
    // pass reads at it (slot penalties as edge_pen_floor, chord counts, blocked passes),
    // equal to the arrays here: the pass then reads one cache line per node.
    bool packed_pass = false;
    Point bias_ref{};          // turn bias: corners near this point are preferred ...
    double bias_weight = 0.0;  // ... by this cost per micrometre of L1 distance
};

// Owns the per-route arrays a SearchCosts points at, built from sparse lists (the
// form in which negotiated routing holds its penalties). Throws std::invalid_argument
// for a slot or node out of range, a negative or non-finite penalty, or lists of
// different lengths.
struct CostTables {
    std::vector<double> edge_pen;          // 4N, empty when no penalty was added
    std::vector<std::uint8_t> pass_blocked;
    std::vector<std::int32_t> chord_offsets;
    std::vector<std::int8_t> chord_pairs;

    // Adds values[k] to the cost of slot slots[k] (callers list both slots of an edge).
    void add_edge_penalties(const Lattice& lat, const std::vector<std::int32_t>& slots,
                            const std::vector<double>& values);
    // Forbids the straight pass through node n travelling d for each slot 4n + d.
    void block_passes(const Lattice& lat, const std::vector<std::int32_t>& slots);
    // chords[2k], chords[2k+1]: a chord of another route at nodes[k] (side indices).
    void set_chords(const Lattice& lat, const std::vector<std::int32_t>& nodes, const std::vector<std::int8_t>& chords);
    // Points the arrays of `costs` at these tables (which must outlive the search).
    void apply(SearchCosts& costs) const;
};

struct SearchResult {
    std::vector<double> dist;       // per state (4N + 1), kUnreached where never reached; exact
                                    // least costs for settled states when `heuristic` is off
    std::vector<std::int32_t> prev; // per state: the state it was reached from, -1 at the start
    std::int32_t terminal = -1;     // id of the terminal state (4N)
    std::int32_t start_state = -1;
    std::int32_t end = -1;          // the target node and arrival direction searched for
    int end_dir = kWest;
    std::int64_t settled = 0;       // states taken off the queue (the penalty bound's not counted)
    bool reached() const noexcept { return terminal >= 0 && dist[terminal] < kUnreached; }
    double cost() const noexcept { return reached() ? dist[terminal] : kUnreached; }
};

inline std::int32_t terminal_state(const Lattice& lat) noexcept { return 4 * lat.size(); }

// A growing array whose append the compiler keeps inline (a queue's bucket): the
// hot loops of the queues below append to one per item they move.
template <class T>
struct Items {
    std::unique_ptr<T[]> data;
    std::uint32_t size = 0, capacity = 0;
    [[gnu::always_inline]] void push(const T& e) {
        if (size == capacity) [[unlikely]]
            grow();
        data[size++] = e;
    }
    [[gnu::noinline]] void grow() {
        const std::uint32_t cap = capacity ? 2 * capacity : 16;
        std::unique_ptr<T[]> more(new T[cap]);
        std::copy(data.get(), data.get() + size, more.get());
        data = std::move(more);
        capacity = cap;
    }
};

// A radix heap of (key, id): float keys >= 0 and never below the last one popped, as
// in Dijkstra's algorithm. Keys go by their bit patterns, which order non-negative
// floats as the values do; push is constant time, and an item moves down at most 32
// buckets in all.
class MonotoneQueue {
public:
    bool empty() const noexcept { return size_ == 0; }
    void clear() noexcept {
        for (auto& b : buckets_) b.size = 0;
        least_.fill(kNone);
        occupied_ = 0;
        size_ = 0;
        last_ = 0;
    }
    void push(float key, std::int32_t id) {
        const std::uint32_t k = std::bit_cast<std::uint32_t>(key);
        const int b = bucket(k);
        occupied_ |= (std::uint64_t{1} << b) >> 1;
        least_[b] = std::min(least_[b], k);
        buckets_[b].push({k, id});
        ++size_;
    }
    // The least item: (key, id).
    std::pair<float, std::int32_t> pop() {
        if (!buckets_[0].size) {
            // The lowest bucket's least key becomes the last one; its items spread
            // over the buckets below, in their order.
            const int i = 1 + std::countr_zero(occupied_);
            occupied_ &= ~(std::uint64_t{1} << (i - 1));
            last_ = least_[i];
            least_[i] = kNone;
            Items<Item>& from = buckets_[i];
            for (std::uint32_t j = 0; j < from.size; ++j) {
                const Item e = from.data[j];
                const int to = bucket(e.key);
                occupied_ |= (std::uint64_t{1} << to) >> 1;
                least_[to] = std::min(least_[to], e.key);
                buckets_[to].push(e);
            }
            from.size = 0;
        }
        const Item e = buckets_[0].data[--buckets_[0].size];
        --size_;
        return {std::bit_cast<float>(e.key), e.id};
    }

private:
    struct Item {
        std::uint32_t key;
        std::int32_t id;
    };
    static constexpr std::uint32_t kNone = ~std::uint32_t{0};
    int bucket(std::uint32_t k) const noexcept { return 32 - std::countl_zero(k ^ last_); }  // 0 at last_
    std::array<Items<Item>, 33> buckets_;
    std::array<std::uint32_t, 33> least_ = [] {
        std::array<std::uint32_t, 33> a{};
        a.fill(kNone);
        return a;
    }();
    std::uint64_t occupied_ = 0;  // bit b - 1: bucket b holds items
    std::uint32_t last_ = 0;
    std::size_t size_ = 0;
};

// The forward search's queue: items (key, cost, state) taken off least first under
// `before`, which orders equal keys by cost (the dearer first: the state further
// along) and then by state. Items are distinct, so the order is the same whatever
// the queue's inner form; this one is a radix heap over the keys' bit patterns (the
// order of non-negative doubles), where a push costs a constant and an item moves
// down at most 64 buckets in all. A radix heap needs keys never below the last one
// taken off; A* keys dip below it by rounding now and then (a cost plus a bound,
// each rounded), and those go to a small binary heap of their own, which comes off
// first: each of its items is below every item of the radix part. The items at the
// last key taken off share bucket 0, a binary heap under the rest of the order.
class SearchQueue {
public:
    struct Item {
        double key;   // cost + bound
        double cost;  // the state's cost when pushed: a later, lower cost makes it stale
        std::int32_t state;
    };
    static bool before(const Item& a, const Item& b) noexcept {
        if (a.key != b.key) return a.key < b.key;
        return later(a, b);
    }

    bool empty() const noexcept { return size_ == 0; }
    std::size_t size() const noexcept { return size_; }
    void clear() noexcept {
        for (auto& b : buckets_) b.size = 0;
        below_.size = 0;
        held_ = false;
        least_ = filled(kNone);
        occupied_ = 0;
        last_ = 0;
        size_ = 0;
    }
    void push(const Item& it) {
        const std::uint64_t k = order_bits(it.key);
        ++size_;
        if (k < last_) {
            sift_up(below_, it, before);
            return;
        }
        if (k == last_) {
            push_level(it);
            return;
        }
        const int b = 64 - std::countl_zero(k ^ last_);
        occupied_ |= std::uint64_t{1} << (b - 1);
        least_[b] = std::min(least_[b], k);
        buckets_[b].push(it);
    }
    // The least item; the queue must not be empty.
    Item pop() {
        --size_;
        if (below_.size) return pop_heap(below_, before);
        if (held_) {
            held_ = false;
            return first_;
        }
        Bucket& zero = buckets_[0];
        if (!zero.size) {
            // The lowest bucket holds the least keys: the least of them becomes the last
            // key, and its items spread over the buckets below it, those at that key
            // into bucket 0 (their bits differ nowhere).
            const int b = 1 + std::countr_zero(occupied_);
            occupied_ &= ~(std::uint64_t{1} << (b - 1));
            Bucket& from = buckets_[b];
            const std::uint64_t least = least_[b];
            least_[b] = kNone;
            last_ = least;
            for (std::uint32_t i = 0; i < from.size; ++i) {
                const Item& e = from.data[i];
                const std::uint64_t k = order_bits(e.key);
                const int to = 64 - std::countl_zero(k ^ least);  // below b, so at most 63
                occupied_ |= (std::uint64_t{1} << to) >> 1;
                least_[to] = std::min(least_[to], k);
                buckets_[to].push(e);
            }
            from.size = 0;
            least_[0] = kNone;
            if (zero.size == 1) {
                zero.size = 0;
                return zero.data[0];
            }
            for (std::size_t i = zero.size / 2; i-- > 0;) sift_down(zero.data.get(), zero.size, i, zero.data[i], later);
        }
        return pop_heap(zero, later);
    }

private:
    using Bucket = Items<Item>;
    // An item at the last key. The least of them is held apart from bucket 0's heap
    // when it came last: a walk along a plateau of equal keys pushes the state that
    // goes next, which then never enters the heap.
    void push_level(const Item& it) {
        Bucket& zero = buckets_[0];
        if (held_) {
            if (later(it, first_)) {
                sift_up(zero, first_, later);
                first_ = it;
            } else {
                sift_up(zero, it, later);
            }
        } else if (!zero.size || later(it, zero.data[0])) {
            first_ = it;
            held_ = true;
        } else {
            sift_up(zero, it, later);
        }
    }
    // Equal keys: the dearer state first, then the lower id.
    static bool later(const Item& a, const Item& b) noexcept {
        if (a.cost != b.cost) return a.cost > b.cost;
        return a.state < b.state;
    }
    // Bit patterns that order as the doubles do (negative zero taken as zero).
    static std::uint64_t order_bits(double v) noexcept {
        const std::uint64_t u = std::bit_cast<std::uint64_t>(v + 0.0);
        return (u >> 63) ? ~u : u | (std::uint64_t{1} << 63);
    }
    template <class Less>
    static void sift_up(Bucket& h, const Item& it, Less less) {
        std::size_t i = h.size;
        h.push(it);
        Item* d = h.data.get();
        while (i > 0) {
            const std::size_t p = (i - 1) >> 1;
            if (!less(it, d[p])) break;
            d[i] = d[p];
            i = p;
        }
        d[i] = it;
    }
    template <class Less>
    static void sift_down(Item* d, std::size_t n, std::size_t i, const Item it, Less less) {
        while (true) {
            const std::size_t c = 2 * i + 1;
            if (c >= n) break;
            const std::size_t m = (c + 1 < n && less(d[c + 1], d[c])) ? c + 1 : c;
            if (!less(d[m], it)) break;
            d[i] = d[m];
            i = m;
        }
        d[i] = it;
    }
    template <class Less>
    static Item pop_heap(Bucket& h, Less less) {
        const Item out = h.data[0];
        const Item it = h.data[--h.size];
        if (h.size) sift_down(h.data.get(), h.size, 0, it, less);
        return out;
    }

    static constexpr std::uint64_t kNone = ~std::uint64_t{0};
    static constexpr std::array<std::uint64_t, 65> filled(std::uint64_t v) {
        std::array<std::uint64_t, 65> a{};
        a.fill(v);
        return a;
    }
    std::array<Bucket, 65> buckets_;
    std::array<std::uint64_t, 65> least_ = filled(kNone);  // per bucket, kNone when empty
    Bucket below_;                // keys below last_, a binary heap
    Item first_{};                // the held item, before every item of bucket 0
    bool held_ = false;
    std::uint64_t occupied_ = 0;  // bit b - 1: bucket b holds items
    std::uint64_t last_ = 0;
    std::size_t size_ = 0;
};

// The buffers of a search, kept for the next one: many searches on one lattice (or
// lattices of similar size) then allocate and clear nothing per search. Per-state
// entries are valid where their stamp is the current search's; the accessors read
// the others as unreached. One workspace serves one thread at a time.
class SearchWorkspace {
public:
    using Item = SearchQueue::Item;
    struct Entry {
        double dist;
        std::int32_t prev;
        std::uint32_t stamp;
    };

    std::int32_t terminal = -1;  // as in SearchResult
    std::int32_t start_state = -1;
    std::int32_t end = -1;
    int end_dir = kWest;
    std::int64_t settled = 0;
    std::int64_t pass_settled = 0;  // states the penalty bound's pass took off its queue

    double dist(std::int32_t s) const noexcept {
        return s >= 0 && s <= terminal && states_[s].stamp == gen_ ? states_[s].dist : kUnreached;
    }
    std::int32_t prev(std::int32_t s) const noexcept {
        return s >= 0 && s <= terminal && states_[s].stamp == gen_ ? states_[s].prev : -1;
    }
    bool reached() const noexcept { return terminal >= 0 && dist(terminal) < kUnreached; }
    double cost() const noexcept { return dist(terminal); }
    // The whole result in the plain form (O(states)).
    SearchResult result() const;

    // Starts a search on a lattice of n nodes: every state unreached, the queue empty.
    void reset(std::int32_t n);
    Entry* states() noexcept { return states_.get(); }
    std::uint32_t generation() const noexcept { return gen_; }
    SearchQueue& queue() noexcept { return queue_; }
    // The penalty bound's values: per node, by direction of arrival, rounded down;
    // valid where `stamp` is the pass's. The rest is what the pass reads at the node,
    // one cache line in all, for a caller that keeps it (SearchCosts::packed_pass):
    // the neighbours, each slot's penalty floor, the chord counts and a mask of the
    // blocked straight passes.
    struct alignas(64) PenaltyNode {
        float left[4];
        std::uint32_t stamp;
        std::uint32_t chords[2];
        std::int32_t nbr[4];
        float pen[4];
        std::uint8_t blocked;
    };
    // The nodes for a pass on a lattice of n nodes, its generation in `generation`.
    PenaltyNode* penalty(std::size_t n, std::uint32_t& generation);
    // The same nodes, for a caller to fill what the pass reads; they grow (zeroed) to n
    // nodes if they hold fewer, and keep what they hold otherwise.
    PenaltyNode* penalty_nodes(std::size_t n);
    // Room for the states at the pass's current value, in the order it reached them
    // (the pass keeps its own count of them).
    std::vector<std::int32_t>& penalty_level() noexcept { return penalty_level_; }
    MonotoneQueue& penalty_queue() noexcept { return penalty_queue_; }

private:
    // Zeroed memory (stamp 0: never reached), freed with free. The states come from
    // calloc, so a large lattice's entries cost nothing until a search touches them and
    // one search of a few states on a big lattice does not pay for all of them; the
    // penalty nodes are aligned to cache lines, and zeroed once when they grow.
    struct Free {
        void operator()(void* p) const noexcept;
    };
    std::unique_ptr<Entry[], Free> states_;
    std::unique_ptr<PenaltyNode[], Free> penalty_;
    std::size_t penalty_capacity_ = 0;
    std::uint32_t penalty_gen_ = 0;
    std::size_t capacity_ = 0;
    SearchQueue queue_;
    std::vector<std::int32_t> penalty_level_;
    MonotoneQueue penalty_queue_;
    std::uint32_t gen_ = 0;
};

// `lattice_search` into a workspace, which holds the result until its next search.
void lattice_search(const Lattice& lat, const SearchQuery& query, const SearchCosts& costs, SearchWorkspace& ws);
std::vector<std::int32_t> reconstruct_path(const Lattice& lat, const SearchWorkspace& ws, std::int32_t state);

// Dijkstra over (node, entry direction) states; stops once the target is settled.
// Deterministic: ties are broken by state id. Throws std::invalid_argument for a
// start out of range.
SearchResult lattice_search(const Lattice& lat, const SearchQuery& query, const SearchCosts& costs);

// Node ids from the start to the node of `state` (the target node for the terminal
// state), consecutive ids one lattice edge apart. Empty when `state` was not reached.
std::vector<std::int32_t> reconstruct_path(const Lattice& lat, const SearchResult& r, std::int32_t state);

}  // namespace qm
