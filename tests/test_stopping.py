import math

import jax.numpy as jnp
import numpy as np
import pytest

from quillmoth.scheduler import COST_NAMES
from quillmoth.stopping import EarlyStopper, LrAnnealer


def _metrics(step, weights=None, terms=None, mismatch=1.0):
    m = {"pivots": jnp.full((1, 3, 2), float(step)), "length_mismatch": jnp.float32(mismatch)}
    if weights is not None:
        m["cost_weights"] = jnp.asarray(weights, jnp.float32)
        for name, value in zip(COST_NAMES, terms):
            m[name] = jnp.float32(value)
    return m


def _run(stopper, losses):
    for k, loss in enumerate(losses):
        if stopper.observe(loss, _metrics(k)):
            return k
    return None


def test_plateau_stops_after_patience_and_keeps_best_pivots():
    s = EarlyStopper(3, 1e-3)
    losses = [10.0, 5.0, 4.0, 3.999, 3.9995, 4.5, 3.9999, 7.0]
    assert _run(s, losses) == 5  # steps 3, 4 and 5 bring no relative gain above 1e-3
    assert s.stopped_early is True and s.trigger == "loss"
    assert float(s.final_pivots(None)[0, 0, 0]) == 3.0  # the lowest loss was seen at step 3
    assert "best=3.999e+00" in s.status()


@pytest.mark.parametrize(
    "losses, stop_at",
    [
        # A gain of 1 in 1e4 is 1e-4 relative: below tol, however large in absolute terms.
        ([1e4 - k for k in range(10)], 3),
        # A gain of 1e-4 on 1e-2 is 1e-2 relative: progress, however small in absolute terms.
        ([1e-2 - 1e-4 * k for k in range(10)], None),
        ([4.0 - 0.01 * k for k in range(10)], None),
    ],
)
def test_plateau_is_judged_relative_to_the_loss(losses, stop_at):
    s = EarlyStopper(3, 1e-3)
    assert _run(s, losses) == stop_at
    assert s.stopped_early is (stop_at is not None)

def test_steady_progress_never_stops():
    s = EarlyStopper(2, 1e-3)
    assert _run(s, [100.0 * 0.9**k for k in range(50)]) is None
    assert s.stopped_early is False and s.trigger is None


@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf])
def test_non_finite_loss_stops_without_claiming_convergence(bad):
    s = EarlyStopper(50, 1e-6)
    assert _run(s, [3.0, 2.0, bad, 1.0]) == 2
    assert s.stopped_early is False
    assert s.trigger == "non-finite loss"
    assert float(s.final_pivots("last")[0, 0, 0]) == 1.0  # best finite step


def test_non_finite_first_step_returns_given_pivots():
    s = EarlyStopper(5, 1e-6)
    assert s.observe(math.nan, _metrics(0)) is True
    assert s.final_pivots("given") == "given"


def test_dict_patience_per_trigger():
    weights = np.zeros(12)
    weights[COST_NAMES.index("lengthening")] = 1.0
    s = EarlyStopper({"loss": 100, "route_collision": 2}, 0.0,
                     active_costs=["lengthening", "route_collision"])
    terms = np.zeros(12)
    stop_at = None
    for k in range(10):
        terms[COST_NAMES.index("lengthening")] = 10.0 - k  # the loss keeps improving
        terms[COST_NAMES.index("route_collision")] = 1.0  # collisions do not
        if s.observe(float(weights @ terms), _metrics(k, weights, terms)):
            stop_at = k
            break
    assert stop_at == 2 and s.trigger == "route_collision" and s.stopped_early


@pytest.mark.parametrize("patience", [{"route_collision": 2, "bending": 2}, {"bending": 2, "route_collision": 2}])
def test_triggers_firing_together_name_the_first(patience):
    active = ["bending", "route_collision"]
    s = EarlyStopper({"loss": 100, **patience}, 0.0, active_costs=active)
    weights, terms = np.zeros(12), np.ones(12)
    weights[COST_NAMES.index("lengthening")] = 1.0
    stop_at = None
    for k in range(10):
        terms[COST_NAMES.index("lengthening")] = 10.0 - k  # the loss keeps improving; both costs stall
        if s.observe(float(weights @ terms), _metrics(k, weights, terms)):
            stop_at = k
            break
    assert stop_at == 2 and s.trigger == next(iter(patience))

def test_dict_patience_ignores_inactive_costs_and_rejects_unknown():
    s = EarlyStopper({"loss": 100, "bending": 1}, 0.0, active_costs=["lengthening"])
    assert _run(s, [1.0] * 20) is None
    with pytest.raises(ValueError, match="bogus"):
        EarlyStopper({"bogus": 3}, 0.0)
    with pytest.raises(ValueError, match="patience"):
        EarlyStopper(0, 0.0)


