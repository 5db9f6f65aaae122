"""Finetune bench: clay load time, time to the first step, and the step rate of `fit`
for B = 4, 16, 64 routes and N = 6, 24 internal pivots (free mode, straight start,
length matching and route collision on).

Steps per second are measured over the steps after the first, which includes the
compile of the step program for that problem size.

    python bench/fit.py [--clays DIR]

times the programs exported into DIR (``python -m quillmoth_factory.export --out DIR``)
instead of the installed ones, to compare two versions of the programs on one machine.
"""

import argparse
import time
from pathlib import Path

import jax
import jax.numpy as jnp

from quillmoth import kilnward

STEPS = 60
WEIGHTS = dict(length_matching_schedule=10.0, route_collision_schedule=1.0, non_manhattan_schedule=1.0,
               lengthening_schedule=0.01)


def ports(b):
    # A fan of parallel routes, each 40 µm longer than the one below it.
    start = jnp.stack([jnp.zeros(b), 10.0 * jnp.arange(b)], axis=1)
    end = jnp.stack([400.0 + 40.0 * jnp.arange(b), -200.0 - 10.0 * jnp.arange(b)], axis=1)
    return jnp.stack([start, end], axis=1).astype(jnp.float32)


def clay_load_time():
    kilnward._artifact_cache.clear()
    t = time.perf_counter()
    for name in ("step_fn", "step_fn_manhattan", "generate_backbones"):
        kilnward._load_artifact(kilnward._find_clay(name))
    return time.perf_counter() - t


class FirstStepClock:
    """Wraps the step clay to time its first call apart from the others."""

    def __init__(self, clay):
        self.clay, self.times = clay, []

    def call(self, *args):
        t = time.perf_counter()
        out = self.clay.call(*args)
        jax.block_until_ready(out[2])
        self.times.append(time.perf_counter() - t)
        return out


def run(b, n):
    clock = FirstStepClock(kilnward._load_artifact(kilnward._find_clay("step_fn")))
    original = kilnward._load_artifact
    kilnward._load_artifact = lambda path: clock
    try:
        t = time.perf_counter()
        kilnward.fit(ports(b), jnp.tile(jnp.array([[[1.0, 0.0], [0.0, 1.0]]]), (b, 1, 1)), internal_pivots=n,
                     max_steps=STEPS, patience=10 * STEPS, pbar=False, **WEIGHTS)
        total = time.perf_counter() - t
    finally:
        kilnward._load_artifact = original
    rest = clock.times[1:]
    per_step = sum(rest) / len(rest)
    return clock.times[0], per_step, total


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--clays", type=Path, default=None, help="directory of the programs to time")
    args = parser.parse_args()
    if args.clays is not None:
        kilnward.CLAYS_DIR = args.clays
    print(f"clay load (three programs): {clay_load_time() * 1e3:.1f} ms")
    print(f"{'B':>4}{'N':>5}{'first step s':>14}{'ms/step':>10}{'steps/s':>10}{'fit total s':>13}")
    for b in (4, 16, 64):
        for n in (6, 24):
            first, per_step, total = run(b, n)
            print(f"{b:>4}{n:>5}{first:>14.2f}{per_step * 1e3:>10.2f}{1 / per_step:>10.0f}{total:>13.2f}")


if __name__ == "__main__":
    main()
