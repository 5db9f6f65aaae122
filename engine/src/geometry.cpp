/*
 * Checks coordinates for finiteness, tests segments against boxes, and indexes many boxes for fast
 * segment queries. BoxIndex keeps a row of packed trees over shared arrays: boxes_ in insertion
 * order, order_ as a permutation of box ids, and nodes_ with the tree nodes. Each tree owns one
 * contiguous stretch of all three, the newest at the tail, which is what lets insert cut trees off
 * and repack them. Queries go through visit, which prunes by node bounds and leaves the exact
 * decision to segment_meets_box.
 */
#include "quillmoth/geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>

namespace qm {

void require_finite(double v, const char* what) {
    if (!std::isfinite(v)) {
        throw std::invalid_argument(std::string(what) + " must be finite, got " + std::to_string(v));
    }
}

void require_finite(const Point& p, const char* what) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) {
        throw std::invalid_argument(std::string(what) + " must be finite, got (" + std::to_string(p.x) +
                                    ", " + std::to_string(p.y) + ")");
    }
}

void require_finite(const Box& b, const char* what) {
    if (!std::isfinite(b.x_min) || !std::isfinite(b.y_min) || !std::isfinite(b.x_max) ||
        !std::isfinite(b.y_max)) {
        throw std::invalid_argument(std::string(what) + " must be finite, got (" + std::to_string(b.x_min) +
                                    ", " + std::to_string(b.y_min) + ", " + std::to_string(b.x_max) +
                                    ", " + std::to_string(b.y_max) + ")");
    }
}

// Clips the segment against the box shrunk by tol, one axis at a time. Touching the border does
// not count: with tol 0 and a box from 0 to 10 on both axes, (-5, 5) to (0, 5) gives t_lo = 1 and
// misses, while (-5, 5) to (5, 5) gives t_lo = 0.5 and meets it.
bool segment_meets_box(Point a, Point b, const Box& box, double tol) noexcept {
    if (!has_interior(box, tol)) return false;
    const double lo[2] = {box.x_min + tol, box.y_min + tol};
    const double hi[2] = {box.x_max - tol, box.y_max - tol};
    const double p[2] = {a.x, a.y};
    const double d[2] = {b.x - a.x, b.y - a.y};
    // The set of t in [0, 1] with a + t*d strictly inside is (t_lo, t_hi) clipped to [0, 1].
    double t_lo = -std::numeric_limits<double>::infinity();
    double t_hi = std::numeric_limits<double>::infinity();
    for (int k = 0; k < 2; ++k) {
        // No movement on this axis means no division: the fixed coordinate is either strictly
        // inside or rules out a hit.
        if (d[k] == 0.0) {
            if (!(p[k] > lo[k] && p[k] < hi[k])) return false;
            continue;
        }
        double ta = (lo[k] - p[k]) / d[k];
        double tb = (hi[k] - p[k]) / d[k];
        if (ta > tb) std::swap(ta, tb);
        t_lo = std::max(t_lo, ta);
        t_hi = std::min(t_hi, tb);
    }
    if (t_lo == -std::numeric_limits<double>::infinity()) return true;  // a point inside
    return t_lo < t_hi && t_lo < 1.0 && t_hi > 0.0;
}

// Handles runs along an axis only; a slanted one returns false. Unlike segment_meets_box, it
// shrinks the box by tol only along the run, not across it. The comparisons with tol are strict,
// so a tol of 0 makes every run return false.
bool run_enters_box(Point a, Point b, const Box& o, double tol) noexcept {
    const double x1 = a.x, y1 = a.y, x2 = b.x, y2 = b.y;
    if (std::abs(y1 - y2) < tol)
        return o.y_min < y1 && y1 < o.y_max && std::max(x1, x2) > o.x_min + tol && std::min(x1, x2) < o.x_max - tol;
    if (std::abs(x1 - x2) < tol)
        return o.x_min < x1 && x1 < o.x_max && std::max(y1, y2) > o.y_min + tol && std::min(y1, y2) < o.y_max - tol;
    return false;
}

namespace {

constexpr std::int32_t kLeafSize = 8;

Box merge(const Box& u, const Box& v) {
    return {std::min(u.x_min, v.x_min), std::min(u.y_min, v.y_min), std::max(u.x_max, v.x_max),
            std::max(u.y_max, v.y_max)};
}

}  // namespace

BoxIndex::BoxIndex(std::vector<Box> boxes) {
    insert(boxes);
}

void BoxIndex::insert(const std::vector<Box>& boxes) {
    // Checking the whole batch first means a bad box throws before the index has changed.
    for (const Box& b : boxes) require_finite(b, "box");
    if (boxes.empty()) return;
    std::int32_t first = static_cast<std::int32_t>(boxes_.size());
    boxes_.insert(boxes_.end(), boxes.begin(), boxes.end());
    // Repack the newest trees with the batch while they are no larger than what joins them.
    while (!trees_.empty() && trees_.back().boxes <= static_cast<std::int32_t>(boxes_.size()) - first) {
        const Tree t = trees_.back();
        trees_.pop_back();
        // The newest tree's nodes are the tail of nodes_, so truncating drops exactly that tree.
        // After batches of 5 and 3, another 3 absorbs the tree of 3 (3 <= 3), then the tree of 5
        // (5 <= 6), leaving one tree of 11.
        nodes_.resize(static_cast<std::size_t>(t.first_node));
        first = t.first_box;
    }
    order_.resize(static_cast<std::size_t>(first));
    pack(first);
}

