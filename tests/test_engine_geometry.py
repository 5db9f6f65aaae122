import math

import numpy as np
import pytest

from quillmoth import _engine as eng

BOX = (0.0, 0.0, 10.0, 10.0)


@pytest.mark.parametrize(
    "seg, tol, expected",
    [
        ((-5, 5, 15, 5), 0.0, True),  # straight through
        ((-5, 0, 15, 0), 0.0, False),  # along the bottom edge
        ((-5, 10, 15, 10), 0.0, False),  # along the top edge
        ((10, -5, 10, 15), 0.0, False),  # along the right edge
        ((-5, -5, 0, 0), 0.0, False),  # ends on a corner
        ((0, 0, 0, 0), 0.0, False),  # a point on the corner
        ((5, 5, 5, 5), 0.0, True),  # a point inside
        ((-5, 5, 0, 5), 0.0, False),  # stops at the edge
        ((-5, 5, 0.001, 5), 0.0, True),  # just enters
        ((-5, 5, 0.001, 5), 0.01, False),  # within tolerance
        ((-5, 0.005, 15, 0.005), 0.01, False),  # grazes inside the tolerance band
        ((-5, 0.5, 15, 0.5), 0.01, True),
        ((-1, 11, 11, -1), 0.0, True),  # a diagonal through the middle
        ((-1, 1, 1, -1), 0.0, False),  # a diagonal touching the corner only
    ],
)
def test_segment_meets_box(seg, tol, expected):
    assert eng.segment_meets_box(*seg, BOX, tol) is expected


@pytest.mark.parametrize("box", [(0, 0, 10, 0), (5, 0, 5, 10), (3, 3, 3, 3), (10, 10, 0, 0)])
def test_boxes_without_interior_block_nothing(box):
    assert not eng.segment_meets_box(-5, 5, 15, 5, box, 0.0)
    assert not eng.segment_meets_box(5, -5, 5, 15, box, 0.0)


@pytest.mark.parametrize(
    "args",
    [
        (math.nan, 0, 1, 0, BOX, 0.0),
        (0, 0, math.inf, 0, BOX, 0.0),
        (0, 0, 1, 0, (0, 0, math.nan, 1), 0.0),
        (0, 0, 1, 0, BOX, math.nan),
    ],
)
def test_non_finite_input_is_a_value_error(args):
    with pytest.raises(ValueError, match="finite"):
        eng.segment_meets_box(*args)


def _random_boxes(rng, n):
    lo = rng.uniform(0, 1000, size=(n, 2))
    size = rng.uniform(0, 60, size=(n, 2))
    size[rng.random(n) < 0.05] = 0.0  # some degenerate boxes
    return np.ascontiguousarray(np.hstack([lo, lo + size]))


def _random_segments(rng, n):
    a = rng.uniform(-50, 1050, size=(n, 2))
    b = a.copy()
    horizontal = rng.random(n) < 0.5
    length = rng.uniform(0, 300, size=n)
    b[horizontal, 0] += length[horizontal]
    b[~horizontal, 1] += length[~horizontal]
    # Some segments lie exactly on box edges, where the answer is most fragile.
    return a, b


@pytest.mark.parametrize("n_boxes", [0, 1, 7, 9, 200, 1500])
def test_index_agrees_with_scan(n_boxes):
    rng = np.random.default_rng(n_boxes)
    boxes = _random_boxes(rng, n_boxes)
    index = eng.BoxIndex(boxes.reshape(-1, 4))
    assert len(index) == n_boxes
    a, b = _random_segments(rng, 400)
    if n_boxes:
        # Snap some segments onto box edges.
        k = rng.integers(0, n_boxes, size=100)
        a[:100, 1] = boxes[k, 1]
        b[:100, 1] = boxes[k, 1]
    for tol in (0.0, 0.5):
        for (x0, y0), (x1, y1) in zip(a, b):
            expect = [i for i, bx in enumerate(boxes) if eng.segment_meets_box(x0, y0, x1, y1, tuple(bx), tol)]
            assert index.hits(x0, y0, x1, y1, tol) == expect
            assert index.blocked(x0, y0, x1, y1, tol) is bool(expect)


def test_index_polyline_and_errors():
    index = eng.BoxIndex(np.array([[0.0, 0.0, 10.0, 10.0], [20.0, 0.0, 30.0, 10.0]]))
    pts = np.array([[-5.0, 5.0], [-5.0, 20.0], [25.0, 20.0], [25.0, 5.0], [40.0, 5.0]])
    assert index.blocked_segments(pts).tolist() == [False, False, True, True]
    assert index.blocked_segments(np.zeros((1, 2))).tolist() == []
    with pytest.raises(ValueError, match="finite"):
        index.blocked(0.0, math.nan, 1.0, 0.0)
    with pytest.raises(ValueError, match="finite"):
        eng.BoxIndex(np.array([[0.0, 0.0, math.inf, 1.0]]))
