# Set-up is part of every target: a fresh clone needs nothing but these commands.
PY_BOOT := $(shell if python3.12 -c 'import sys' >/dev/null 2>&1; then echo python3.12; else echo python3; fi)
VENV := .venv
PY := $(VENV)/bin/python
ENGINE_SOURCES := $(shell find engine bindings -name '*.cpp' -o -name '*.hpp') CMakeLists.txt pyproject.toml

.PHONY: demo test bench install clays

$(PY):
	$(PY_BOOT) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q scikit-build-core nanobind

# The editable install keeps Python sources live; the stamp reruns the C++ build
# whenever an engine or binding file changes.
.stamp-install: $(PY) $(ENGINE_SOURCES)
	$(PY) -m pip install -q --no-build-isolation -e ".[test,demo]"
	touch $@

install: .stamp-install

clays: install
	@if [ -f src/quillmoth_factory/export.py ]; then $(PY) -m quillmoth_factory.export; fi

demo: clays
	$(PY) examples/demo.py

test: clays
	$(PY) -m pytest -q

bench: clays
	@for f in bench/*.py; do echo "== $$f"; $(PY) $$f || exit 1; done
