import json
import sys
import warnings
from pathlib import Path

import jax.numpy as jnp
import numpy as np
import pytest

from conftest import SCENES
from quillmoth import kilnward
from quillmoth.bends import BendModel, attach_smooth_paths



class FakeClay:
    """Records every call and returns parameters marked with the call count."""

    def __init__(self):
        self.calls = []

    def call(self, *args):
        self.calls.append(args)
        params = args[0]
        k = len(self.calls)
        new_params = tuple(p + k for p in params) if isinstance(params, tuple) else params + k
        metrics = {"pivots": jnp.full((1,), float(k)), "length_mismatch": 0.0}
        return new_params, args[1], jnp.asarray(10.0 - k), metrics


class ScriptedStopper:
    stop_at = None
    instances = []

    def __init__(self, patience, tol, active_costs=()):
        self.args = (patience, tol, set(active_costs))
        self.seen = 0
        self.status_calls = 0
        self.stopped_early = False
        self.trigger = None
        ScriptedStopper.instances.append(self)

    def observe(self, loss, metrics):
        self.seen += 1
        if self.stop_at is not None and self.seen >= self.stop_at:
            self.stopped_early, self.trigger = True, "plateau"
            return True
        return False

    def status(self):
        self.status_calls += 1
        return "ok"

    def final_pivots(self, pivots):
        return pivots


@pytest.fixture
def fake_clay(monkeypatch):
    clay = FakeClay()
    monkeypatch.setattr(kilnward, "_find_clay", lambda name, clay_path=None: Path(f"/virtual/{name}.hlo"))
    monkeypatch.setattr(kilnward, "_load_artifact", lambda path: clay)
    return clay


@pytest.fixture
def stopper(monkeypatch):
    import quillmoth.stopping

    ScriptedStopper.stop_at = None
    ScriptedStopper.instances = []
    monkeypatch.setattr(quillmoth.stopping, "EarlyStopper", ScriptedStopper)
    return ScriptedStopper


PORTS3 = np.array([[[0, 0], [100, 0]], [[0, 10], [100, 10]], [[0, 20], [100, 20]]], dtype=float)


def test_loop_feeds_each_step_from_the_previous(fake_clay, stopper):
    stopper.stop_at = 3
    res = kilnward.fit(PORTS3, max_steps=10, pbar=False)
    assert len(fake_clay.calls) == 3 and res["steps"] == 3
    assert all(len(c) == 15 for c in fake_clay.calls)
    d0 = fake_clay.calls[0][0][0]
    # Call k receives what call k-1 returned: d_start grows by 1, then by 2.
    np.testing.assert_allclose(fake_clay.calls[1][0][0], d0 + 1)
    np.testing.assert_allclose(fake_clay.calls[2][0][0], d0 + 3)
    assert list(res) == ["pivots", "loss_history", "costs_history", "converged", "stopped_on", "steps",
                         "total_time", "orthobind"]
    assert res["converged"] is True and res["stopped_on"] == "plateau" and res["orthobind"] is False
    assert res["loss_history"] == [9.0, 8.0, 7.0]
    assert stopper.instances[0].status_calls == 3  # also with the bar disabled
    step_inputs = [float(c[2]) for c in fake_clay.calls]
    assert step_inputs == [0.0, 1.0, 2.0] and fake_clay.calls[0][2].dtype == jnp.float32


def test_history_and_result_keys(fake_clay, stopper):
    res = kilnward.fit(PORTS3, max_steps=4, pbar=False, record_history=True)
    assert list(res)[-1] == "pivots_history" and len(res) == 9
    assert len(res["pivots_history"]) == 4 and res["steps"] == 4
    assert float(res["pivots"][0]) == 4.0