def test_ramping_weights_do_not_make_an_early_step_best():
    # The matching weight ramps up: the raw loss rises although the routes get better.
    i = COST_NAMES.index("length_matching")
    s = EarlyStopper(3, 1e-4, active_costs=["length_matching"])
    for k in range(6):
        w, t = np.zeros(12), np.zeros(12)
        w[i], t[i] = 1.0 + 10.0 * k, 10.0 / (1 + k)
        assert not s.observe(float(w @ t), _metrics(k, w, t))
    assert float(s.final_pivots(None)[0, 0, 0]) == 5.0


def test_annealer_matched_switch():
    a = LrAnnealer(0.5, 1000, lr_decay="matched", lr_final=None, anneal_at=0.02, anneal_steps=4,
                   group_mask=jnp.ones((1, 3)), route_offsets=jnp.zeros(3), matching_active=True)
    v = a.value()
    assert v.dtype == jnp.float32 and v.shape == ()
    rates = []
    for step, mm in enumerate([0.5, 0.1, 0.03, 0.01, 0.3, 0.3, 0.3, 0.3, 0.3]):
        rates.append(float(a.value()))
        a.observe(step, _metrics(step, mismatch=mm))
    rates.append(float(a.value()))
    assert rates[:4] == [0.5] * 4  # held until the mismatch falls below 0.02 at step 3
    assert rates[4] == pytest.approx(0.5)  # decay starts at step 4
    assert 0.05 < rates[5] < rates[4] and rates[6] < rates[5]
    assert rates[8:] == [pytest.approx(0.05)] * 2  # a tenth of lr, kept though mismatch grew


def test_annealer_matched_needs_active_matching_of_a_real_group():
    for mask, active in ((jnp.ones((1, 3)), False), (jnp.eye(3), True)):
        a = LrAnnealer(0.5, 100, anneal_at=0.5, anneal_steps=1, group_mask=mask,
                       route_offsets=jnp.zeros(3), matching_active=active)
        for step in range(5):
            a.observe(step, _metrics(step, mismatch=0.0))
        assert float(a.value()) == 0.5


def test_annealer_constant_and_cosine():
    c = LrAnnealer(0.2, 10, lr_decay=None)
    c.observe(9, {})
    assert float(c.value()) == pytest.approx(0.2)
    cos = LrAnnealer(1.0, 10, lr_decay="cosine", lr_final=0.0)
    values = []
    for step in range(11):
        values.append(float(cos.value()))
        cos.observe(step, {})
    assert values[0] == 1.0 and values[5] == pytest.approx(0.5) and values[10] == pytest.approx(0.0)
    assert all(b <= a for a, b in zip(values, values[1:]))


@pytest.mark.parametrize("decay", ["linear", "Matched", 3])
def test_annealer_rejects_unknown_decay(decay):
    with pytest.raises(ValueError, match=repr(decay)):
        LrAnnealer(0.5, 10, lr_decay=decay)


def test_loss_plateau_waits_while_a_cost_still_falls():
    # Matching closes while collisions grow by as much: the loss is flat, but one watched cost
    # keeps reaching new lows, so the run is not over. Once both settle it stops after patience.
    weights = np.zeros(12)
    lm, rc = COST_NAMES.index("length_matching"), COST_NAMES.index("route_collision")
    weights[[lm, rc]] = 1.0
    s = EarlyStopper(3, 1e-6, active_costs=["length_matching", "route_collision"])
    stop_at = None
    for k in range(40):
        terms = np.zeros(12)
        terms[lm] = 20.0 - min(k, 20)
        terms[rc] = 10.0 + min(k, 20)
        if s.observe(float(weights @ terms), _metrics(k, weights, terms)):
            stop_at = k
            break
    assert stop_at == 23 and s.trigger == "loss" and s.stopped_early
    # An inactive cost that falls does not hold a plateau open.
    s = EarlyStopper(3, 1e-6, active_costs=["route_collision"])
    flat = [_metrics(k, weights, np.where(np.arange(12) == lm, 20.0 - k, 0.0) + (np.arange(12) == rc) * (10.0 + k))
            for k in range(10)]
    assert next(k for k, m in enumerate(flat) if s.observe(30.0, m)) == 3


def test_no_plateau_while_the_weights_ramp():
    # A flat loss under weights that still change is no plateau; once they hold, it is.
    i = COST_NAMES.index("non_manhattan")
    s = EarlyStopper(3, 1e-6, active_costs=["non_manhattan"])
    stop_at = None
    for k in range(30):
        w, t = np.zeros(12), np.zeros(12)
        w[i] = 1.0 + min(k, 10)
        t[i] = 5.0 / w[i]
        if s.observe(float(w @ t), _metrics(k, w, t)):
            stop_at = k
            break
    assert stop_at == 13 and s.trigger == "loss"
