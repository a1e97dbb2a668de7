#include <omp.h>

#include "python/bindings.hpp"

namespace tarvik::py_bind {

void bind_block_00(py::module_& m) {
    m.doc() = "Tarvik: Graph Routing and Vulnerability Analysis Library";
}

void bind_block_39(py::module_& m) {
    m.attr("HAS_ARROW") = false;
    m.attr("HAS_OPENMP") = true;
    m.def("max_threads", []() { return omp_get_max_threads(); },
          "Maximum number of threads the parallel kernels may use.");
    m.def("set_max_threads", [](int n) { omp_set_num_threads(n < 1 ? 1 : n); }, py::arg("n"),
          "Cap the threads used by the parallel kernels (>=1). Useful for reproducible runs and to avoid "
          "oversubscription under a process pool.");
}

}  // namespace tarvik::py_bind