def test_setup_inputs(fake_clay, stopper):
    res = kilnward.fit(
        PORTS3.astype(int),
        max_steps=1,
        pbar=False,
        length_matching_groups=[[0, 2], [1]],
        length_matching_offsets=[[0, 5], [2]],
    )
    args = fake_clay.calls[0]
    (d_start, middle, d_end), _, _, centers, tangents, ordering, normal, obstacles, mask, offsets = args[:10]
    assert centers.dtype == jnp.float32 and obstacles.dtype == jnp.float32
    np.testing.assert_array_equal(mask, [[1, 0, 1], [0, 1, 0]])
    np.testing.assert_array_equal(offsets, [0, 2, 5])
    np.testing.assert_array_equal(obstacles, np.zeros((1, 2, 2)))
    np.testing.assert_array_equal(tangents[0], [[1, 0], [-1, 0]])
    assert middle.shape == (3, 4, 2)
    # Straight initialization: the first pivot is the initial offset in front of the port.
    offset = 5.0 * 1.4162503480911255
    np.testing.assert_allclose(d_start, offset, rtol=1e-6)
    np.testing.assert_allclose(d_end, offset, rtol=1e-6)
    np.testing.assert_array_equal(args[14], np.repeat(PORTS3[:, 1:2, :], 1, axis=1))
    assert res["steps"] == 1


def test_single_route_batch_and_signed_offsets(fake_clay, stopper):
    kilnward.fit(np.array([[0.0, 0.0], [100.0, 0.0]]), internal_pivots=jnp.array([[-10.0, 0.0], [50, 0], [90, 0]]),
                 port_tangents=np.array([[-1.0, 0.0], [-1.0, 0.0]]), max_steps=1, pbar=False)
    d_start, middle, d_end = fake_clay.calls[0][0]
    assert d_start.tolist() == [-10.0] and d_end.tolist() == [10.0] and middle.shape == (1, 1, 2)


def test_vertical_when_components_tie(fake_clay, stopper):
    tangents = np.array([[[0.6, -0.6], [-1.0, 0.0]]])
    kilnward.fit(np.array([[[0.0, 0.0], [100.0, -100.0]]]), port_tangents=tangents,
                 internal_pivots=np.array([[[3.0, -7.0], [50, -50], [90, -100]]]), max_steps=1, pbar=False)
    assert fake_clay.calls[0][0][0].tolist() == [-7.0]


@pytest.mark.parametrize(
    "kwargs, exc, match",
    [
        ({"length_matching_offsets": [[0.0]]}, ValueError, "requires length_matching_groups"),
        ({"length_matching_groups": [[0, 1]], "length_matching_offsets": [[1.0]]}, ValueError,
         "Group 0: 1 offsets but 2 routes"),
        ({"length_matching_groups": [[0], [1]], "length_matching_offsets": [[1.0]]}, ValueError,
         "has 1 groups but length_matching_groups has 2"),
        ({"length_matching_groups": ((0, 1),)}, TypeError, "list"),
        ({"length_matching_groups": [[0, 3]]}, ValueError, r"length_matching_groups\[0\]=\[0, 3\].*route 3"),
        ({"length_matching_groups": [[-1]]}, ValueError, "route -1"),
        ({"max_steps": 0}, ValueError, "max_steps"),
        ({"anchors": np.zeros((2, 2)), "anchor_batch_index": 3}, ValueError, "anchor_batch_index 3"),
        ({"anchors": np.zeros((4, 2, 2))}, ValueError, "anchors has batch 4 but there are 3 routes"),
        ({"anchors": np.zeros((2, 3))}, ValueError, r"got shape \(2, 3\)\."),
        ({"bend_type": "spline"}, ValueError, "bend_type must be one of"),
        # bad input names its argument instead of running to a NaN loss or a silent result
        ({"obstacle_bboxes": np.array([[[0.0, np.nan], [5.0, 5.0]]])}, ValueError,
         r"obstacle_bboxes\[0\] is \[\[0.0, nan\], \[5.0, 5.0\]\]; every coordinate must be finite"),
        ({"obstacle_bboxes": np.array([[[200, 200], [300, 300]], [[110, 25], [-10, -5]]])}, ValueError,
         r"port_centers\[0, 0\] \[0.0, 0.0\] lies inside obstacle 1"),
        ({"length_matching_groups": [[0, 1]], "length_matching_offsets": [[0.0, np.inf]]}, ValueError,
         r"length_matching_offsets\[0\]\[1\] is inf; every offset must be finite"),
        ({"length_matchng_schedule": 1.0}, TypeError,
         "unexpected keyword argument 'length_matchng_schedule'; did you mean 'length_matching_schedule'"),
        ({"obstacle_margn": 1.0}, TypeError, "'obstacle_margn'; did you mean 'obstacle_margin'"),
    ],
)
def test_setup_errors(fake_clay, stopper, kwargs, exc, match):
    with pytest.raises(exc, match=match):
        kilnward.fit(PORTS3, max_steps=kwargs.pop("max_steps", 1), pbar=False, **kwargs)


