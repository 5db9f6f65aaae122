// Keep-out boxes: around ports, the room another route must leave a port, behind it
// (where its device stands) and along its leg; along routed skeletons, the room that
// finished members leave for the ones after them; and the box queries over both.
#pragma once

#include <cstdint>
#include <vector>

#include "quillmoth/geometry.hpp"

namespace qm::keepouts {

struct Port {
    Point at;
    Point tangent;        // into the route
    std::int32_t owner;   // the route the port belongs to
};

// One box per port: `runway` + `spacing` behind it (a backside wall one runway deep,
// and the spacing from it), `runway` ahead of it along its tangent, and `spacing` to
// either side, each side cut back to the distance across of any port of
// another route inside it, so that a route leaving such a port may come as close as
// the ports are and no closer. A port whose tangent is off both axes gets a box with
// no interior (which keeps nothing out).
std::vector<Box> port_boxes(const std::vector<Port>& ports, double spacing, double runway);

// How deep the device that owns a port reaches behind it, as far as routing knows:
// a layout has no device outlines, so a device is taken to be at least one runway
// plus the spacing deep (a deeper one is given as an obstacle).
inline double port_depth(double spacing, double runway) noexcept { return runway + spacing; }

// One box per port: the part of its `port_boxes` box behind the port, where its
// device stands. Another route that enters it passes behind the port.
std::vector<Box> behind_zones(const std::vector<Port>& ports, double spacing, double runway);

// One keep-out box per segment of a routed skeleton: `half_port` across the first and
// last segment, `half_interior` across the others, each box lengthened by its own half
// width past every interior corner and ending exactly at the two port centres. With
// `nested_rows` the boxes next to the legs reach past the bends onto them by no more
// than `half_port`.
std::vector<Box> keepout_boxes(const std::vector<Point>& skeleton, double half_interior, double half_port,
                               bool nested_rows = false);

// Every box grown by `margin` on all four sides.
std::vector<Box> grow_boxes(const std::vector<Box>& boxes, double margin);

// Indices (ascending) of the boxes that meet the closed rectangle; touching counts.
std::vector<std::int32_t> boxes_meeting_rect(const std::vector<Box>& boxes, const Box& rect);

}  // namespace qm::keepouts
