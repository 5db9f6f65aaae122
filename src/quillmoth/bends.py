"""Bend geometry: Euler and circular bend formulas, the bend model, and smooth paths.

The module-level formulas take angles in radians and an array module ``xp``
(numpy by default; ``jax.numpy`` works too, also on traced arrays inside
``jax.jit``). They never branch on values: the Euler and the circular result are
both computed and one is picked per element with ``xp.where``.

A partial Euler bend of angle ``alpha`` and Euler fraction ``p`` is a clothoid
entry turning ``p*alpha/2``, a central arc at the minimum radius turning
``(1 - p)*alpha`` and the mirrored clothoid exit. Lengths are first computed for
the unit clothoid (curvature equal to arc length) and then scaled by ``sp``, the
clothoid piece length, which turns them into lengths per unit minimum radius.
"""

import math
from dataclasses import dataclass

import numpy as np

_BEND_TYPES = {"euler": "euler", "arc": "arc", "circular": "arc"}

# Fresnel integrals by their Maclaurin series; 16 terms are exact to double
# precision for every clothoid piece of a bend up to half a turn.
_N_SERIES = 16
_K = np.arange(_N_SERIES)
_SIGNS = (-1.0) ** _K
_EXP_X = 4 * _K + 1
_EXP_Y = 4 * _K + 3
_COEF_X = 1.0 / (np.array([float(math.factorial(2 * k)) for k in _K]) * _EXP_X)
_COEF_Y = 1.0 / (np.array([float(math.factorial(2 * k + 1)) for k in _K]) * _EXP_Y)

# Keeps sqrt(p * alpha) away from zero in the Euler branch, which is evaluated
# (and then discarded) for circular bends as well.
_P_FLOOR = 1e-6


def _fresnel_end(t, xp):
    """Return (sqrt(2) C(t), sqrt(2) S(t)): the unit clothoid at arc length sqrt(2) t."""
    tt = t[..., None]
    x = xp.sum((_SIGNS * tt**_EXP_X) * _COEF_X, axis=-1)
    y = xp.sum((_SIGNS * tt**_EXP_Y) * _COEF_Y, axis=-1)
    return x * xp.sqrt(2.0), y * xp.sqrt(2.0)


def unit_bend_geometry(alpha, p, xp=np):
    """Chord and drawn length of a bend in clothoid units (the unit arc for p <= 0)."""
    p_safe = xp.maximum(p, _P_FLOOR)
    sp = xp.sqrt(p_safe * alpha)
    x_end, y_end = _fresnel_end(sp / xp.sqrt(2.0), xp)
    # The circle continuing the clothoid end, traced back to heading 0; the sinc
    # forms stay finite as p*alpha goes to 0.
    sinc_q = xp.sinc(p_safe * alpha / (4 * xp.pi))
    dx = x_end - (sp / 2) * sinc_q * xp.cos(p_safe * alpha / 4)
    dy = y_end - (sp**3 / 8) * sinc_q**2
    mx = xp.sin(alpha / 2) / sp + dx
    my = (1 - xp.cos(alpha / 2)) / sp + dy
    chord_euler = 2 * (mx * xp.cos(alpha / 2) + my * xp.sin(alpha / 2))
    s_euler = 2 * sp + xp.sqrt(alpha / p_safe) * (1 - p_safe)
    is_arc = p <= 0
    chord = xp.where(is_arc, 2 * xp.sin(alpha / 2), chord_euler)
    s_total = xp.where(is_arc, alpha, s_euler)
    return chord, s_total


def bend_runway(alpha, p, with_arc_floorplan, xp=np):
    """Corner-to-end distance of a bend per unit minimum (or, on the arc floorplan, nominal) radius."""
    chord = unit_bend_geometry(alpha, p, xp)[0]
    half = alpha / 2
    scale = xp.where(p <= 0, 1.0, xp.sqrt(xp.maximum(p, _P_FLOOR) * alpha))
    runway = chord * scale / (2 * xp.cos(half))
    return xp.where(with_arc_floorplan, xp.tan(half), runway)