def test_empty_batch_is_a_clear_error(fake_clay, stopper):
    with pytest.raises(ValueError, match="port_centers holds no routes"):
        kilnward.fit(np.zeros((0, 2, 2)), pbar=False)
    assert not fake_clay.calls


def test_constrained_keywords_are_accepted(fake_clay, stopper):
    kilnward.fit(PORTS3, max_steps=1, pbar=False, route_collision_width=3.0, route_collision_margin=0.5,
                 obstacle_margin=2.0)
    assert len(fake_clay.calls) == 1


def test_numpy_integer_pivot_count(fake_clay, stopper):
    kilnward.fit(PORTS3, internal_pivots=np.int64(5), max_steps=1, pbar=False)
    assert fake_clay.calls[0][0][1].shape == (3, 3, 2)


def test_orthobind_with_straight_initialization_warns(fake_clay, stopper):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        res = kilnward.fit(PORTS3, orthobind=True, max_steps=1, pbar=False)
    msgs = [str(w.message) for w in caught]
    assert msgs == [
        "orthobind was requested but not applied (initialization='z' (constrained needs 'manhattan')); "
        "falling back to the free-2D finetune."
    ]
    assert caught[0].filename == __file__ and res["orthobind"] is False


def test_prepare_anchors():
    pc = jnp.asarray(PORTS3, jnp.float32)
    assert kilnward._prepare_anchors(None, pc).shape == (3, 1, 2)
    a = kilnward._prepare_anchors([[1.5, 2.5], [3.0, 4.0]], pc, 1)
    np.testing.assert_array_equal(a[1], [[1.5, 2.5], [3.0, 4.0]])
    np.testing.assert_array_equal(a[0], [[100, 0], [100, 0]])
    b = kilnward._prepare_anchors([[1.5, 2.5]], pc, None)
    np.testing.assert_array_equal(b, np.broadcast_to([[1.5, 2.5]], (3, 1, 2)))
    assert kilnward._prepare_anchors([[1.5, 2.5]], pc, -1)[2, 0].tolist() == [1.5, 2.5]


def test_bundle_ordering_and_densify():
    order, normal = kilnward.compute_bundle_ordering(jnp.array([[[0.0, 0], [10, 0]], [[0, 5], [10, 5]]]), None)
    np.testing.assert_allclose(normal, [0, 1], atol=1e-6)
    np.testing.assert_array_equal(order, [[0, -1], [1, 0]])
    order, normal = kilnward.compute_bundle_ordering(jnp.array([[[0.0, 0], [10, 0]], [[10, 5], [0, 5]]]), None)
    assert not np.any(np.asarray(order)) and not np.any(np.asarray(normal))
    pts = kilnward._densify_internal_pivots(jnp.array([[[10.0, 0.0]]]), jnp.array([[[0.0, 0], [12, 0]]]))
    np.testing.assert_allclose(pts, [[[2.5, 0], [5, 0], [10, 0]]])
    same = jnp.zeros((1, 3, 2))
    assert kilnward._densify_internal_pivots(same, jnp.zeros((1, 2, 2))) is same


