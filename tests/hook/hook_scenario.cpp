// The county options Python cannot see, set and read back, to show that the scenario, ensemble and
// weight-sensitivity options carry them through assignment and into their engine runs.
#include "area/county.hpp"
#include "ch/contraction.hpp"
#include "ch/shortcut_index.hpp"
#include "hook.hpp"
#include "scenario/ensemble.hpp"

using namespace tarvik;

TARVIK_HOOK(scenario_hidden_options) {
    m.def(
        "county_config_with_hidden",
        [](const CountyFragilityConfig& config, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& removed,
           bool skip_spectral) {
            CountyFragilityConfig copy = config;
            copy.removed_edges = removed;
            copy.skip_spectral = skip_spectral;
            return copy;
        },
        py::arg("config"), py::arg("removed_edges"), py::arg("skip_spectral") = false);
    m.def("county_config_hidden", [](const CountyFragilityConfig& config) {
        return py::make_tuple(config.removed_edges, config.skip_spectral);
    });
}

// What an ensemble's runs keep, as ensemble_fragility counts it before its first run, against what
// a run's result holds.
TARVIK_HOOK(ensemble_result_bytes) {
    m.def("ensemble_run_bytes", &ensemble_run_bytes, py::arg("graph"), py::arg("ch"), py::arg("shortcut_index"),
          py::arg("config"), py::arg("exact_routes"));
    m.def("check_ensemble_results", &check_ensemble_results);
    m.def("county_held_bytes", [](const CountyFragilityResult& r) { return held_bytes(r); });
}
