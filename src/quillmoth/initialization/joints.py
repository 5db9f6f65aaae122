"""Routes whose two ports meet: butt joints that need no route, loops that close on
themselves, and the keep-outs and warnings the other routes get near them."""

from __future__ import annotations

import numpy as np

# A port leg runs along its tangent when the angle between them is below 45 degrees:
# the legs are axis-parallel, and a tangent passing the axis test is within 26 degrees
# of one axis. The engine's verdict holds the value.
from quillmoth._engine import ALONG_TANGENT_COS as _ALONG_TANGENT_COS
from quillmoth.manhattan_router.waypoints import _HALF_DBU_UM

from .geometry import _judge


def _coincident_routes(pc, pt):
    """(joints, loops): routes whose two ports meet (within half a database unit) and
    face each other, which need no route, and those that meet but do not face each
    other, which only a loop can join."""
    same = np.flatnonzero((np.abs(pc[:, 0] - pc[:, 1]) <= _HALF_DBU_UM).all(axis=1))
    joints, loops = [], []
    for i in same:
        st, et = pt[i, 0], pt[i, 1]
        facing = float(st @ et) <= -_ALONG_TANGENT_COS * float(np.hypot(*st) * np.hypot(*et))
        (joints if facing else loops).append(int(i))
    return joints, loops


def _warn_about_loops(loops, pc, pt, stacklevel):
    import warnings

    for i in loops:
        warnings.warn(
            f"route {i}: its start and end ports coincide at {pc[i, 0].tolist()} but do not face each other "
            f"(tangents {pt[i, 0].tolist()} and {pt[i, 1].tolist()}); only facing ports can meet without a route, "
            "so it is returned as a loop that closes on itself at its ports.",
            UserWarning,
            stacklevel=stacklevel + 1,
        )


def _warn_near_joints(skeletons, pc, pt, joints, spacing, stacklevel):
    """Warn when a route comes closer than the spacing to a butt joint."""
    import warnings

    if not joints or not spacing > 0:
        return
    verdict = _judge(skeletons, pc, pt, spacing=float(spacing))
    keep = set(joints)
    # Behind a joint's port stands its device: passing there is as bad as meeting the joint.
    near = [(p.a, p.b, 0.0 if p.touches or p.crossings or p.overlaps or p.a_behind or p.b_behind else p.gap)
            for p in verdict.pairs if (p.a in keep) != (p.b in keep)]
    if near:
        pairs = ", ".join(f"[{a}, {b}] {g:.2f}" for a, b, g in near)
        warnings.warn(
            f"manhattan init: routes pass butt joints (routes whose two ports meet) closer than route_spacing "
            f"{spacing:g} µm or through them (pair, smallest gap in µm, 0 where they meet or pass behind the "
            f"joint's ports): {pairs}.",
            UserWarning,
            stacklevel=stacklevel + 1,
        )


def _joint_keepouts(pc, pt, joints, spacing, runway):
    """Keep-out boxes round the ports of butt joints, for the other routes: the port boxes
    that bundle members keep out of."""
    from quillmoth.manhattan_router.bundle.members import _port_keepouts

    if not joints:
        return []
    keep = set(joints)
    return [b for r, b in _port_keepouts(pc[:, 0], pc[:, 1], pt[:, 0], pt[:, 1], spacing, runway) if r in keep]