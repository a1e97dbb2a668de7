/*
 * Gives Python two bridge analyses: one reports on each edge of a graph, the other sorts bridges
 * into structural and filter-induced ones. Both return result objects whose list and array
 * properties are converted anew on each read, so code that loops should read them once.
 */
#include <pybind11/stl.h>

#include "python/bindings.hpp"
#include "python/convert.hpp"
#include "structure/bridges.hpp"

namespace tarvik::py_bind {

void bind_block_16(py::module_& m) {
    py::class_<BridgeResult>(m, "BridgeResult")
        .def_property_readonly("bridges", [](const BridgeResult& r) { return r.bridges; });
    // is_bridge comes out as uint8, not bool. NumPy treats such an array as integer positions when
    // it is used as an index, so convert it with astype(bool) before using it as a mask.
    py::class_<EdgeBridgeInfo>(m, "EdgeBridgeInfo")
        .def_property_readonly("is_bridge", [](const EdgeBridgeInfo& r) { return to_numpy_u8(r.is_bridge); })
        .def_property_readonly("cut_size", [](const EdgeBridgeInfo& r) { return to_numpy(r.cut_size); });
    // The guard covers the native call alone: arguments are converted before the lock is let go,
    // and the result after it is taken back.
    m.def("bridge_edge_info", &bridge_edge_info, py::arg("graph").none(false),
          py::call_guard<release_lock>(),
          "Per-edge bridge analysis in one Tarjan pass (no CH needed): for each CSR edge, whether it is a bridge "
          "and how many nodes it strands (the smaller side of its cut).");
}

void bind_block_29(py::module_& m) {
    py::enum_<BridgeType>(m, "BridgeType")
        .value("STRUCTURAL", BridgeType::STRUCTURAL)
        .value("FILTER_INDUCED", BridgeType::FILTER_INDUCED);
    py::class_<BridgeClassification>(m, "BridgeClassification")
        .def_property_readonly("bridges", [](const BridgeClassification& r) { return r.bridges; })
        .def_property_readonly("types", [](const BridgeClassification& r) { return r.types; })
        .def_readonly("structural_count", &BridgeClassification::structural_count)
        .def_readonly("filter_induced_count", &BridgeClassification::filter_induced_count);
    // Unlike bridge_edge_info, this has no release_lock guard, so the binding itself keeps the
    // interpreter lock.
    m.def("classify_bridges", &classify_bridges, py::arg("graph").none(false), py::arg("edge_filter").none(false),
          "Classify bridges as structural or filter-induced");
}

}  // namespace tarvik::py_bind
