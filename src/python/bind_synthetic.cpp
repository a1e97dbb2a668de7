#include "python/bindings.hpp"
#include "synthetic/generators.hpp"

namespace tarvik::py_bind {

void bind_block_05(py::module_& m) {
    m.def("make_grid_graph", &make_grid_graph, py::arg("rows"), py::arg("cols"));
    m.def("make_random_graph", &make_random_graph, py::arg("n"), py::arg("m"), py::arg("min_w") = 1.0,
          py::arg("max_w") = 100.0, py::arg("seed") = 42);
    m.def("make_tree_with_bridges", &make_tree_with_bridges, py::arg("n"), py::arg("extra_edges"),
          py::arg("seed") = 42);
}

}  // namespace tarvik::py_bind
