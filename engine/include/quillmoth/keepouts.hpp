// Keep-out boxes around ports: the room another route must leave a port, behind it
// (where its device stands) and along its leg.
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

}  // namespace qm::keepouts
