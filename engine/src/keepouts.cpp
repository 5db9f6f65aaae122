#include "quillmoth/keepouts.hpp"

#include <algorithm>
#include <cmath>

namespace qm::keepouts {

std::vector<Box> port_boxes(const std::vector<Port>& ports, double spacing, double runway) {
    for (const Port& p : ports) {
        require_finite(p.at, "port");
        require_finite(p.tangent, "port tangent");
    }
    require_finite(spacing, "spacing");
    require_finite(runway, "runway");
    std::vector<Box> out;
    out.reserve(ports.size());
    for (const Port& p : ports) {
        const double tx = p.tangent.x, ty = p.tangent.y;
        const bool along_x = std::abs(tx) > std::abs(ty);
        const double n = std::hypot(tx, ty);
        if (!(n > 0) || std::min(std::abs(tx), std::abs(ty)) > 1e-9 * n) {
            out.push_back({p.at.x, p.at.y, p.at.x, p.at.y});
            continue;
        }
        const double sign = along_x ? (tx > 0 ? 1.0 : -1.0) : (ty > 0 ? 1.0 : -1.0);
        // Along: from `behind` behind the port to `runway` ahead; across: two sides.
        const double behind = runway + spacing;
        double lo = -spacing, hi = spacing;
        for (const Port& q : ports) {
            if (q.owner == p.owner) continue;
            const double a = sign * (along_x ? q.at.x - p.at.x : q.at.y - p.at.y);
            const double c = along_x ? q.at.y - p.at.y : q.at.x - p.at.x;
            if (!(a > -behind && a < runway)) continue;
            if (c >= 0 && c < hi) hi = c;
            if (c <= 0 && c > lo) lo = c;
        }
        const double back = -sign * behind, ahead = sign * runway;
        if (along_x) {
            out.push_back({p.at.x + std::min(back, ahead), p.at.y + lo, p.at.x + std::max(back, ahead), p.at.y + hi});
        } else {
            out.push_back({p.at.x + lo, p.at.y + std::min(back, ahead), p.at.x + hi, p.at.y + std::max(back, ahead)});
        }
    }
    return out;
}

}  // namespace qm::keepouts
