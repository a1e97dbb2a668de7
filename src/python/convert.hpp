#pragma once
// Conversions shared by the binding files: NumPy arrays in and out, and lists of record views.
// Arrays are always copied, so native code never refers to NumPy memory.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "core/graph.hpp"

namespace tarvik::py_bind {
namespace py = pybind11;

template <class T>
using in_array = py::array_t<T, py::array::forcecast>;

// Reads any layout through the strides; raises ValueError for the wrong number of dimensions.
template <class T>
std::vector<T> to_vector(const in_array<T>& a) {
    auto r = a.template unchecked<1>();
    std::vector<T> out(static_cast<std::size_t>(r.shape(0)));
    for (py::ssize_t i = 0; i < r.shape(0); ++i) out[static_cast<std::size_t>(i)] = r(i);
    return out;
}

// Arrays read as one flat sequence in C order: NumPy makes a C-contiguous copy when needed, so any
// shape is accepted and read as its flattened elements.
template <class T>
using in_c_array = py::array_t<T, py::array::c_style | py::array::forcecast>;

template <class T>
std::vector<T> flat_to_vector(const in_c_array<T>& a) {
    return std::vector<T>(a.data(), a.data() + a.size());
}

template <class T>
py::array_t<T> to_numpy(const T* data, std::size_t n) {
    py::array_t<T> out(static_cast<py::ssize_t>(n));
    if (n) std::copy(data, data + n, out.mutable_data());
    return out;
}

template <class T>
py::array_t<T> to_numpy(const std::vector<T>& v) {
    return to_numpy(v.data(), v.size());
}

// Per-edge flags are exchanged as uint8 whatever their native type.
inline py::array_t<std::uint8_t> to_numpy_u8(const std::vector<std::uint8_t>& v) { return to_numpy(v); }

// A new list of views of the records inside the object `owner`, each view keeping the owner alive.
template <class T>
py::list views_of(const std::vector<T>& records, const py::object& owner) {
    py::list out(records.size());
    for (std::size_t i = 0; i < records.size(); ++i)
        out[i] = py::cast(&records[i], py::return_value_policy::reference_internal, owner);
    return out;
}

// A Graph over a graph owned exclusively by the record inside `owner`: it does not own the graph
// but keeps the owner alive for as long as any Graph refers to it. None when there is no graph.
inline py::object graph_view(const ArrayGraph* graph, const py::object& owner) {
    if (!graph) return py::none();
    auto* keep = new py::object(owner);
    std::shared_ptr<ArrayGraph> shared(const_cast<ArrayGraph*>(graph), [keep](ArrayGraph*) {
        py::gil_scoped_acquire gil;
        delete keep;
    });
    return py::cast(std::move(shared));
}

}  // namespace tarvik::py_bind
