"""Optimizer-state records of the step programs and their registration for serialization.

The step programs take and return the Adam state as (ScaleByAdamState, EmptyState). The
exporter and the finetune driver must use the same two classes under the same serialized names,
or a saved program would not accept the state the driver passes. The optimizer library's own
records are used when it is installed; the records below stand in for them otherwise.
"""

from __future__ import annotations

from collections import namedtuple
from typing import Any

import jax
import jax.export
import jax.numpy as jnp

ScaleByAdamState = namedtuple("ScaleByAdamState", ["count", "mu", "nu"])
EmptyState = namedtuple("EmptyState", [])

ADAM_STATE_NAME = "optax.ScaleByAdamState"
EMPTY_STATE_NAME = "optax.EmptyState"


def state_types() -> tuple[type, type]:
    """(ScaleByAdamState, EmptyState): the optimizer library's records, else the local ones."""
    try:
        from optax._src.base import EmptyState as empty
        from optax._src.transform import ScaleByAdamState as adam
    except ImportError:
        return ScaleByAdamState, EmptyState
    return adam, empty


def register_state_types() -> None:
    """Register the records of ``state_types`` under their serialized names.

    A type or name that is already registered is not an error: registration is process-wide
    and may have been done by an earlier caller. Without the optimizer library, or when its
    records cannot be registered, the local records are registered instead.
    """
    try:
        from optax._src.base import EmptyState as empty
        from optax._src.transform import ScaleByAdamState as adam

        jax.export.register_namedtuple_serialization(adam, serialized_name=ADAM_STATE_NAME)
        jax.export.register_namedtuple_serialization(empty, serialized_name=EMPTY_STATE_NAME)
    except (ImportError, ValueError):
        try:
            jax.export.register_namedtuple_serialization(
                ScaleByAdamState, serialized_name=ADAM_STATE_NAME
            )
            jax.export.register_namedtuple_serialization(EmptyState, serialized_name=EMPTY_STATE_NAME)
        except ValueError:
            pass


def init_adam_state(params: Any) -> tuple:
    """The zero Adam state for ``params`` (one array or a tuple of arrays)."""
    adam, empty = state_types()
    mu = jax.tree.map(jnp.zeros_like, params)
    nu = jax.tree.map(jnp.zeros_like, params)
    return adam(count=jnp.zeros((), jnp.int32), mu=mu, nu=nu), empty()