def bend_length_per_radian(alpha, p, with_arc_floorplan, xp=np):
    """Drawn length of a bend divided by its angle, per unit minimum (or nominal) radius."""
    chord, s_total = unit_bend_geometry(alpha, p, xp)
    reff = chord / (2 * xp.sin(alpha / 2))
    floorplan = s_total / reff / alpha
    return xp.where(with_arc_floorplan, floorplan, 1.0 + xp.maximum(p, 0.0))


EULER_RUNWAY_90 = float(bend_runway(np.pi / 2, 0.5, False))

# The default runway factor that routing sizes its straight runs with: a fixed
# single-precision literal, about 2.8e-7 above EULER_RUNWAY_90. Routing imports it
# as it is; do not replace it by the computed value.
INIT_EULER_CLEARANCE_90 = 1.4162503480911255


@dataclass(frozen=True)
class BendModel:
    """A bend choice: ("arc", 0.0, False) or ("euler", p in (0, 1], floorplan flag)."""

    kind: str
    p: float
    with_arc_floorplan: bool

    @staticmethod
    def resolve(
        bend_type: str = "euler", euler_p: float = 0.5, with_arc_floorplan: bool = False
    ) -> "BendModel":
        try:
            kind = _BEND_TYPES[bend_type]
        except KeyError:
            raise ValueError(
                "bend_type must be one of " + str(sorted(_BEND_TYPES)) + ", got " + repr(bend_type)
            ) from None
        if kind == "arc" or euler_p <= 0.0:
            return BendModel("arc", 0.0, False)
        if not 0.0 < euler_p <= 1.0:
            raise ValueError("euler_p must be in (0, 1], got " + str(euler_p))
        return BendModel("euler", float(euler_p), bool(with_arc_floorplan))

    @staticmethod
    def arc() -> "BendModel":
        return BendModel("arc", 0.0, False)

    @staticmethod
    def euler(p: float = 0.5, with_arc_floorplan: bool = False) -> "BendModel":
        return BendModel.resolve("euler", p, with_arc_floorplan)

    @property
    def params(self) -> np.ndarray:
        """[p, 1.0 if on the arc floorplan else 0.0] as float32, the programs' bend input."""
        return np.array([self.p, 1.0 if self.with_arc_floorplan else 0.0], dtype=np.float32)

    def runway(self, angle_deg) -> np.ndarray:
        """Runway per unit radius of a bend of ``angle_deg`` degrees; 0.0 where the angle is <= 0."""
        a = np.radians(np.asarray(angle_deg, dtype=float))
        # The clamp keeps tiny angles finite; the formulas' 0/0 at exactly zero is
        # masked by the where below, so its warnings are noise.
        with np.errstate(divide="ignore", invalid="ignore"):
            out = bend_runway(np.maximum(a, 1e-12), self.p, self.with_arc_floorplan)
        return np.where(a <= 0, 0.0, out)

    def length(self, angle_deg) -> np.ndarray:
        """Drawn length per unit radius of a bend of ``angle_deg`` degrees; 0.0 where the angle is <= 0."""
        a = np.radians(np.asarray(angle_deg, dtype=float))
        with np.errstate(divide="ignore", invalid="ignore"):
            per_rad = bend_length_per_radian(np.maximum(a, 1e-12), self.p, self.with_arc_floorplan)
        return np.where(a <= 0, 0.0, per_rad * a)

    @property
    def runway_90(self) -> float:
        return float(self.runway(90.0))

    @property
    def init_clearance_90(self) -> float:
        """Runway factor of a 90-degree bend for sizing straight runs before the first bend."""
        if self.kind == "euler" and self.p == 0.5 and not self.with_arc_floorplan:
            return INIT_EULER_CLEARANCE_90
        return self.runway_90

    @property
    def length_90(self) -> float:
        return float(self.length(90.0))

    def curve(self, radius: float, angle_deg: float, npoints: int = 32) -> np.ndarray:
        """Sample the bend from the origin heading +x; (K, 2) float64 points in the unit of ``radius``.

        ``radius`` is the minimum radius of an Euler bend, or the nominal radius on
        the arc floorplan; a positive angle turns counter-clockwise.
        """
        n = max(int(npoints), 2)
        angle_abs = abs(float(angle_deg))
        if angle_abs < 1e-9:
            return np.zeros((n, 2))
        alpha = np.radians(angle_abs)
        p = self.p
        if p <= 0:
            theta = np.linspace(0.0, alpha, n)
            pts = radius * np.column_stack((np.sin(theta), 1.0 - np.cos(theta)))
        else:
            sp = np.sqrt(p * alpha)
            s0 = 2 * sp + np.sqrt(alpha / p) * (1 - p)
            n_euler = max(round(2 * p / (1 + p) * n), 2)
            n_arc = max(n - n_euler, 2)

            x, y = _fresnel_end(np.linspace(0.0, sp / np.sqrt(2.0), n_euler), np)
            spiral = np.column_stack((x, y))

            sinc_q = np.sinc(p * alpha / (4 * np.pi))
            dx = spiral[-1, 0] - (sp / 2) * sinc_q * np.cos(p * alpha / 4)
            dy = spiral[-1, 1] - (sp**3 / 8) * sinc_q**2
            s_arc = np.linspace(sp, s0 / 2, n_arc)
            arc_angle = (s_arc - sp) * sp + p * alpha / 2
            arc = np.column_stack(
                (np.sin(arc_angle) / sp + dx, (1 - np.cos(arc_angle)) / sp + dy)
            )
            half = np.concatenate((spiral, arc[1:]))

            # The exit half is the entry half mirrored across the perpendicular
            # bisector of the chord: reflect, reverse, turn onto the exit heading.
            mirror = half[::-1] * np.array([1.0, -1.0])
            rot = np.radians(angle_abs - 180.0)
            c, s = np.cos(rot), np.sin(rot)
            mirror = mirror @ np.array([[c, s], [-s, c]])
            mirror = mirror + (half[-1] - mirror[0])
            unit = np.concatenate((half[:-1], mirror))

            if self.with_arc_floorplan:
                scale = radius * 2 * np.sin(alpha / 2) / np.hypot(unit[-1, 0], unit[-1, 1])
            else:
                scale = radius * sp
            pts = unit * scale
        if angle_deg < 0:
            pts[:, 1] = -pts[:, 1]
        return pts