def test_clay_lookup_messages(tmp_path, monkeypatch):
    monkeypatch.setattr(kilnward, "CLAYS_DIR", tmp_path / "clays")
    with pytest.raises(FileNotFoundError) as err:
        kilnward._find_clay("step_fn")
    assert str(err.value).splitlines() == [
        f"Clay 'step_fn.hlo' not found in {tmp_path / 'clays'}",
        "Available:",
        "  (none)",
        "Generate with: uv run python -m quillmoth_factory.export",
    ]
    (tmp_path / "clays").mkdir()
    for name in ("b.hlo", "a.hlo", "notes.txt"):
        (tmp_path / "clays" / name).write_text("x")
    with pytest.raises(FileNotFoundError) as err:
        kilnward._find_clay("step_fn")
    assert str(err.value).splitlines()[1:4] == ["Available:", "  a.hlo", "  b.hlo"]
    explicit = tmp_path / "clays" / "notes.txt"
    assert kilnward._find_clay("step_fn", explicit) is explicit
    with pytest.raises(FileNotFoundError, match="Clay not found: "):
        kilnward._find_clay("step_fn", tmp_path / "missing.hlo")


def test_clay_cache_reads_once(tmp_path, monkeypatch):
    path = tmp_path / "x.hlo"
    path.write_bytes(b"payload")
    reads = []
    monkeypatch.setattr(kilnward, "_artifact_cache", {})
    monkeypatch.setattr(kilnward.jax.export, "deserialize", lambda data: reads.append(data) or object())
    first = kilnward._load_artifact(path)
    assert kilnward._load_artifact(path) is first and reads == [b"payload"]


def test_own_state_records_without_optax(monkeypatch):
    registered = []
    monkeypatch.setitem(sys.modules, "optax._src.base", None)
    monkeypatch.setitem(sys.modules, "optax._src.transform", None)
    monkeypatch.setattr(kilnward, "_types_registered", False)
    monkeypatch.setattr(
        kilnward.jax.export,
        "register_namedtuple_serialization",
        lambda cls, serialized_name: registered.append((cls, serialized_name)),
    )
    kilnward._ensure_types_registered()
    assert registered == [
        (kilnward.ScaleByAdamState, "optax.ScaleByAdamState"),
        (kilnward.EmptyState, "optax.EmptyState"),
    ]
    adam, empty = kilnward._init_adam_state((jnp.zeros(3), jnp.ones((2, 2), jnp.int32)))
    assert type(adam) is kilnward.ScaleByAdamState and type(empty) is kilnward.EmptyState
    assert adam.count.dtype == jnp.int32 and adam.count.shape == ()
    assert adam.mu[1].dtype == jnp.int32 and adam.nu[0].shape == (3,)


def test_backbone_helpers(monkeypatch):
    seen = {}

    class Clay:
        def call(self, pivots, bend_params):
            seen["args"] = (pivots.shape, np.asarray(bend_params).tolist())
            b = pivots.shape[0]
            return {"pivots": pivots, "start_angle": jnp.zeros(b), "scalar": jnp.asarray(1.0), "tag": "x"}

    monkeypatch.setattr(kilnward, "_find_clay", lambda name, clay_path=None: Path("/virtual"))
    monkeypatch.setattr(kilnward, "_load_artifact", lambda path: Clay())
    one = kilnward.generate_backbones(jnp.zeros((4, 2)), bend_type="circular", max_steps=3)
    assert seen["args"] == ((1, 4, 2), [0.0, 0.0])
    assert one["pivots"].shape == (4, 2) and one["start_angle"].shape == () and one["tag"] == "x"
    batch = kilnward.generate_backbones(jnp.zeros((3, 4, 2)), bend_params=[1.0, 1.0])
    # Every array of a batched spec carries the route axis; a 0-d array has none to split.
    del batch["scalar"]
    parts = kilnward.unbatch_backbones(batch)
    assert len(parts) == 3 and list(parts[0]) == ["pivots", "start_angle", "tag"]
    assert parts[2]["tag"] is batch["tag"]
    assert kilnward.unbatch_backbones(one)[0] is one
    assert float(kilnward.length(jnp.array([[0.0, 0], [3, 0], [3, 4]]))) == 7.0
    assert kilnward.length(jnp.zeros((5, 1, 2))).shape == (5,)


