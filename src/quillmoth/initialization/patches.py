"""Port patches: the boxes in front of a row of bundle ports that keep other routes
off the ports' runs, and the walls behind a row of ports."""

from __future__ import annotations


def _dircode(tx, ty):
    if abs(ty) > abs(tx):
        return 1 if ty > 0 else 3
    return 0 if tx > 0 else 2


def _snap_line(v, tol=0.5):
    # round() ties to even, which fixes which cell a line on a cell border joins.
    return round(v / tol) * tol


def _port_rows(ports):
    """(dircode, px, py) ports grouped by their row key, rows in order of first port."""
    rows = {}
    for code, px, py in ports:
        along = px if code in (0, 2) else py
        rows.setdefault((code, _snap_line(along)), []).append((px, py))
    return rows


def _compute_port_backside_walls(port_centers, port_tangents, delta):
    walls = []
    batch_size = port_centers.shape[0]
    for side in (0, 1):
        ports = []
        for i in range(batch_size):
            px, py = float(port_centers[i, side, 0]), float(port_centers[i, side, 1])
            tx, ty = float(port_tangents[i, side, 0]), float(port_tangents[i, side, 1])
            ports.append((_dircode(tx, ty), px, py))
        for (code, _), pts in _port_rows(ports).items():
            if len(pts) < 2:
                continue
            xs = [p[0] for p in pts]
            ys = [p[1] for p in pts]
            if code == 0:
                x = min(xs)
                walls.append((x - delta, min(ys) - delta, x, max(ys) + delta))
            elif code == 2:
                x = max(xs)
                walls.append((x, min(ys) - delta, x + delta, max(ys) + delta))
            elif code == 1:
                y = min(ys)
                walls.append((min(xs) - delta, y - delta, max(xs) + delta, y))
            else:
                y = max(ys)
                walls.append((min(xs) - delta, y, max(xs) + delta, y + delta))
    return walls


def _compute_port_patches(port_centers, port_tangents, depth, port_patch_width=None):
    if port_patch_width is None:
        port_patch_width = float("inf")
    batch_size = port_centers.shape[0]
    port_info = []
    for side in (0, 1):
        for i in range(batch_size):
            px, py = float(port_centers[i, side, 0]), float(port_centers[i, side, 1])
            tx, ty = float(port_tangents[i, side, 0]), float(port_tangents[i, side, 1])
            code = _dircode(tx, ty)
            along, perp = (px, py) if code in (0, 2) else (py, px)
            port_info.append((code, _snap_line(along), perp, along))
    groups = {}
    for code, key, perp, along in port_info:
        groups.setdefault((code, key), []).append((perp, along))

    rects = []
    for (code, _), members in groups.items():
        members = sorted(members)
        subgroups = [[members[0]]]
        for pair in members[1:]:
            if pair[0] - subgroups[-1][-1][0] <= port_patch_width:
                subgroups[-1].append(pair)
            else:
                subgroups.append([pair])
        for run in subgroups:
            perps = [p for p, _ in run]
            alongs = [a for _, a in run]
            if len(run) == 1:
                w = float(2 * depth if 2 * depth < port_patch_width else port_patch_width)
                pmin, pmax = perps[0] - w * 0.5, perps[0] + w * 0.5
            else:
                pmin, pmax = min(perps) - depth, max(perps) + depth
            av = min(alongs) if code in (0, 1) else max(alongs)
            if code == 0:
                rects.append((av - depth, pmin, av, pmax))
            elif code == 2:
                rects.append((av, pmin, av + depth, pmax))
            elif code == 1:
                rects.append((pmin, av - depth, pmax, av))
            else:
                rects.append((pmin, av, pmax, av + depth))
    return rects
