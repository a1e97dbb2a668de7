// Block 15: county fragility records, the county engine and analysis contexts.
#include <pybind11/stl.h>

#include "area/county.hpp"
#include "ch/contraction.hpp"
#include "ch/shortcut_index.hpp"
#include "python/bindings.hpp"
#include "python/convert.hpp"

namespace tarvik::py_bind {

// Works with Graph, CH and ShortcutIndex objects, whose classes are registered by bind_block_03,
// bind_block_04 and bind_block_08. pybind11 looks a type up when a value is converted, so those
// blocks must have run before the first call of a function bound here, or the call ends in a
// TypeError.
void bind_block_15(py::module_& m) {
    py::class_<CountyFragilityWeights>(m, "CountyFragilityWeights")
        .def(py::init<>())
        .def_readwrite("bridge_weight", &CountyFragilityWeights::bridge_weight)
        .def_readwrite("connectivity_weight", &CountyFragilityWeights::connectivity_weight)
        .def_readwrite("accessibility_weight", &CountyFragilityWeights::accessibility_weight)
        .def_readwrite("fragility_weight", &CountyFragilityWeights::fragility_weight);

    // def_readwrite hands out the record's own boundary and weights (views), and copies on assignment.
    py::class_<CountyFragilityConfig>(m, "CountyFragilityConfig")
        .def(py::init<>())
        .def_readwrite("boundary", &CountyFragilityConfig::boundary)
        .def_readwrite("betweenness_samples", &CountyFragilityConfig::betweenness_samples)
        .def_readwrite("od_sample_count", &CountyFragilityConfig::od_sample_count)
        .def_readwrite("seed", &CountyFragilityConfig::seed)
        .def_readwrite("weights", &CountyFragilityConfig::weights);

    // Has no constructor and only getters, so Python can read a result but neither make nor change
    // one. The nested records are handed out by reference, and each such reference keeps the whole
    // result alive.
    py::class_<CountyFragilityResult>(m, "CountyFragilityResult")
        .def_readonly("composite_index", &CountyFragilityResult::composite_index)
        .def_readonly("bridges", &CountyFragilityResult::bridges)
        .def_readonly("betweenness", &CountyFragilityResult::betweenness)
        .def_readonly("algebraic_connectivity", &CountyFragilityResult::algebraic_connectivity)
        .def_readonly("kirchhoff_index_value", &CountyFragilityResult::kirchhoff_index_value)
        .def_property_readonly("sampled_fragilities",
                               [](py::object self) {
                                   // The vector lives inside the result, so the Python object that
                                   // owns it is passed along with it. The cast gives a reference,
                                   // so the result itself is not copied on each read.
                                   return views_of(self.cast<const CountyFragilityResult&>().sampled_fragilities,
                                                   self);
                               })
        .def_readonly("fragility_p25", &CountyFragilityResult::fragility_p25)
        .def_readonly("fragility_p50", &CountyFragilityResult::fragility_p50)
        .def_readonly("fragility_p75", &CountyFragilityResult::fragility_p75)
        .def_readonly("fragility_p90", &CountyFragilityResult::fragility_p90)
        .def_readonly("fragility_p99", &CountyFragilityResult::fragility_p99)
        .def_readonly("subgraph_nodes", &CountyFragilityResult::subgraph_nodes)
        .def_readonly("subgraph_edges", &CountyFragilityResult::subgraph_edges)
        .def_readonly("entry_point_count", &CountyFragilityResult::entry_point_count);

    // Calls the engine without a context. The three large inputs go in by reference, which holds
    // because the caller's arguments stay referenced until the call returns.
    m.def(
        "county_fragility_index",
        [](const ArrayGraph& graph, const ContractionResult& ch, const ShortcutIndex& shortcut_index,
           const CountyFragilityConfig& config) {
            // Once the lock is gone another Python thread may assign to the caller's config, for
            // example a new boundary, while the engine reads it. The engine therefore gets this
            // private record.
            const CountyFragilityConfig copy = config;  // taken while the interpreter lock is still held
            // Declared after the copy, so it is destroyed first: the lock is back before the copy
            // is freed and before pybind11 turns the result into a Python object.
            release_lock release;
            return county_fragility_index(graph, ch, shortcut_index, copy);
        },
        py::arg("graph").none(false), py::arg("ch").none(false), py::arg("shortcut_index").none(false),
        py::arg("config").none(false), "Compute county-level fragility index within polygon");

    py::class_<AnalysisContextConfig>(m, "AnalysisContextConfig")
        .def(py::init<>())
        .def_readwrite("boundary", &AnalysisContextConfig::boundary)
        .def_readwrite("simplify", &AnalysisContextConfig::simplify);

    // Python cannot construct a context, as there is no py::init; it comes from
    // build_analysis_context. Note that valid is a method and has to be called with parentheses.
    py::class_<AnalysisContext>(m, "AnalysisContext")
        .def_readonly("simplified", &AnalysisContext::simplified)
        .def("valid", &AnalysisContext::valid);

    // Bound straight to the function with no call guard, so this binding keeps the interpreter
    // lock and needs no copy of the config.
    m.def("build_analysis_context", &build_analysis_context, py::arg("graph").none(false), py::arg("ch").none(false),
          py::arg("shortcut_index").none(false), py::arg("config").none(false),
          "Build cached analysis context for repeated fragility computations");

    // Same engine as county_fragility_index, but with a pointer to the context as fifth argument.
    // The pointer is lent for the length of the call. The lambda does not drop the lock, which is
    // why it can pass the caller's config on without copying it.
    m.def(
        "county_fragility_with_context",
        [](const ArrayGraph& graph, const ContractionResult& ch, const ShortcutIndex& shortcut_index,
           const CountyFragilityConfig& config, const AnalysisContext& context) {
            return county_fragility_index(graph, ch, shortcut_index, config, &context);
        },
        py::arg("graph").none(false), py::arg("ch").none(false), py::arg("shortcut_index").none(false),
        py::arg("config").none(false), py::arg("context").none(false),
        "County fragility using pre-built analysis context");
}

}  // namespace tarvik::py_bind
