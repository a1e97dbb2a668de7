// Inter-region fragility on reduced graphs.
#include <pybind11/stl.h>

#include "area/inter_region.hpp"
#include "python/bindings.hpp"
#include "python/convert.hpp"

namespace tarvik::py_bind {

// The config class has to be registered before the function at the end, because the function's
// default argument is turned into a Python object while the function is being defined.
void bind_block_41(py::module_& m) {
    py::class_<InterRegionFragilityConfig>(m, "InterRegionFragilityConfig")
        .def(py::init<>())
        .def_readwrite("k_max", &InterRegionFragilityConfig::k_max)
        .def_readwrite("monte_carlo_runs", &InterRegionFragilityConfig::monte_carlo_runs)
        .def_readwrite("seed", &InterRegionFragilityConfig::seed);
    // The run_values getter returns the values by copy, so the list Python receives does not
    // depend on the level it was read from.
    py::class_<InterRegionLevel>(m, "InterRegionLevel")
        .def_readonly("k", &InterRegionLevel::k)
        .def_readonly("mean_seconds", &InterRegionLevel::mean_seconds)
        .def_readonly("std_seconds", &InterRegionLevel::std_seconds)
        .def_readonly("disconnected_frac", &InterRegionLevel::disconnected_frac)
        .def_property_readonly("run_values", [](const InterRegionLevel& l) { return l.run_values; });
    // The levels of the curve stay inside the pair result. The getter takes self as a Python
    // object so that it can hand views_of both the vector and its owner.
    py::class_<InterRegionPairResult>(m, "InterRegionPairResult")
        .def_readonly("source_region", &InterRegionPairResult::source_region)
        .def_readonly("target_region", &InterRegionPairResult::target_region)
        .def_readonly("baseline_seconds", &InterRegionPairResult::baseline_seconds)
        .def_property_readonly("curve",
                               [](py::object self) { return views_of(self.cast<InterRegionPairResult&>().curve, self); })
        .def_readonly("auc_inflation", &InterRegionPairResult::auc_inflation)
        .def_readonly("auc_disconnection", &InterRegionPairResult::auc_disconnection)
        .def_readonly("shared_border_edges", &InterRegionPairResult::shared_border_edges)
        .def_readonly("k_used", &InterRegionPairResult::k_used);
    py::class_<InterRegionFragilityResult>(m, "InterRegionFragilityResult")
        .def_property_readonly(
            "pairs", [](py::object self) { return views_of(self.cast<InterRegionFragilityResult&>().pairs, self); });
    // The default config is created once, at import, and the same object serves each call that
    // leaves config out.
    m.def(
        "inter_region_fragility",
        [](const ReducedGraph& reduced, const InterRegionFragilityConfig& config) {
            // Keeps the run independent of assignments other threads make to the config after the
            // release.
            const InterRegionFragilityConfig copy = config;  // taken while the lock is held
            release_lock release;
            return inter_region_fragility(reduced, copy);
        },
        py::arg("reduced").none(false), py::arg("config").none(false) = InterRegionFragilityConfig(),
        "Progressive fragility analysis between adjacent regions on a ReducedGraph");
}

}  // namespace tarvik::py_bind