def _route_lengths(polylines):
    # The programs report each route as its whole polyline, ports included.
    return np.asarray(kilnward.length(jnp.asarray(polylines)))


@pytest.mark.skipif(not (kilnward.CLAYS_DIR / "step_fn.hlo").exists(), reason="clays not exported")
def test_fit_matches_lengths_on_lm4():
    scene = json.loads((SCENES / "lm4.json").read_text())
    ports = jnp.asarray(scene["port_centers"], jnp.float32)
    res = kilnward.fit(ports, jnp.asarray(scene["port_tangents"]), internal_pivots=8, initialization="manhattan",
                       max_steps=200, length_matching_groups=scene["length_matching_groups"],
                       length_matching_schedule=10.0, pbar=False, record_history=True)
    assert res["loss_history"][-1] < res["loss_history"][0]
    assert res["pivots"].shape[0] == 4 and res["pivots"].shape[2] == 2
    np.testing.assert_allclose(res["pivots"][:, 0], ports[:, 0], atol=1e-4)
    np.testing.assert_allclose(res["pivots"][:, -1], ports[:, 1], atol=1e-4)
    before = _route_lengths(res["pivots_history"][0])
    after = _route_lengths(res["pivots"])
    assert np.ptp(after) < 0.5 * np.ptp(before)
    paths = attach_smooth_paths(kilnward.generate_backbones(res["pivots"]), BendModel.resolve())
    assert len(paths["smooth_path"]) == 4