def drawn_segments(spec: dict) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(straight runs, radii, angles) of the corners of ``spec`` that are drawn as bends.

    With ``valid_corners`` an undrawn corner is straightened into its neighbours'
    run, and every drawn bend takes radius * factor from the runs on both sides.
    """
    straights = np.asarray(spec["straight_lengths"], dtype=np.float64).ravel()
    radii = np.asarray(spec["bend_radii"], dtype=np.float64).ravel()
    angles = np.asarray(spec["bend_angles"], dtype=np.float64).ravel()
    if spec.get("valid_corners") is None:
        return straights, radii, angles

    valid = np.asarray(spec["valid_corners"], dtype=bool).ravel()
    norms = np.asarray(spec["norms"], dtype=np.float64).ravel()
    factors = np.asarray(spec["factors"], dtype=np.float64).ravel()
    idx = np.flatnonzero(valid)
    if idx.size == 0:
        return np.array([float(np.sum(norms))]), radii[:0], angles[:0]

    consumption = radii[idx] * factors[idx]

    def clamp(v):
        return v if v > 0.0 else 0.0  # NaN fails the test and becomes 0.0 too

    merged = [clamp(np.sum(norms[: idx[0] + 1]) - consumption[0])]
    for j in range(len(idx) - 1):
        run = float(np.sum(norms[idx[j] + 1 : idx[j + 1] + 1]))
        merged.append(clamp(run - consumption[j] - consumption[j + 1]))
    merged.append(clamp(np.sum(norms[idx[-1] + 1 :]) - consumption[-1]))
    return np.array(merged, dtype=np.float64), radii[idx], angles[idx]


# A drawn radius within this fraction of the largest that fits its runs is the backbone's own
# choice up to single-precision rounding: it is fitted silently, not reported.
_FIT_SLACK = 1e-4
# Points of a drawn path closer than this (µm) are one point.
_SAME_POINT = 1e-9


def _corner_polyline(spec: dict):
    """(points, radii) of the drawn corners between the route's end pivots, or None when
    ``spec`` holds no pivots that its corners can be placed on."""
    if spec.get("valid_corners") is None or spec.get("pivots") is None:
        return None
    piv = np.asarray(spec["pivots"], dtype=np.float64)
    valid = np.asarray(spec["valid_corners"], dtype=bool).ravel()
    if piv.ndim != 2 or piv.shape[1] != 2 or len(piv) != len(valid) + 2:
        return None
    bad = np.flatnonzero(~np.isfinite(piv).all(axis=1))
    if len(bad):
        raise ValueError(f"pivot {int(bad[0])} is {piv[bad[0]].tolist()}; a drawn path needs finite pivots")
    radii = np.asarray(spec["bend_radii"], dtype=np.float64).ravel()
    idx = np.flatnonzero(valid)
    return np.concatenate((piv[:1], piv[1:-1][idx], piv[-1:])), radii[idx], idx


def _fitted_radii(points, radii, model: BendModel):
    """Turns (degrees) of the inner points, the radii asked for the corners that are drawn
    (0 elsewhere), the radii that fit their runs (where the runways of a run's two bends
    exceed it, both shrink by the same factor) and the unit runs."""
    seg = np.diff(points, axis=0)
    runs = np.hypot(seg[:, 0], seg[:, 1])
    u = seg / np.where(runs > 0, runs, 1.0)[:, None]
    cross = u[:-1, 0] * u[1:, 1] - u[:-1, 1] * u[1:, 0]
    dot = np.sum(u[:-1] * u[1:], axis=1)
    turns = np.degrees(np.arctan2(cross, dot))
    r = np.where(np.isfinite(radii) & (radii > 0) & (np.abs(turns) > 1e-9) & (runs[:-1] > 0) & (runs[1:] > 0),
                 radii, 0.0)
    take = r * model.runway(np.abs(turns))
    need = np.concatenate(([0.0], take)) + np.concatenate((take, [0.0]))
    share = np.where(need > runs, runs / np.where(need > 0, need, 1.0), 1.0)
    return turns, r, r * np.minimum(share[:-1], share[1:]), u


def _draw_route(spec: dict, model: BendModel, npoints_per_bend):
    """The path of one route and the corners drawn smaller than asked: (row, asked, drawn)."""
    corners = _corner_polyline(spec)
    if corners is None:
        return _walk_route(spec, model, npoints_per_bend), []
    points, asked, rows = corners
    turns, asked, radii, u = _fitted_radii(points, asked, model)
    shrunk = [
        (int(rows[j]) + 1, float(asked[j]), float(radii[j]))
        for j in range(len(radii))
        if radii[j] < asked[j] * (1.0 - _FIT_SLACK)
    ]
    # Every bend is placed on its own corner, entering along the run before it, so no error
    # of a turn carries into the next: the path ends on the last pivot, whatever the turns.
    pts = [points[0].copy()]
    for j in range(len(radii)):
        if radii[j] <= 0:
            continue
        corner = points[j + 1]
        start = corner - radii[j] * float(model.runway(abs(turns[j]))) * u[j]
        if np.hypot(*(start - pts[-1])) > _SAME_POINT:
            pts.append(start)
        c, s = u[j]
        local = model.curve(radii[j], turns[j], npoints_per_bend)
        pts.extend(local[1:] @ np.array([[c, s], [-s, c]]) + start)
    end = points[-1]
    if np.hypot(*(end - pts[-1])) > _SAME_POINT or len(pts) == 1:
        pts.append(end.copy())
    else:
        pts[-1] = end.copy()
    return np.asarray(pts), shrunk


def _walk_route(spec: dict, model: BendModel, npoints_per_bend) -> np.ndarray:
    straights, radii, angles = drawn_segments(spec)
    pos = np.asarray(spec["start_pos"], dtype=np.float64).reshape(2)
    heading = float(np.asarray(spec["start_angle"], dtype=np.float64).ravel()[0])
    pts = [pos.copy()]

    def advance(length):
        nonlocal pos
        if length > 0:
            h = math.radians(heading)
            pos = pos + length * np.array([math.cos(h), math.sin(h)])
            pts.append(pos.copy())

    advance(float(straights[0]))
    for i in range(len(angles)):
        r = float(radii[i])
        a = float(angles[i])
        if math.isfinite(r) and r > 0 and abs(a) > 1e-9:
            local = model.curve(r, a, npoints_per_bend)
            h = math.radians(heading)
            c, s = math.cos(h), math.sin(h)
            world = local @ np.array([[c, s], [-s, c]]) + pos
            pts.extend(world[1:])
            pos = world[-1].copy()
            heading = heading + a
        if i + 1 < len(straights):
            advance(float(straights[i + 1]))
    return np.asarray(pts)


def _warn_shrunk(shrunk: list, stacklevel: int) -> None:
    if not shrunk:
        return
    import warnings

    named = "; ".join(
        (f"route {b} " if b is not None else "") + f"corner at pivot {k}: radius {a:.6g} drawn at {d:.6g}"
        for b, k, a, d in shrunk
    )
    warnings.warn(
        f"bend radii larger than their straight runs allow were drawn at the largest that fits ({named})",
        stacklevel=stacklevel + 1,
    )


def _resolve_npoints(npoints_per_bend):
    if npoints_per_bend is None:
        from quillmoth import config

        return config.NPOINTS_PER_BEND
    return npoints_per_bend


def smooth_path_from_backbone(
    spec: dict, model: BendModel, npoints_per_bend: int | None = None
) -> np.ndarray:
    """Dense (M, 2) polyline of one route: its straight runs and ``model``'s bend shapes.

    A spec from ``generate_backbones`` (with its ``pivots``) is drawn on its pivots: the path
    starts on the first and ends on the last, leaving and arriving along the end segments, and
    every bend sits on its corner. A radius larger than its runs allow is drawn at the largest
    that fits, with a warning naming the corner.
    """
    npoints_per_bend = _resolve_npoints(npoints_per_bend)
    path, shrunk = _draw_route(spec, model, npoints_per_bend)
    _warn_shrunk([(None, *c) for c in shrunk], stacklevel=2)
    return path


def attach_smooth_paths(
    backbones: dict, model: BendModel, npoints_per_bend: int | None = None
) -> dict:
    """A copy of ``backbones`` with ``smooth_path``: (M, 2) for one route, (B, m, 2) for a batch.

    In a batch every path is padded to the longest by repeating its last point.
    """
    pivots = np.asarray(backbones["pivots"])
    out = dict(backbones)
    if pivots.ndim == 2:
        path, shrunk = _draw_route(backbones, model, _resolve_npoints(npoints_per_bend))
        _warn_shrunk([(None, *c) for c in shrunk], stacklevel=2)
        out["smooth_path"] = path
        return out

    batch = pivots.shape[0]
    per_route = {
        k: np.asarray(v)
        for k, v in backbones.items()
        if hasattr(v, "shape") and np.ndim(v) > 0 and np.shape(v)[0] == batch
    }
    npoints_per_bend = _resolve_npoints(npoints_per_bend) if batch else npoints_per_bend
    paths, shrunk = [], []
    for i in range(batch):
        path, small = _draw_route({k: v[i] for k, v in per_route.items()}, model, npoints_per_bend)
        paths.append(path)
        shrunk += [(i, *c) for c in small]
    _warn_shrunk(shrunk, stacklevel=2)
    m = max(len(path) for path in paths)
    out["smooth_path"] = np.stack(
        [np.concatenate((path, np.repeat(path[-1:], m - len(path), axis=0))) for path in paths]
    )
    return out
