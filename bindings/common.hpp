// Conversions shared by the binding files.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <string>
#include <utility>
#include <vector>

#include "quillmoth/geometry.hpp"

namespace qmb {

namespace nb = nanobind;

using BindFn = void (*)(nb::module_&);
// A function and not a global variable, because the Register objects in other source files call it
// during static initialization, whose order across files is not fixed; the list is built on the
// first call.
std::vector<std::pair<std::string, BindFn>>& registry();

// Constructed for its side effect: a static instance adds its function to the registry before the
// module's init code reads it.
struct Register {
    Register(const char* name, BindFn fn) { registry().emplace_back(name, fn); }
};

using Points = nb::ndarray<const double, nb::shape<-1, 2>, nb::c_contig, nb::device::cpu>;
using Boxes = nb::ndarray<const double, nb::shape<-1, 4>, nb::c_contig, nb::device::cpu>;

// Reading row i at d[2 * i] relies on the contiguous row-major layout that the Points type
// demands.
inline std::vector<qm::Point> to_points(const Points& a) {
    std::vector<qm::Point> out(a.shape(0));
    const double* d = a.data();
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = {d[2 * i], d[2 * i + 1]};
    return out;
}

// Columns are taken in the order x_min, y_min, x_max, y_max, without checking that min lies below
// max.
inline std::vector<qm::Box> to_boxes(const Boxes& a) {
    std::vector<qm::Box> out(a.shape(0));
    const double* d = a.data();
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = {d[4 * i], d[4 * i + 1], d[4 * i + 2], d[4 * i + 3]};
    return out;
}

// A new numpy array owning `values`, shaped (len / cols, cols) or (len,) when cols == 0.
template <class T>
nb::ndarray<nb::numpy, T> to_numpy(std::vector<T> values, std::size_t cols = 0) {
    // The vector moves to the heap so that its buffer outlives this call; the capsule deletes it
    // once no array refers to it any more.
    auto* heap = new std::vector<T>(std::move(values));
    nb::capsule owner(heap, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
    if (cols == 0) {
        std::size_t shape[1] = {heap->size()};
        return nb::ndarray<nb::numpy, T>(heap->data(), 1, shape, owner);
    }
    // The division drops a remainder, so the length must be a multiple of cols: 12 values with
    // cols 6 give shape (2, 6).
    std::size_t shape[2] = {heap->size() / cols, cols};
    return nb::ndarray<nb::numpy, T>(heap->data(), 2, shape, owner);
}

// Copies element by element because std::vector<bool> packs its values and has no bool buffer to
// hand over.
inline nb::ndarray<nb::numpy, bool> to_numpy_bool(const std::vector<bool>& values) {
    // An empty input still allocates one element, so the capsule gets a real pointer, while the
    // shape stays 0.
    auto* heap = new bool[values.size() > 0 ? values.size() : 1];
    for (std::size_t i = 0; i < values.size(); ++i) heap[i] = values[i];
    nb::capsule owner(heap, [](void* p) noexcept { delete[] static_cast<bool*>(p); });
    std::size_t shape[1] = {values.size()};
    return nb::ndarray<nb::numpy, bool>(heap, 1, shape, owner);
}

}  // namespace qmb

// Defines `void NAME(nb::module_& m)` and registers it with the module; bindings run in
// name order when the module is imported.
#define QM_BIND(NAME)                                     \
    static void NAME(nanobind::module_& m);               \
    static ::qmb::Register NAME##_registration(#NAME, NAME); \
    static void NAME(nanobind::module_& m)
