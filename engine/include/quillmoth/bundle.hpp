// Geometry kernels of bundle routing: the lateral offset that turns one backbone
// into the skeleton of a bundle member and the checks that decide which lanes to
// flip.
#pragma once

#include <cstdint>
#include <vector>

#include "quillmoth/geometry.hpp"

namespace qm::bundle {

// Below this a length (um) counts as zero and a sine as no turn, when backbones are collapsed.
inline constexpr double kCollapseEps = 1e-9;

// The backbone without repeated points and without interior points where it runs
// straight on (or doubles back along the same line), by the polyline clean-up passes.
// The first and last points stay.
// `kept`, when given, receives the input index of every point that stays.
std::vector<Point> collapse(const std::vector<Point>& pts, std::vector<std::int32_t>* kept = nullptr);

// Lateral offset of a Manhattan backbone. Segment 0 moves by `start_offset`, the last
// segment by `end_offset` and every segment between them by `connect_offset`, each
// to the left of its direction of travel (to the right for a segment flagged in
// `flipped`, one flag per input segment). The backbone is collapsed first, so every
// corner joins two perpendicular legs; corners of the offset route that are not
// right angles, or that coincide with a neighbour, are dropped afterwards. A straight
// backbone with two different offsets gives a member that jogs from its start lane to
// its end lane at mid-length.
std::vector<Point> offset_skeleton(const std::vector<Point>& backbone, double start_offset, double end_offset,
                                   double connect_offset, const std::vector<bool>& flipped);

// Interior segments j (1 .. n-2) of `backbone` that `trial` runs along the same axis
// but the other way. Both polylines have the same number of points.
std::vector<std::int32_t> reversed_segments(const std::vector<Point>& backbone, const std::vector<Point>& trial);

// Number of proper crossings between a horizontal segment of one polyline and a
// vertical segment of the other (axis tests under `axis_tol`, as for self-crossings):
// the crossing point lies strictly inside both. Touching and collinear overlaps are
// not crossings, and segments off both axes cross nothing.
std::int64_t count_crossings(const std::vector<Point>& a, const std::vector<Point>& b, double axis_tol);

// Two members of a bundle that cross although their start offsets and their end
// offsets put them in the same order across the bundle: a crossing that their ports do
// not force. `first` is -1 when there is none.
struct MemberCrossing {
    std::int32_t first = -1, second = -1;
};

// The first such pair (by `first`, then `second`) among the members; a member of fewer
// than two points crosses nothing.
MemberCrossing first_unforced_crossing(const std::vector<std::vector<Point>>& members,
                                       const std::vector<double>& start_offsets,
                                       const std::vector<double>& end_offsets, double axis_tol);

// What keeps a bundle's members from standing as one bundle: the straight runs shorter
// than their bends need over all members (first and last under `delta`, interior under
// 2 `delta`) and the first pair of members that cross, touch or run along each other
// (-1, -1 when none do).
struct MemberFaults {
    std::int64_t short_runs = 0;
    std::int32_t contact_a = -1;
    std::int32_t contact_b = -1;
};
MemberFaults member_faults(const std::vector<std::vector<Point>>& members, double delta);

}  // namespace qm::bundle
