// The engine's Python face. Each subsystem binds itself in its own file; this
// file only lists them.
#include <nanobind/nanobind.h>

namespace nb = nanobind;

void bind_geometry(nb::module_& m);

NB_MODULE(_engine, m) {
    m.doc() = "quillmoth routing engine";
    bind_geometry(m);
}
