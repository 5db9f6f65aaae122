// Plane geometry shared by every router of the engine: points, boxes and the
// one test that decides whether a route segment runs through a box.
#pragma once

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

// Throws std::invalid_argument naming `what` when a coordinate is NaN or infinite.
// Every public entry that takes geometry calls it, so bad input is an error and
// never a silent "not blocked".
void require_finite(double v, const char* what);
void require_finite(const Point& p, const char* what);
void require_finite(const Box& b, const char* what);

// Does the segment a-b meet the open interior of `box`, the box first shrunk by
// `tol` on every side? Touching an edge or a corner is not meeting; a box whose
// shrunk interior is empty (zero area, inverted, or thinner than 2*tol) is met by
// nothing. Exact for segments of any direction (Liang-Barsky clipping), so
// axis-parallel route segments and diagonal check segments share one rule.
bool segment_meets_box(Point a, Point b, const Box& box, double tol) noexcept;

// A static bounding-volume hierarchy over boxes (sort-tile-recursive packing).
// Answers the segment test against all boxes without a scan of every box.
class BoxIndex {
public:
    BoxIndex() = default;
    explicit BoxIndex(std::vector<Box> boxes);

    std::size_t size() const noexcept { return boxes_.size(); }
    const std::vector<Box>& boxes() const noexcept { return boxes_; }

    // True when the segment meets the shrunk interior of any box.
    bool blocked(Point a, Point b, double tol) const;
    // Indices (ascending, as given to the constructor) of every box the segment meets.
    std::vector<std::int32_t> hits(Point a, Point b, double tol) const;

private:
    struct Node {
        Box bounds;
        std::int32_t first = 0;  // first child node, or first entry of order_ for a leaf
        std::int32_t count = 0;
        bool leaf = true;
    };
    template <class Visit>
    bool visit(Point a, Point b, double tol, Visit&& f) const;

    std::vector<Box> boxes_;
    std::vector<std::int32_t> order_;  // box indices in leaf order
    std::vector<Node> nodes_;
    std::int32_t root_ = -1;
};

}  // namespace qm
