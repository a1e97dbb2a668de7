// Block 6: plain Dijkstra searches and their result record.
#include <pybind11/stl.h>

#include "core/dijkstra.hpp"
#include "core/graph.hpp"
#include "python/bindings.hpp"
#include "python/convert.hpp"

namespace tarvik::py_bind {

void bind_block_06(py::module_& m) {
    // The lambda fixes the Python signature at three arguments. None as the graph raises TypeError
    // before the call, and no guard releases the interpreter lock here.
    m.def(
        "dijkstra_pair",
        [](const ArrayGraph& g, std::uint32_t source, std::uint32_t target) { return dijkstra_pair(g, source, target); },
        py::arg("graph").none(false), py::arg("source"), py::arg("target"));
    py::class_<DijkstraResult>(m, "DijkstraResult")
        .def_property_readonly("distances", [](const DijkstraResult& r) { return to_numpy(r.distances); })
        .def_property_readonly("predecessors", [](const DijkstraResult& r) { return to_numpy(r.predecessors); });
    // The guard drops the interpreter lock only for the search itself; the result becomes a Python
    // object after the lock is back.
    m.def(
        "dijkstra", [](const ArrayGraph& g, std::uint32_t source) { return dijkstra(g, source); },
        py::arg("graph").none(false), py::arg("source"), py::call_guard<release_lock>(),
        "One-to-many Dijkstra from source. Returns a DijkstraResult with per-node distances (INF if unreachable) "
        "and predecessors (shortest-path tree; INVALID_NODE at the source and at unreachable nodes), both indexed "
        "by node id.");
    // Pass the source the search started from, since the predecessors form a tree rooted at that
    // node.
    m.def("reconstruct_path", &reconstruct_path, py::arg("result").none(false), py::arg("source"),
          py::arg("target"), "Reconstruct the node path source->target from a DijkstraResult; empty if unreachable.");
}

}  // namespace tarvik::py_bind
