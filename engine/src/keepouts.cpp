#include "quillmoth/keepouts.hpp"

#include "quillmoth/segments.hpp"

#include <algorithm>
#include <cmath>

namespace qm::keepouts {

namespace {

// The room of port k from `port_depth` behind it to `ahead` of it along its tangent,
// and `spacing` to either side cut back to the distance across of any port of another
// route that lies between that depth behind it and one runway ahead (the keep-out's
// reach), so that a port's keep-out and its zone behind share their sides.
Box port_room(const std::vector<Port>& ports, std::size_t k, double spacing, double runway, double ahead) {
    const Port& p = ports[k];
    const double tx = p.tangent.x, ty = p.tangent.y;
    const bool along_x = std::abs(tx) > std::abs(ty);
    const double n = std::hypot(tx, ty);
    if (!(n > 0) || std::min(std::abs(tx), std::abs(ty)) > 1e-9 * n) return {p.at.x, p.at.y, p.at.x, p.at.y};
    const double sign = along_x ? (tx > 0 ? 1.0 : -1.0) : (ty > 0 ? 1.0 : -1.0);
    const double behind = port_depth(spacing, runway);
    double lo = -spacing, hi = spacing;
    for (const Port& q : ports) {
        if (q.owner == p.owner) continue;
        const double a = sign * (along_x ? q.at.x - p.at.x : q.at.y - p.at.y);
        const double c = along_x ? q.at.y - p.at.y : q.at.x - p.at.x;
        if (!(a > -behind && a < runway)) continue;
        if (c >= 0 && c < hi) hi = c;
        if (c <= 0 && c > lo) lo = c;
    }
    const double b = -sign * behind, f = sign * ahead;
    if (along_x) return {p.at.x + std::min(b, f), p.at.y + lo, p.at.x + std::max(b, f), p.at.y + hi};
    return {p.at.x + lo, p.at.y + std::min(b, f), p.at.x + hi, p.at.y + std::max(b, f)};
}

std::vector<Box> port_rooms(const std::vector<Port>& ports, double spacing, double runway, bool with_leg) {
    for (const Port& p : ports) {
        require_finite(p.at, "port");
        require_finite(p.tangent, "port tangent");
    }
    require_finite(spacing, "spacing");
    require_finite(runway, "runway");
    std::vector<Box> out;
    out.reserve(ports.size());
    for (std::size_t k = 0; k < ports.size(); ++k) {
        out.push_back(port_room(ports, k, spacing, runway, with_leg ? runway : 0.0));
    }
    return out;
}

}  // namespace

std::vector<Box> port_boxes(const std::vector<Port>& ports, double spacing, double runway) {
    return port_rooms(ports, spacing, runway, true);
}

std::vector<Box> behind_zones(const std::vector<Port>& ports, double spacing, double runway) {
    return port_rooms(ports, spacing, runway, false);
}

std::vector<Box> keepout_boxes(const std::vector<Point>& skeleton, double half_interior, double half_port,
                               bool nested_rows) {
    for (const Point& p : skeleton) require_finite(p, "skeleton point");
    require_finite(half_interior, "spacing");
    require_finite(half_port, "port half width");
    std::vector<Box> out;
    if (skeleton.size() < 2) return out;
    const std::size_t n_seg = skeleton.size() - 1;
    out.reserve(n_seg);
    for (std::size_t i = 0; i < n_seg; ++i) {
        const double half = (i == 0 || i == n_seg - 1) ? half_port : half_interior;
        const Point a = skeleton[i], b = skeleton[i + 1];
        // No lengthening at the port centres: the box must not cover a neighbour's port.
        // Members nesting into a row from its inside out also drop into it a row pitch
        // past this route's bends onto its legs: there the box reaches no further past
        // the bend than the leg's own box is wide.
        const double at_leg = nested_rows ? std::min(half, half_port) : half;
        const double lo_ext = i == 0 ? 0.0 : i == 1 ? at_leg : half;
        const double hi_ext = i == n_seg - 1 ? 0.0 : i + 2 == n_seg ? at_leg : half;
        out.push_back(seg::run_box(a, b, half, lo_ext, hi_ext));
    }
    return out;
}

std::vector<Box> grow_boxes(const std::vector<Box>& boxes, double margin) {
    require_finite(margin, "margin");
    std::vector<Box> out;
    out.reserve(boxes.size());
    for (const Box& b : boxes) {
        require_finite(b, "box");
        out.push_back({b.x_min - margin, b.y_min - margin, b.x_max + margin, b.y_max + margin});
    }
    return out;
}

std::vector<std::int32_t> boxes_meeting_rect(const std::vector<Box>& boxes, const Box& rect) {
    require_finite(rect, "window");
    std::vector<std::int32_t> out;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        const Box& b = boxes[i];
        require_finite(b, "box");
        if (b.x_max < rect.x_min || b.x_min > rect.x_max || b.y_max < rect.y_min || b.y_min > rect.y_max) continue;
        out.push_back(static_cast<std::int32_t>(i));
    }
    return out;
}

}  // namespace qm::keepouts
