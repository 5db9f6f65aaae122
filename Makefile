# Set-up is part of every target: a fresh clone needs nothing but these commands.
PY_BOOT := $(shell if python3.12 -c 'import sys' >/dev/null 2>&1; then echo python3.12; else echo python3; fi)
VENV := .venv
PY := $(VENV)/bin/python
ENGINE_SOURCES := $(shell find engine bindings -name '*.cpp' -o -name '*.hpp') CMakeLists.txt pyproject.toml

.PHONY: demo test bench install clays FORCE

$(PY):
	$(PY_BOOT) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q scikit-build-core nanobind

# The editable install keeps Python sources live; the stamp reruns the C++ build
# whenever an engine or binding file changes.
.stamp-install: $(PY) $(ENGINE_SOURCES) .stamp-modules
	$(PY) -m pip install -q --no-build-isolation -e ".[test,demo]"
	touch $@

install: .stamp-install

# The editable install maps each module to its file, so a module added, moved or removed needs
# the install rerun as well; the list is rewritten (and so becomes newer) only when it changes.
.stamp-modules: FORCE
	@l=$$(find src -name '*.py' -not -path '*/__pycache__/*' | sort); \
	if [ "$$(cat $@ 2>/dev/null)" != "$$l" ]; then echo "$$l" > $@; fi

# The clays are rebuilt only when a program source or the installed JAX changes: the
# version file is rewritten (and so becomes newer) only when the version differs.
CLAY_DIR := src/quillmoth/clays
CLAYS := $(CLAY_DIR)/step_fn.hlo $(CLAY_DIR)/step_fn_manhattan.hlo $(CLAY_DIR)/generate_backbones.hlo
CLAY_SOURCES := $(wildcard src/quillmoth_factory/*.py) src/quillmoth/_optstate.py

.stamp-jax-version: .stamp-install FORCE
	@v=$$($(PY) -c 'from importlib.metadata import version as v; print(v("jax"), v("jaxlib"))'); \
	if [ "$$(cat $@ 2>/dev/null)" != "$$v" ]; then echo "$$v" > $@; fi

$(CLAYS) &: $(CLAY_SOURCES) .stamp-jax-version | .stamp-install
	$(PY) -m quillmoth_factory.export
	@touch $(CLAYS)

clays: $(CLAYS)

FORCE:

demo: clays
	$(PY) examples/demo.py

# The suite runs in one worker per core: most of its time is JAX compiling step programs,
# mostly for array shapes of their own.
test: clays
	$(PY) -m pytest -q -n auto

bench: clays
	@for f in bench/*.py; do echo "== $$f"; $(PY) $$f || exit 1; done
