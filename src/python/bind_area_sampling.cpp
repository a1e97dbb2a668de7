// Block 19: stratified origin-destination sampling.
#include <pybind11/stl.h>

#include "area/stratified_sampling.hpp"
#include "python/bindings.hpp"

namespace tarvik::py_bind {

// Registers SamplingConfig first, since the default argument below is converted to a Python object
// at import and would fail for an unknown class.
void bind_block_19(py::module_& m) {
    // node_weights stays native-only: Python callers draw nodes uniformly.
    py::class_<SamplingConfig>(m, "SamplingConfig")
        .def(py::init<>())
        .def_readwrite("total_samples", &SamplingConfig::total_samples)
        .def_readwrite("distance_strata", &SamplingConfig::distance_strata)
        .def_readwrite("long_distance_weight", &SamplingConfig::long_distance_weight)
        .def_readwrite("long_distance_threshold", &SamplingConfig::long_distance_threshold)
        .def_readwrite("seed", &SamplingConfig::seed);
    // Calls without a config share the one default object made here. The lock is kept by this
    // binding, so the config is passed without a copy.
    m.def("stratified_sample", &stratified_sample, py::arg("graph").none(false), py::arg("ch").none(false),
          py::arg("config").none(false) = SamplingConfig(),
          "Generate stratified O-D pairs for network-level fragility analysis");
}

}  // namespace tarvik::py_bind
