// Plane geometry shared by every router of the engine: points, boxes and the
// one test that decides whether a route segment runs through a box.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace qm {

struct Point {
    double x = 0.0;
    double y = 0.0;
    friend bool operator==(const Point&, const Point&) = default;
};

struct Box {
    double x_min = 0.0;
    double y_min = 0.0;
    double x_max = 0.0;
    double y_max = 0.0;
    friend bool operator==(const Box&, const Box&) = default;
};

inline double absd(double v) noexcept { return v < 0.0 ? -v : v; }

// Euclidean norm as sqrt(x*x + y*y), not hypot: the value numpy's norm gives for a
// 2-vector, and the same value whenever a distance is computed the same way, which the
// inclusive tolerance tests rely on.
inline double norm2(double x, double y) noexcept { return std::sqrt(x * x + y * y); }

// Throws std::invalid_argument naming `what` when a coordinate is NaN or infinite.
// Every public entry that takes geometry calls it, so bad input is an error and
// never a silent "not blocked".
void require_finite(double v, const char* what);
void require_finite(const Point& p, const char* what);
void require_finite(const Box& b, const char* what);

// Is anything left of the open interior of `box` once it is shrunk by `tol` on
// every side? A box with none (zero area, inverted, thinner than 2*tol) blocks nothing.
inline bool has_interior(const Box& b, double tol) noexcept {
    return b.x_min + tol < b.x_max - tol && b.y_min + tol < b.y_max - tol;
}

// Does the segment a-b meet the open interior of `box`, the box first shrunk by
// `tol` on every side? Touching an edge or a corner is not meeting; a box whose
// shrunk interior is empty (zero area, inverted, or thinner than 2*tol) is met by
// nothing. Exact for segments of any direction (Liang-Barsky clipping), so
// axis-parallel route segments and diagonal check segments share one rule.
bool segment_meets_box(Point a, Point b, const Box& box, double tol) noexcept;

// The looser test of a lattice run scored against the real obstacles: does the
// axis run a-b lie strictly inside `box` across its direction and reach more than
// `tol` into it along it? A run level within `tol` is horizontal, else one plumb
// within `tol` is vertical; an oblique segment enters nothing. Unlike
// segment_meets_box the box is not shrunk across the run, so a run `tol` inside an
// edge it runs along enters.
bool run_enters_box(Point a, Point b, const Box& box, double tol) noexcept;

// A bounding-volume hierarchy over boxes (sort-tile-recursive packing) that grows:
// `insert` appends boxes without rebuilding the whole index. Boxes form trees over
// consecutive index ranges; a new batch becomes its own tree and the trees of the
// last few batches are packed into one as soon as they are no smaller than the tree
// before them, so a query visits O(log n) trees and each box is repacked O(log n) times.
class BoxIndex {
public:
    BoxIndex() = default;
    explicit BoxIndex(std::vector<Box> boxes);

    std::size_t size() const noexcept { return boxes_.size(); }
    const std::vector<Box>& boxes() const noexcept { return boxes_; }

    // Appends boxes; they get the indices after the ones already held.
    void insert(const std::vector<Box>& boxes);

    // True when the segment meets the shrunk interior of any box.
    bool blocked(Point a, Point b, double tol) const;
    // Indices (ascending, in insertion order) of every box the segment meets.
    std::vector<std::int32_t> hits(Point a, Point b, double tol) const;

private:
    struct Node {
        Box bounds;
        std::int32_t first = 0;  // first child node, or first entry of order_ for a leaf
        std::int32_t count = 0;
        bool leaf = true;
    };
    struct Tree {
        std::int32_t first_box = 0;   // the tree holds boxes [first_box, first_box + boxes)
        std::int32_t boxes = 0;
        std::int32_t first_node = 0;  // its nodes are nodes_[first_node ..], its root the last
        std::int32_t root = -1;
    };
    void pack(std::int32_t first_box);  // one tree over boxes_[first_box ..], nodes appended
    template <class Visit>
    bool visit(Point a, Point b, double tol, Visit&& f) const;

    std::vector<Box> boxes_;
    std::vector<std::int32_t> order_;  // box indices in leaf order (order_[i] >= first_box of i's tree)
    std::vector<Node> nodes_;
    std::vector<Tree> trees_;
};

}  // namespace qm
