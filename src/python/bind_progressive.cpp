// Progressive removal: its records and the analysis.
#include <pybind11/stl.h>

#include "ch/contraction.hpp"
#include "ch/shortcut_index.hpp"
#include "python/bindings.hpp"
#include "scenario/progressive.hpp"

namespace tarvik::py_bind {

// Registers the enum, the config, the per-level record and the result before the function, so the
// signature text pybind11 generates for progressive_fragility shows their Python names instead of
// raw C++ type names.
void bind_block_33(py::module_& m) {
    // The values are not exported to the module, so Python reaches them through the enum, as in
    // RecomputeMode.FAST_APPROXIMATE.
    py::enum_<RecomputeMode>(m, "RecomputeMode")
        .value("FULL_RECOMPUTE", RecomputeMode::FULL_RECOMPUTE)
        .value("FAST_APPROXIMATE", RecomputeMode::FAST_APPROXIMATE);

    using Config = ProgressiveFragilityConfig;
    // A default-constructed config can be edited field by field, but progressive_fragility still
    // needs one passed in, since its config argument has no default.
    py::class_<Config>(m, "ProgressiveFragilityConfig")
        .def(py::init<>())
        .def_readwrite("base_config", &Config::base_config)
        .def_readwrite("selection_strategy", &Config::selection_strategy)
        .def_readwrite("k_max", &Config::k_max)
        .def_readwrite("k_max_fraction", &Config::k_max_fraction)
        .def_readwrite("monte_carlo_runs", &Config::monte_carlo_runs)
        .def_readwrite("base_seed", &Config::base_seed)
        .def_readwrite("recompute_mode", &Config::recompute_mode)
        .def_readwrite("critical_k_threshold", &Config::critical_k_threshold)
        .def_readwrite("jump_detection_delta", &Config::jump_detection_delta);

    // One record of the result's curve. It has no bound init and its fields are read-only, so
    // Python can inspect a level but not build one.
    py::class_<KLevelResult>(m, "KLevelResult")
        .def_readonly("k", &KLevelResult::k)
        .def_readonly("mean_composite", &KLevelResult::mean_composite)
        .def_readonly("std_composite", &KLevelResult::std_composite)
        .def_readonly("p25", &KLevelResult::p25)
        .def_readonly("p50", &KLevelResult::p50)
        .def_readonly("p75", &KLevelResult::p75)
        .def_readonly("p90", &KLevelResult::p90)
        .def_readonly("iqr", &KLevelResult::iqr)
        .def_readonly("fraction_disconnected", &KLevelResult::fraction_disconnected)
        .def_readonly("run_values", &KLevelResult::run_values)
        .def_readonly("removed_edge", &KLevelResult::removed_edge);

    using Result = ProgressiveFragilityResult;
    // Read-only like KLevelResult. Curve items refer to levels stored inside this object, so the
    // levels belong to the result and are not independent records.
    py::class_<Result>(m, "ProgressiveFragilityResult")
        .def_readonly("curve", &Result::curve)  // items refer to the held levels
        .def_readonly("auc_raw", &Result::auc_raw)
        .def_readonly("auc_normalized", &Result::auc_normalized)
        .def_readonly("auc_excess", &Result::auc_excess)
        .def_readonly("critical_k", &Result::critical_k)
        .def_readonly("jump_detected", &Result::jump_detected)
        .def_readonly("jump_at_k", &Result::jump_at_k)
        .def_readonly("jump_magnitude", &Result::jump_magnitude)
        .def_readonly("removal_sequence", &Result::removal_sequence)
        .def_readonly("strategy_used", &Result::strategy_used)
        .def_readonly("subgraph_nodes", &Result::subgraph_nodes)
        .def_readonly("subgraph_edges", &Result::subgraph_edges)
        .def_readonly("k_max_used", &Result::k_max_used);

    // The graph, the contraction result and the shortcut index are passed by reference and not
    // duplicated; only the config is copied. None for any of the four arguments is refused with a
    // TypeError before the body runs.
    m.def(
        "progressive_fragility",
        [](const ArrayGraph& graph, const ContractionResult& ch, const ShortcutIndex& shortcut_index,
           const Config& config) {
            const Config copy = config;  // taken while the interpreter lock is still held
            // Must follow the copy: once the lock is released, another Python thread may edit the
            // caller's config. As the later local it is also destroyed first, so the lock is back
            // before the result is converted.
            release_lock release;
            return progressive_fragility(graph, ch, shortcut_index, copy);
        },
        py::arg("graph").none(false), py::arg("ch").none(false), py::arg("shortcut_index").none(false),
        py::arg("config").none(false), "Progressive elimination fragility: degradation curve under sequential edge removal");
}

}  // namespace tarvik::py_bind