// Builds one tree over the boxes from first_box to the end. There must be at least one, since the
// root is read from level.front(); insert returns early on an empty batch.
void BoxIndex::pack(std::int32_t first_box) {
    const auto n = static_cast<std::int32_t>(boxes_.size()) - first_box;
    Tree tree;
    tree.first_box = first_box;
    tree.boxes = n;
    tree.first_node = static_cast<std::int32_t>(nodes_.size());
    order_.resize(boxes_.size());
    std::iota(order_.begin() + first_box, order_.end(), first_box);
    // The sum is twice the centre, which sorts the same without halving.
    auto cx = [&](std::int32_t i) { return boxes_[i].x_min + boxes_[i].x_max; };
    auto cy = [&](std::int32_t i) { return boxes_[i].y_min + boxes_[i].y_max; };
    // Sort-tile-recursive: vertical slices by centre x, each slice sorted by centre y.
    std::stable_sort(order_.begin() + first_box, order_.end(), [&](auto i, auto j) { return cx(i) < cx(j); });
    // For 100 boxes this gives 13 leaves and 4 slices of up to 32 boxes, so full slices split into
    // whole leaves.
    const std::int32_t leaves = (n + kLeafSize - 1) / kLeafSize;
    const auto slices = static_cast<std::int32_t>(std::ceil(std::sqrt(static_cast<double>(leaves))));
    const std::int32_t per_slice = slices * kLeafSize;
    for (std::int32_t s = 0; s < n; s += per_slice) {
        auto first = order_.begin() + first_box + s;
        auto last = order_.begin() + first_box + std::min(n, s + per_slice);
        std::stable_sort(first, last, [&](auto i, auto j) { return cy(i) < cy(j); });
    }
    std::vector<std::int32_t> level;
    for (std::int32_t s = first_box; s < first_box + n; s += kLeafSize) {
        Node leaf;
        // In a leaf, first indexes order_; in an inner node it indexes nodes_.
        leaf.first = s;
        leaf.count = std::min(kLeafSize, first_box + n - s);
        leaf.bounds = boxes_[order_[s]];
        for (std::int32_t k = 1; k < leaf.count; ++k) leaf.bounds = merge(leaf.bounds, boxes_[order_[s + k]]);
        level.push_back(static_cast<std::int32_t>(nodes_.size()));
        nodes_.push_back(leaf);
    }
    // Upper levels group consecutive nodes; children of a node are contiguous in nodes_.
    while (level.size() > 1) {
        std::vector<std::int32_t> next;
        for (std::size_t s = 0; s < level.size(); s += kLeafSize) {
            const std::size_t e = std::min(level.size(), s + kLeafSize);
            Node inner;
            inner.leaf = false;
            inner.first = level[s];
            inner.count = static_cast<std::int32_t>(e - s);
            inner.bounds = nodes_[level[s]].bounds;
            for (std::size_t k = s + 1; k < e; ++k) inner.bounds = merge(inner.bounds, nodes_[level[k]].bounds);
            next.push_back(static_cast<std::int32_t>(nodes_.size()));
            nodes_.push_back(inner);
        }
        level.swap(next);
    }
    tree.root = level.front();
    trees_.push_back(tree);
}

// Calls f with the id of each box the segment meets, until f returns true; the result tells
// whether it did.
template <class Visit>
bool BoxIndex::visit(Point a, Point b, double tol, Visit&& f) const {
    const double sx0 = std::min(a.x, b.x), sx1 = std::max(a.x, b.x);
    const double sy0 = std::min(a.y, b.y), sy1 = std::max(a.y, b.y);
    // Inclusive pruning: the exact open-interior test runs at the leaves.
    std::int32_t stack[256];
    for (const Tree& tree : trees_) {
        int top = 0;
        stack[top++] = tree.root;
        while (top > 0) {
            const Node& node = nodes_[stack[--top]];
            const Box& nb = node.bounds;
            if (!(sx0 <= nb.x_max - tol && sx1 >= nb.x_min + tol && sy0 <= nb.y_max - tol && sy1 >= nb.y_min + tol))
                continue;
            if (node.leaf) {
                for (std::int32_t k = 0; k < node.count; ++k) {
                    const std::int32_t i = order_[node.first + k];
                    if (segment_meets_box(a, b, boxes_[i], tol) && f(i)) return true;
                }
            } else {
                // Each level adds at most seven entries net, and 32-bit box counts allow about ten
                // inner levels, so the stack stays far below 256.
                for (std::int32_t k = 0; k < node.count; ++k) stack[top++] = node.first + k;
            }
        }
    }
    return false;
}

bool BoxIndex::blocked(Point a, Point b, double tol) const {
    require_finite(a, "segment start");
    require_finite(b, "segment end");
    require_finite(tol, "tolerance");
    // Returning true ends the walk at the first box met.
    return visit(a, b, tol, [](std::int32_t) { return true; });
}

std::vector<std::int32_t> BoxIndex::hits(Point a, Point b, double tol) const {
    require_finite(a, "segment start");
    require_finite(b, "segment end");
    require_finite(tol, "tolerance");
    std::vector<std::int32_t> out;
    visit(a, b, tol, [&](std::int32_t i) {
        out.push_back(i);
        return false;
    });
    // Boxes come up in tree order, so sorting restores ascending ids, which are insertion
    // positions.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace qm
