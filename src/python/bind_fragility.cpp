// Blocks 7 (fragility and alternative-route records) and 9 (route and batch fragility, replacement
// paths and alternative routes, validators).
#include <pybind11/stl.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/c_numbers.hpp"
#include "fragility/alternative_routes.hpp"
#include "fragility/edge_fragility.hpp"
#include "fragility/filtered_fragility.hpp"
#include "fragility/fragility_result.hpp"
#include "fragility/replacement_paths.hpp"
#include "fragility/route_fragility.hpp"
#include "fragility/validators.hpp"
#include "python/bindings.hpp"
#include "python/convert.hpp"

namespace tarvik::py_bind {

namespace {

std::string edge_fragility_repr(const EdgeFragility& e) {
    // Both infinities exceed the largest double in absolute value, so either one prints as inf;
    // NaN fails the comparison and goes to format_fixed6. An edge from 3 to 7 with an infinite
    // ratio prints EdgeFragility(edge=(3,7), ratio=inf).
    const std::string ratio =
        std::abs(e.fragility_ratio) > std::numeric_limits<double>::max() ? "inf" : format_fixed6(e.fragility_ratio);
    return "EdgeFragility(edge=(" + std::to_string(e.source) + "," + std::to_string(e.target) + "), ratio=" + ratio +
           ")";
}

std::string fragility_result_repr(const FragilityResult& r) {
    // A result without a path returns here, so its distance is not formatted. Otherwise the two
    // counts come from separate containers: four path nodes and three entries print path_len=4,
    // edges=3.
    if (!r.valid()) return "FragilityResult(no path)";
    return "FragilityResult(distance=" + format_fixed6(r.primary_distance) +
           ", path_len=" + std::to_string(r.primary_path.size()) +
           ", edges=" + std::to_string(r.edge_fragilities.size()) + ")";
}

// A view of an entry inside the result held by `owner`, keeping the owner alive.
py::object entry_view(const EdgeFragility& e, const py::object& owner) {
    // The wrapper holds the address of the entry, not a copy. The entry must therefore be stored
    // inside the object behind owner and must not move while a view exists, so nothing may resize
    // or replace its container once Python has the result.
    return py::cast(&e, py::return_value_policy::reference_internal, owner);
}

std::string alternate_route_repr(const AlternateRouteResult& r) {
    return "AlternateRouteResult(distance=" + format_fixed6(r.distance) + ", stretch=" + format_fixed6(r.stretch) +
           ", sharing=" + format_fixed6(r.sharing) + ")";
}

std::string report_repr(const FragilityValidationReport& r) {
    return std::string("FragilityValidationReport(passed=") + (r.passed ? "True" : "False") +
           ", pairs=" + std::to_string(r.pairs_tested) + ", edges=" + std::to_string(r.edges_tested) +
           ", mismatches=" + std::to_string(r.mismatches) + ")";
}

using Validator = FragilityValidationReport (*)(const ContractionResult&, const ShortcutIndex&, const ArrayGraph&,
                                                FragilityValidationConfig);

// Registers one validator under the given name. The common function pointer type lets both
// validators share this lambda, which captures the pointer and packs the last two arguments into
// the config. The middle field is fixed at 42 and cannot be set from Python: a call with only the
// three objects passes {100, 42, 1e-06}.
void def_validator(py::module_& m, const char* name, Validator fn, const char* doc) {
    m.def(
        name,
        [fn](const ContractionResult& ch, const ShortcutIndex& idx, const ArrayGraph& g, std::uint32_t sample_count,
             double tolerance) { return fn(ch, idx, g, FragilityValidationConfig{sample_count, 42, tolerance}); },
        py::arg("ch").none(false), py::arg("shortcut_index").none(false), py::arg("graph").none(false),
        py::arg("sample_count") = 100, py::arg("tolerance") = 1e-06, doc);
}

}  // namespace

void bind_block_07(py::module_& m) {
    py::class_<EdgeFragility>(m, "EdgeFragility")
        .def_readonly("source", &EdgeFragility::source)
        .def_readonly("target", &EdgeFragility::target)
        .def_readonly("replacement_distance", &EdgeFragility::replacement_distance)
        .def_readonly("fragility_ratio", &EdgeFragility::fragility_ratio)
        .def("__repr__", &edge_fragility_repr);
    // Python can neither construct nor change a result, as no constructor is bound and the fields
    // are read-only. primary_path hands out a copy on each read, while the edge entries are views
    // that rely on the stored ones staying put.
    py::class_<FragilityResult>(m, "FragilityResult")
        .def_readonly("primary_distance", &FragilityResult::primary_distance)
        .def_property_readonly("primary_path", [](const FragilityResult& r) { return r.primary_path; })
        .def_property_readonly("edge_fragilities",
                               [](const py::object& self) {
                                   // The getter takes the Python object instead of a C++ reference
                                   // because entry_view needs it as the owner to keep alive.
                                   const auto& r = self.cast<const FragilityResult&>();
                                   py::list out;
                                   // The list is new on each read but its elements point into the
                                   // result. Appending to the list leaves the result as it was,
                                   // and a single element held by Python keeps the whole result in
                                   // memory.
                                   for (const EdgeFragility& e : r.edge_fragilities) out.append(entry_view(e, self));
                                   return out;
                               })
        .def("valid", &FragilityResult::valid)
        .def("bottleneck_index", &FragilityResult::bottleneck_index)
        .def("bottleneck",
             [](const py::object& self) -> py::object {
                 // A null pointer means there is no entry to show and becomes None, so it has to
                 // be tested before it is dereferenced.
                 const EdgeFragility* e = self.cast<const FragilityResult&>().bottleneck();
                 return e ? entry_view(*e, self) : py::none();
             })
        .def("__repr__", &fragility_result_repr);
    py::class_<AlternateRouteResult>(m, "AlternateRouteResult")
        .def_readonly("distance", &AlternateRouteResult::distance)
        .def_property_readonly("path", [](const AlternateRouteResult& r) { return r.path; })
        .def_readonly("sharing", &AlternateRouteResult::sharing)
        .def_readonly("stretch", &AlternateRouteResult::stretch)
        .def("__repr__", &alternate_route_repr);
}

// Run this before bind_block_09_alternatives. The default configs there are converted to Python
// objects while the functions are being defined, and pybind11 fails at import if their classes are
// not registered by then.
void bind_block_09_head(py::module_& m) {
    py::class_<ViaPathConfig>(m, "ViaPathConfig")
        .def(py::init<>())
        .def_readwrite("max_stretch", &ViaPathConfig::max_stretch)
        .def_readwrite("max_sharing", &ViaPathConfig::max_sharing)
        .def_readwrite("max_alternatives", &ViaPathConfig::max_alternatives);
    py::class_<BernsteinConfig>(m, "BernsteinConfig")
        .def(py::init<>())
        .def_readwrite("epsilon", &BernsteinConfig::epsilon);
}

void bind_block_09(py::module_& m) {
    py::class_<FragilityValidationReport>(m, "FragilityValidationReport")
        .def_readonly("passed", &FragilityValidationReport::passed)
        .def_readonly("pairs_tested", &FragilityValidationReport::pairs_tested)
        .def_readonly("edges_tested", &FragilityValidationReport::edges_tested)
        .def_readonly("mismatches", &FragilityValidationReport::mismatches)
        .def_readonly("max_absolute_error", &FragilityValidationReport::max_absolute_error)
        .def("__repr__", &report_repr);
    m.def(
        "route_fragility",
        [](const ContractionResult& ch, const ShortcutIndex& idx, const ArrayGraph& g, std::uint32_t source,
           std::uint32_t target) { return route_fragility(ch, idx, g, source, target); },
        py::arg("ch").none(false), py::arg("shortcut_index").none(false), py::arg("graph").none(false),
        py::arg("source"), py::arg("target"), py::call_guard<release_lock>(),
        "Compute edge fragility for every edge on the shortest s-t path");
    // Has to come before edge_fragility below, whose default argument is an instance of this
    // class.
    py::class_<EdgeFragilityConfig>(m, "EdgeFragilityConfig")
        .def(py::init<>())
        .def_readwrite("compute_ratio", &EdgeFragilityConfig::compute_ratio)
        .def_readwrite("compute_stranded", &EdgeFragilityConfig::compute_stranded);
    py::class_<EdgeFragilityResult>(m, "EdgeFragilityResult")
        .def_property_readonly("fragility_ratio", [](const EdgeFragilityResult& r) { return to_numpy(r.fragility_ratio); })
        .def_property_readonly("replacement_distance",
                               [](const EdgeFragilityResult& r) { return to_numpy(r.replacement_distance); })
        .def_property_readonly("stranded_count", [](const EdgeFragilityResult& r) { return to_numpy(r.stranded_count); })
        .def_property_readonly("is_bridge", [](const EdgeFragilityResult& r) { return to_numpy_u8(r.is_bridge); });
    m.def(
        "edge_fragility",
        [](const ContractionResult& ch, const ShortcutIndex& idx, const ArrayGraph& g, const EdgeFragilityConfig& cfg) {
            // cfg refers to the caller's Python object, whose fields are writable, so another
            // thread could change them once the lock is gone. A call_guard would release the lock
            // before this body starts, too early for the copy, hence the release by hand
            // afterwards.
            const EdgeFragilityConfig copy = cfg;  // taken while the lock is held
            // Lasts until the lambda returns, so the lock is held again when the result is
            // converted for Python.
            release_lock release;
            return edge_fragility(ch, idx, g, copy);
        },
        py::arg("ch").none(false), py::arg("shortcut_index").none(false), py::arg("graph").none(false),
        py::arg("config") = EdgeFragilityConfig(),
        "Per-edge fragility over the whole graph: path-inflation ratio (INF for bridges) plus stranded cut size, "
        "one entry per edge in CSR order (aligned with Graph.to_coo()).");
    // The pairs become a C++ vector before the lock is released, so the parallel work reads no
    // Python list. Node ids that are negative or do not fit in 32 bits are refused with TypeError
    // during that conversion.
    m.def(
        "batch_fragility",
        [](const ContractionResult& ch, const ShortcutIndex& idx, const ArrayGraph& g,
           const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs) {
            return batch_fragility(ch, idx, g, pairs);
        },
        py::arg("ch").none(false), py::arg("shortcut_index").none(false), py::arg("graph").none(false),
        py::arg("pairs"), py::call_guard<release_lock>(),
        "Batch fragility for multiple O-D pairs (parallelized with OpenMP)");
}

void bind_block_09_alternatives(py::module_& m) {
    // The three functions here set no call_guard, so the config can go in without the copy that
    // edge_fragility makes. Releasing the lock around them would call for the same copy first.
    m.def("find_alternative_routes", &find_alternative_routes, py::arg("ch").none(false), py::arg("source"),
          py::arg("target"), py::arg("config").none(false) = ViaPathConfig(),
          "Find alternative routes via the via-path method");
    m.def("hershberger_suri", &hershberger_suri, py::arg("graph").none(false), py::arg("source"), py::arg("target"),
          "Exact replacement paths via Hershberger-Suri SPT sensitivity analysis");
    m.def("bernstein_approx", &bernstein_approx, py::arg("graph").none(false), py::arg("source"), py::arg("target"),
          py::arg("config").none(false) = BernsteinConfig(),
          "(1+epsilon)-approximate replacement paths via Bernstein's method");
}

void bind_block_09_validators(py::module_& m) {
    def_validator(m, "validate_fragility", &validate_fragility,
                  "Validate route_fragility against naive leave-one-out Dijkstra");
    def_validator(m, "validate_shortcut_interaction", &validate_shortcut_interaction,
                  "Validate blocked CH query against reference Dijkstra on uncontracted graph");
}

void bind_block_18(py::module_& m) {
    py::class_<FilterConfig>(m, "FilterConfig")
        .def(py::init<>())
        .def_readwrite("ch_level_percentile", &FilterConfig::ch_level_percentile)
        .def_readwrite("skip_ratio_threshold", &FilterConfig::skip_ratio_threshold)
        .def_readwrite("use_ch_level_filter", &FilterConfig::use_ch_level_filter)
        .def_readwrite("use_alt_filter", &FilterConfig::use_alt_filter);
    // FragilityResult must already be registered by bind_block_07, or pybind11 rejects this base
    // class at import. The inherited properties receive the derived object, so entry views keep
    // the filtered result alive, and without a __repr__ of its own it prints as
    // FragilityResult(...).
    py::class_<FilteredFragilityResult, FragilityResult>(m, "FilteredFragilityResult")
        .def_readonly("edges_screened", &FilteredFragilityResult::edges_screened)
        .def_readonly("edges_computed", &FilteredFragilityResult::edges_computed);
    m.def("filtered_route_fragility", &filtered_route_fragility, py::arg("ch").none(false),
          py::arg("shortcut_index").none(false), py::arg("graph").none(false), py::arg("landmarks").none(false),
          py::arg("source"), py::arg("target"), py::arg("config") = FilterConfig(),
          "Route fragility with filter-then-verify pipeline");
}

}  // namespace tarvik::py_bind
