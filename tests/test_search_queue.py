"""The lattice search's queue: whatever its inner form, it must take items off in
the one order the search's results depend on (lowest key, then dearest cost, then
lowest state), for keys that tie exactly and for keys that dip a few ulps below the
last one taken off, as A* keys do by rounding."""

import numpy as np
import pytest

from quillmoth import _engine


def _below(k, ulps):
    for _ in range(ulps):
        k = np.nextafter(k, -np.inf)
    return float(k)


def _above(k, ulps):
    for _ in range(ulps):
        k = np.nextafter(k, np.inf)
    return float(k)


def _equal_keys(rng):
    # One key for all: the order is the costs' (dearest first), then the states'.
    ops = [("push", 12.5, float(c), int(s)) for c, s in zip(rng.integers(0, 4, 60), rng.permutation(60))]
    return ops + [("pop",)] * 60


def _dips_below_last(rng):
    # After each pop, a few items a few ulps below the key just taken off, some equal
    # to it and some above: those below come first, in their own order.
    ops, key, state = [("push", 1000.0, 0.0, 0)], 1000.0, 1
    for _ in range(200):
        ops.append(("pop",))
        for _ in range(int(rng.integers(1, 4))):
            kind = rng.integers(0, 4)
            k = (_below(key, int(rng.integers(1, 4))) if kind == 0 else key if kind == 1
                 else _above(key, int(rng.integers(1, 4))) if kind == 2 else key + float(rng.uniform(0, 30)))
            ops.append(("push", k, float(rng.integers(0, 3)), state))
            state += 1
        key = _above(key, int(rng.integers(0, 3)))
    return ops + [("pop",)] * (state - 200)


def _bucket_edges(rng):
    # Keys on both sides of powers of two (where the bit patterns' high bits change),
    # zero of either sign, the least subnormal, and dips below each after it comes off.
    keys = [0.0, -0.0, 5e-324]
    for e in (-3, 0, 1, 10, 52):
        p = 2.0**e
        keys += [p, _below(p, 1), _above(p, 1), _below(p, 2)]
    ops = [("push", k, float(i % 3), i) for i, k in enumerate(rng.permutation(keys))]
    state = len(keys)
    for k in sorted(keys):
        ops.append(("pop",))
        ops.append(("push", _below(k, 1) if k > 0 else k, 1.0, state))
        state += 1
    return ops + [("pop",)] * len(keys)


def _search_like(rng):
    # Keys rising as a search's do, over many scales, with plateaus of equal keys whose
    # costs grow along them, and stale repeats of a state at a lower cost.
    ops, key, n = [], 0.0, 0
    for _ in range(400):
        for _ in range(int(rng.integers(0, 4))):
            r = rng.random()
            k = key if r < 0.4 else _below(key, 1) if r < 0.5 else key + float(rng.exponential(10.0) * 10.0 ** rng.integers(-6, 4))
            ops.append(("push", k, float(rng.uniform(0, k)) if r >= 0.4 else key + 1.0, int(rng.integers(0, 50))))
            n += 1
        if n:
            ops.append(("pop",))
            n -= 1
            key += float(rng.exponential(0.5)) if rng.random() < 0.5 else 0.0
    return ops + [("pop",)] * n


@pytest.mark.parametrize("make", [_equal_keys, _dips_below_last, _bucket_edges, _search_like])
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_queue_pops_in_the_search_order(make, seed):
    rng = np.random.default_rng(seed)
    q, reference, popped = _engine.SearchQueue(), [], 0
    for op in make(rng):
        if op[0] == "push":
            _, key, cost, state = op
            q.push(key=key, cost=cost, state=state)
            reference.append((key, -cost, state))
        else:
            want = min(reference)
            reference.remove(want)
            got = q.pop()
            assert (got.key, -got.cost, got.state) == want, f"pop {popped}"
            popped += 1
        assert len(q) == len(reference)
    assert popped > 0 and len(q) == 0


def test_cleared_queue_starts_over():
    q = _engine.SearchQueue()
    for k in (50.0, 40.0, 60.0):
        q.push(key=k, cost=0.0, state=int(k))
    assert q.pop().key == 40.0
    q.clear()
    assert len(q) == 0
    # Keys below everything taken off before the clear are no dips now.
    for state, k in enumerate((3.0, 1.0, 2.0, 1.0)):
        q.push(key=k, cost=float(state), state=state)
    assert [(i.key, i.state) for i in (q.pop() for _ in range(4))] == [(1.0, 3), (1.0, 1), (2.0, 2), (3.0, 0)]
    with pytest.raises(IndexError):
        q.pop()