class FakeOrthobind:
    """Stands in for the topology module: records the calls, returns a scripted topology."""

    def __init__(self, aligned=True, applicable=True, reason=None, dof_missing=()):
        self.aligned, self.applicable = aligned, applicable
        self.topo = {"reason": reason, "dof_missing": list(dof_missing), "corners0": jnp.zeros((5, 4, 2)),
                     "horiz": jnp.zeros((5, 3), bool), "rail0": jnp.zeros((5, 3)),
                     "free_mask": jnp.ones((5, 3), bool), "last_valid": jnp.full((5,), 3, jnp.int32)}
        self.calls = []

    def ports_are_axis_aligned(self, tangents):
        return self.aligned

    def extract_topology(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.topo, jnp.arange(15.0).reshape(5, 3), self.applicable


PORTS5 = np.array([[[0, 10 * i], [100, 10 * i]] for i in range(5)], dtype=float)


@pytest.fixture
def fake_orthobind(monkeypatch):
    def install(**kw):
        fake = FakeOrthobind(**kw)
        monkeypatch.setitem(sys.modules, "quillmoth.orthobind", fake)
        monkeypatch.setattr(kilnward, "initialize_manhattan", lambda pc, *a, **k: jnp.zeros((pc.shape[0], 4, 2)))
        return fake

    return install


def _fit_warnings(**kwargs):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        res = kilnward.fit(PORTS5, initialization="manhattan", orthobind=True, max_steps=2, pbar=False, **kwargs)
    return res, caught


@pytest.mark.parametrize(
    "setup, reason",
    [
        ({"aligned": False}, "port tangents are not axis-aligned"),
        ({"applicable": False, "reason": ""}, "topology not applicable"),
        ({"applicable": False, "reason": "route 2 is not Manhattan"}, "route 2 is not Manhattan"),
    ],
)
def test_constrained_mode_refused(fake_clay, stopper, fake_orthobind, setup, reason):
    fake = fake_orthobind(**setup)
    res, caught = _fit_warnings()
    assert [str(w.message) for w in caught] == [
        f"orthobind was requested but not applied ({reason}); falling back to the free-2D finetune."
    ]
    assert res["orthobind"] is False and all(len(c) == 15 for c in fake_clay.calls)
    assert bool(fake.calls) is setup.get("aligned", True)


def test_constrained_mode_applied(fake_clay, stopper, fake_orthobind):
    fake = fake_orthobind(dof_missing=[4, 1])
    res, caught = _fit_warnings(length_matching_groups=[[0, 1, 2], [3, 4]], route_collision_width=None,
                                route_collision_margin=0.0)
    assert [str(w.message) for w in caught] == [
        "length_matching_groups[0]=[0, 1, 2]: route(s) [1] have no feasible detour, so their length cannot "
        "change however the rails slide. They stay in the length-matching cost.",
        "length_matching_groups[1]=[3, 4]: route(s) [4] have no feasible detour, so their length cannot "
        "change however the rails slide. They stay in the length-matching cost.",
    ]
    assert all(w.filename == __file__ for w in caught)
    assert res["orthobind"] is True
    call = fake_clay.calls[0]
    assert len(call) == 23
    np.testing.assert_array_equal(call[0], np.arange(15.0).reshape(5, 3))
    assert [float(v) for v in call[14:17]] == [0.0, 0.0, 1.0]
    # The caller's groups reach the topology unchanged, and the obstacle array is the zero box.
    args, kwargs = fake.calls[0]
    assert kwargs["length_matching_groups"] == [[0, 1, 2], [3, 4]] and len(args) == 4
    np.testing.assert_array_equal(kwargs["obstacle_bboxes"], np.zeros((1, 2, 2)))


@pytest.mark.skipif(not (kilnward.CLAYS_DIR / "step_fn_manhattan.hlo").exists(), reason="clays not exported")
def test_constrained_fit_stays_manhattan_on_lm4():
    scene = json.loads((SCENES / "lm4.json").read_text())
    ports = jnp.asarray(scene["port_centers"], jnp.float32)
    res = kilnward.fit(ports, jnp.asarray(scene["port_tangents"]), internal_pivots=8, initialization="manhattan",
                       orthobind=True, max_steps=200, length_matching_groups=scene["length_matching_groups"],
                       length_matching_schedule=10.0, route_collision_schedule=1.0, pbar=False,
                       record_history=True)
    assert res["orthobind"] is True
    steps = np.abs(np.diff(np.asarray(res["pivots"]), axis=1))
    assert np.max(np.minimum(steps[..., 0], steps[..., 1])) < 1e-4
    before = np.ptp(np.asarray(res["costs_history"][0]["route_lengths"]))
    after = np.ptp(np.asarray(res["costs_history"][-1]["route_lengths"]))
    assert after < 0.5 * before


def test_constrained_switch_wiring(fake_clay, stopper, fake_orthobind, monkeypatch):
    # The constrained mode must run its own program with the rails, with the two costs it holds
    # by construction switched off, and hand the caller's settings (not fit's defaults) on.
    from quillmoth.scheduler import COST_NAMES

    asked = []
    monkeypatch.setattr(kilnward, "_find_clay", lambda name, clay_path=None: asked.append(name) or Path(name))
    fake = fake_orthobind()
    res, caught = _fit_warnings(route_spacing=4.5, non_manhattan_schedule=3.0, bending_schedule=2.0,
                                length_matching_schedule=1.5, route_collision_width=3.0)
    assert res["orthobind"] is True and caught == []
    assert asked[-1] == "step_fn_manhattan" and len(fake_clay.calls) == 2
    weights = dict(zip(COST_NAMES, np.asarray(fake_clay.calls[0][10]).tolist()))
    assert weights["non_manhattan"] == weights["bending"] == 0.0 and weights["length_matching"] == 1.5
    # The rails are the parameters, and the clearance inputs follow the keywords.
    np.testing.assert_array_equal(fake_clay.calls[0][0], np.arange(15.0).reshape(5, 3))
    assert [float(v) for v in fake_clay.calls[0][14:17]] == [3.0, 1.0, 1.0]
    (_, kwargs), = fake.calls
    assert kwargs["route_spacing"] == 4.5
    # No groups given but matching on: the topology plans detours for the one default group that
    # the programs' mask holds, as it would for that group given explicitly.
    assert kwargs["length_matching_groups"] == [[0, 1, 2, 3, 4]]
    np.testing.assert_array_equal(fake_clay.calls[0][8], np.ones((1, 5)))


def test_last_offset_wins_and_empty_groups_give_one_empty_row(fake_clay, stopper):
    kilnward.fit(PORTS3, max_steps=1, pbar=False, length_matching_groups=[[0, 1], [1, 2]],
                 length_matching_offsets=[[1.0, 5.0], [7.0, 2.0]])
    np.testing.assert_array_equal(fake_clay.calls[0][9], [1.0, 7.0, 2.0])
    kilnward.fit(PORTS3, max_steps=1, pbar=False, length_matching_groups=[])
    np.testing.assert_array_equal(fake_clay.calls[1][8], np.zeros((1, 3)))


@pytest.mark.parametrize("given, path", [("", None), (None, None), ("mine.hlo", Path("mine.hlo"))])
def test_artifact_path_empty_means_the_installed_clay(fake_clay, stopper, monkeypatch, given, path):
    asked = []
    monkeypatch.setattr(kilnward, "_find_clay", lambda name, clay_path=None: asked.append((name, clay_path)) or Path(name))
    kilnward.fit(PORTS3, max_steps=1, pbar=False, artifact_path=given)
    assert asked == [("step_fn", path)]


def test_target_radius_zero_means_the_minimum_radius(fake_clay, stopper):
    kilnward.fit(PORTS3, max_steps=1, pbar=False, min_radius=4.0, target_radius=0)
    kilnward.fit(PORTS3, max_steps=1, pbar=False, min_radius=4.0, target_radius=6.0)
    zero, six = fake_clay.calls
    np.testing.assert_allclose(zero[0][0], 4.0 * 1.4162503480911255, rtol=1e-6)
    np.testing.assert_allclose(six[0][0], 6.0 * 1.4162503480911255, rtol=1e-6)
    assert float(zero[12]["target_radius"]) == 4.0 and float(six[12]["target_radius"]) == 6.0


@pytest.mark.parametrize("kwargs, index, expected", [
    ({"obstacle_bboxes": np.zeros((0, 2, 2))}, 7, np.zeros((1, 2, 2))),
    ({"anchors": np.zeros((0, 2))}, 14, PORTS3[:, 1:2]),
    ({"anchors": np.zeros((3, 0, 2))}, 14, PORTS3[:, 1:2]),
])
def test_empty_inputs_reach_the_programs_as_rows_that_cost_nothing(fake_clay, stopper, kwargs, index, expected):
    kilnward.fit(PORTS3, max_steps=1, pbar=False, **kwargs)
    np.testing.assert_array_equal(fake_clay.calls[0][index], expected)


@pytest.mark.skipif(not (kilnward.CLAYS_DIR / "step_fn_manhattan.hlo").exists(), reason="clays not exported")
@pytest.mark.parametrize("orthobind", [False, True])
@pytest.mark.parametrize("kwargs", [{"obstacle_bboxes": np.zeros((0, 2, 2))}, {"length_matching_groups": []},
                                    {"anchors": np.zeros((0, 2))}])
def test_empty_inputs_run_in_both_modes(orthobind, kwargs):
    pc = np.array([[[0.0, 0.0], [200.0, 60.0]], [[0.0, 10.0], [220.0, 90.0]]])
    res = kilnward.fit(pc, max_steps=2, pbar=False, initialization="manhattan", orthobind=orthobind, **kwargs)
    assert res["steps"] == 2 and res["orthobind"] is orthobind
    assert np.all(np.isfinite(np.asarray(res["pivots"])))


@pytest.mark.skipif(not (kilnward.CLAYS_DIR / "step_fn_manhattan.hlo").exists(), reason="clays not exported")
def test_exempted_longest_route_is_not_warned_about():
    pc = np.array([[[0.0, 0.0], [200.0, 60.0]], [[0.0, 10.0], [220.0, 90.0]]])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        res = kilnward.fit(pc, max_steps=2, pbar=False, initialization="manhattan", orthobind=True,
                           length_matching_groups=[[0, 1]])
    assert res["orthobind"] is True
    assert [str(w.message) for w in caught if "no feasible detour" in str(w.message)] == []


@pytest.mark.skipif(not (kilnward.CLAYS_DIR / "step_fn.hlo").exists(), reason="clays not exported")
def test_route_spacing_reaches_the_initial_routing():
    from conftest import routes_faults
    from test_fit_quality import corner_list as _corners

    scene = json.loads((SCENES / "sbend8.json").read_text())
    pc = np.asarray(scene["port_centers"], float) + 0.37
    pt = np.asarray(scene["port_tangents"], float)
    res = kilnward.fit(pc, pt, internal_pivots=8, initialization="manhattan", route_spacing=8.0, max_steps=1,
                       pbar=False, record_history=True)
    start = np.asarray(res["pivots_history"][0], np.float64)
    routes = [_corners(p) for p in start]
    faults = routes_faults(routes, pc.astype(np.float32), pt, spacing=8.0 - 1e-3, min_lengths=False)
    assert not faults, faults


@pytest.mark.skipif(not (kilnward.CLAYS_DIR / "step_fn_manhattan.hlo").exists(), reason="clays not exported")
@pytest.mark.parametrize("orthobind", [False, True])
@pytest.mark.parametrize("shift", [0.37, 20000.3, 1e7 + 0.37])
def test_far_scenes_end_on_their_ports_with_the_precision_of_their_size(orthobind, shift):
    from conftest import routes_faults
    from test_fit_quality import corner_list as _corners

    def run(at):
        pc = np.array([[[0, 10 * i], [400, 10 * i + 80 + 30 * i]] for i in range(3)], float) + at
        pt = np.array([[[1, 0], [-1, 0]]] * 3, float)
        res = kilnward.fit(pc, pt, internal_pivots=6, initialization="manhattan", orthobind=orthobind, max_steps=4,
                           pbar=False, record_history=True, length_matching_schedule=1.0,
                           route_collision_schedule=1.0, non_manhattan_schedule=1.0)
        return pc, pt, res

    pc, pt, res = run(shift)
    P = np.asarray(res["pivots"])
    assert P.dtype == np.float32
    # exactly the caller's ports, as float32 holds them, in the result and in every step
    ports32 = pc.astype(np.float32)
    for piv in [P] + [np.asarray(h) for h in res["pivots_history"]]:
        np.testing.assert_array_equal(piv[:, 0], ports32[:, 0])
        np.testing.assert_array_equal(piv[:, -1], ports32[:, 1])
    # the start the programs ran from keeps its shape at 10 m: Manhattan, clear, on the ports
    start = np.asarray(res["pivots_history"][0], np.float64)
    assert not routes_faults([_corners(p) for p in start], ports32, pt, spacing=3.0 - 1e-3, min_lengths=False)
    # and the run measures and moves the routes as it does near the origin, not in steps of
    # float32's spacing at the scene's position
    _, _, near = run(0.37)
    for got, want in zip(res["costs_history"], near["costs_history"]):
        np.testing.assert_allclose(got["route_lengths"], want["route_lengths"], atol=2e-3)
