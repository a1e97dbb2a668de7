// Block 8 (ShortcutIndex) and the hierarchy part of block 36 (BlockedCHQuery).
#include <pybind11/stl.h>

#include <string>

#include "ch/blocked_query.hpp"
#include "ch/shortcut_index.hpp"
#include "python/bindings.hpp"

namespace tarvik::py_bind {

void bind_block_08(py::module_& m) {
    // The index is built from a hierarchy and keeps it alive through keep_alive<1, 2>, so the
    // caller may drop its own reference.
    py::class_<ShortcutIndex>(m, "ShortcutIndex")
        .def(py::init<const ContractionResult&>(), py::arg("ch").none(false), py::keep_alive<1, 2>())
        .def("size", &ShortcutIndex::size)
        .def("__repr__", [](const ShortcutIndex& idx) {
            return "ShortcutIndex(original_edges=" + std::to_string(idx.size()) + ")";
        });
}

void bind_block_36_ch(py::module_& m) {
    // In keep_alive, 1 is the new query and 2, 3 and 4 are ch, idx and graph. All three must
    // outlive the query; dropping one of the guards would let Python free that argument while the
    // query still exists.
    py::class_<BlockedCHQuery>(m, "BlockedCHQuery")
        .def(py::init<const ContractionResult&, const ShortcutIndex&, const ArrayGraph&>(), py::arg("ch").none(false),
             py::arg("idx").none(false), py::arg("graph").none(false), py::keep_alive<1, 2>(), py::keep_alive<1, 3>(),
             py::keep_alive<1, 4>())
        .def("distance_blocking", &BlockedCHQuery::distance_blocking, py::arg("source"), py::arg("target"),
             py::arg("blocked_edges"), "Distance query with blocked edges");
}

}  // namespace tarvik::py_bind
