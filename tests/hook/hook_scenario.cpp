// The county options Python cannot see, set and read back, to show that the scenario, ensemble and
// weight-sensitivity options carry them through assignment and into their engine runs.
#include "area/county.hpp"
#include "hook.hpp"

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
