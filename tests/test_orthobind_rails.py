import jax
import jax.numpy as jnp
import numpy as np
import pytest

from quillmoth.orthobind import build_manhattan_pivots


def _topo(routes, k_max=None):
    """Topology arrays of Manhattan corner lists, padded with the end port."""
    k_max = k_max or max(5, max(len(r) for r in routes))
    b = len(routes)
    corners = np.zeros((b, k_max, 2), np.float32)
    horiz = np.zeros((b, k_max - 1), bool)
    free = np.zeros((b, k_max - 1), bool)
    last = np.zeros(b, np.int32)
    for i, r in enumerate(routes):
        r = np.asarray(r, np.float32)
        kb = len(r)
        corners[i, :kb] = r
        corners[i, kb:] = r[-1]
        d = np.diff(r, axis=0)
        horiz[i, : kb - 1] = np.abs(d[:, 0]) > np.abs(d[:, 1])
        free[i, 1 : kb - 2] = True
        last[i] = kb - 1
    rail0 = np.where(horiz, corners[:, :-1, 1], corners[:, :-1, 0])
    return {"corners0": jnp.asarray(corners), "horiz": jnp.asarray(horiz),
            "rail0": jnp.asarray(rail0), "free_mask": jnp.asarray(free),
            "last_valid": jnp.asarray(last)}


ROUTES = [
    [[0, 0], [10, 0], [10, 20], [30, 20], [30, 40], [50, 40]],  # alternating H/V, 6 corners
    [[0, 5], [20, 5], [20, 30], [40, 30]],  # 4 corners in a batch of K_max 6
]


def test_initial_rails_rebuild_the_corners():
    topo = _topo(ROUTES)
    out = build_manhattan_pivots(topo["rail0"], topo)
    np.testing.assert_array_equal(np.asarray(out), np.asarray(topo["corners0"]))
    assert out.dtype == jnp.float32 and out.shape == (2, 6, 2)


def test_free_rail_moves_its_two_corners_only():
    topo = _topo(ROUTES)
    rails = topo["rail0"].at[0, 2].add(3.0)  # segment 2 of route 0 is horizontal (y = 20)
    out = np.asarray(build_manhattan_pivots(rails, topo))
    diff = out - np.asarray(topo["corners0"])
    expected = np.zeros_like(diff)
    expected[0, 2, 1] = expected[0, 3, 1] = 3.0
    np.testing.assert_allclose(diff, expected)
    rails = topo["rail0"].at[0, 1].add(-2.0)  # segment 1 is vertical (x = 10)
    diff = np.asarray(build_manhattan_pivots(rails, topo)) - np.asarray(topo["corners0"])
    assert diff[0, 1, 0] == diff[0, 2, 0] == -2.0 and np.count_nonzero(diff) == 2


def test_fixed_rails_and_padding_have_no_effect_or_gradient():
    topo = _topo(ROUTES)
    noise = jnp.asarray(np.random.default_rng(0).normal(size=topo["rail0"].shape) * 50.0,
                        jnp.float32)
    rails = jnp.where(topo["free_mask"], topo["rail0"], noise)
    out = np.asarray(build_manhattan_pivots(rails, topo))
    np.testing.assert_array_equal(out, np.asarray(topo["corners0"]))
    jac = jax.jacobian(lambda r: build_manhattan_pivots(r, topo))(topo["rail0"] + 1.0)
    jac = np.asarray(jac).reshape(-1, *topo["rail0"].shape)
    fixed = ~np.asarray(topo["free_mask"])
    assert np.all(jac[:, fixed] == 0.0)
    # Ports: row 0 and every row from last_valid on are the port centres whatever the rails.
    out = np.asarray(build_manhattan_pivots(noise, topo))
    np.testing.assert_array_equal(out[:, 0], np.asarray(topo["corners0"])[:, 0])
    np.testing.assert_array_equal(out[1, 3:], np.broadcast_to([40.0, 30.0], (3, 2)))


def test_short_route_in_wide_batch():
    topo = _topo([ROUTES[1]], k_max=5)
    rails = topo["rail0"] + 1.0
    out = np.asarray(build_manhattan_pivots(rails, topo))[0]
    np.testing.assert_array_equal(out, [[0, 5], [21, 5], [21, 30], [40, 30], [40, 30]])


def test_missing_key_and_bad_rank():
    topo = _topo(ROUTES)
    with pytest.raises(KeyError):
        build_manhattan_pivots(topo["rail0"], {k: v for k, v in topo.items() if k != "horiz"})
    with pytest.raises(ValueError):
        build_manhattan_pivots(topo["rail0"], dict(topo, corners0=topo["corners0"][0]))


# The constrained mode's documented settings: no obstacle cost among them.
README_CONSTRAINED = dict(
    orthobind=True, length_matching_schedule=1.0, route_collision_schedule=4.0, min_radius_violation_schedule=1.0,
    lengthening_schedule=0.05, lr_decay="cosine", route_spacing=3.0, route_collision_width=3.0,
)


@pytest.mark.parametrize("shift", [0.0, 0.37, 20000.3])
@pytest.mark.parametrize("name, pc, boxes, groups", [
    # lengthening pulls the bundle's detour around the box straight through it
    ("across a straight bundle", [[[0, 10 * i], [400, 10 * i]] for i in range(4)], [[150, -20, 250, 60]], []),
    ("beside an L bundle", [[[0, 10 * i], [300 + 30 * i, 200 + 10 * i]] for i in range(3)],
     [[120, 40, 200, 120]], [[0, 1, 2]]),
])
def test_rails_do_not_slide_into_boxes(name, pc, boxes, groups, shift):
    from conftest import routes_faults
    from quillmoth import kilnward
    from test_fit_quality import corner_list as _corner_list

    pc = np.asarray(pc, float) + shift
    boxes = np.asarray(boxes, float) + shift
    pt = np.array([[[1, 0], [-1, 0]]] * len(pc), float) if "straight" in name else \
        np.array([[[1, 0], [0, -1]]] * len(pc), float)
    res = kilnward.fit(pc, pt, internal_pivots=8, min_radius=5.0, initialization="manhattan",
                       obstacle_bboxes=boxes.reshape(-1, 2, 2), length_matching_groups=groups, max_steps=300,
                       pbar=False, **README_CONSTRAINED)
    assert res["orthobind"]
    routes = [_corner_list(p) for p in np.asarray(res["pivots"], np.float64)]
    faults = [f for f in routes_faults(routes, pc.astype(np.float32), pt, boxes=[tuple(b) for b in boxes],
                                       min_lengths=False) if "box" in f]
    assert not faults, faults
