/*
 * Exposes disruption analyses to Python: failure rounds, blocked-edge scenarios, hazard zones,
 * cascades, ensembles, weight sensitivity, stochastic failures and closure risk. Per-edge data
 * enters as arrays or sequences and leaves largely as NumPy arrays, while settings and results are
 * bound as classes. The scenario, cascade and stochastic fragility calls copy their config under
 * the interpreter lock and then release it; the remaining functions are bound without a release of
 * their own. The registration functions are split so that a caller can interleave them with
 * others, and their order decides the overload order of edges_in_polygon.
 */
#include <pybind11/stl.h>

#include "python/bindings.hpp"
#include "python/convert.hpp"
#include "scenario/cascade.hpp"
#include "scenario/closure_risk.hpp"
#include "scenario/ensemble.hpp"
#include "scenario/failure_rounds.hpp"
#include "scenario/hazard.hpp"
#include "scenario/scenario.hpp"
#include "scenario/stochastic.hpp"

namespace tarvik::py_bind {

namespace {

// One help text for each registration of edges_in_polygon: this one is used by bind_block_30, the
// next by bind_block_36_scenario. Python's help lists the overloads together, in registration
// order.
constexpr const char* kEdgesInPolygonDoc = "Find graph edges within a polygon (for hazard footprint conversion)";
constexpr const char* kEdgesInPolygonDoc2 = "Find all graph edges whose both endpoints fall within a polygon";

// Both registrations accept the same arguments and run the same body. pybind11 tries overloads in
// the order they were added, so the first one answers a matching call and the second contributes
// its help text.
void def_edges_in_polygon(py::module_& m, const char* doc) {
    // A second m.def under an existing name chains onto that function as a further overload.
    m.def(
        "edges_in_polygon",
        [](const ArrayGraph& graph, const Polygon& polygon) {
            return edges_in_polygon(graph, polygon, "edges_in_polygon");
        },
        py::arg("graph").none(false), py::arg("polygon").none(false), doc);
}

}  // namespace

// Binds the failure-round tools, which fit together: edge_failure_round and
// failure_sequence_from_probabilities each yield a per-edge round array, the form that
// network_disruption takes as failure_round. All three share the CSR edge order, so an array is
// meaningful only with the graph whose edges it follows.
void bind_block_12(py::module_& m) {
    // The array for stranded_round is produced anew on each read of the property, so code that
    // indexes it repeatedly should keep it in a variable.
    py::class_<NetworkDisruption>(m, "NetworkDisruption")
        .def_readonly("severed_fraction", &NetworkDisruption::severed_fraction)
        .def_property_readonly("stranded_round",
                               [](const NetworkDisruption& d) { return to_numpy(d.stranded_round); });
    // The NumPy input is turned into a vector before the analysis sees it. No lock is released
    // here, so the conversion and the computation both run under the interpreter lock.
    m.def(
        "network_disruption",
        [](const ArrayGraph& graph, const in_c_array<double>& failure_round) {
            return network_disruption(graph, flat_to_vector(failure_round));
        },
        py::arg("graph").none(false), py::arg("failure_round"),
        "Per-stage connectivity-loss curve + per-edge stranded round from a per-edge failure_round array (CSR "
        "order; NaN = never removed).");
    // The removal sequence arrives as pairs of unsigned 32-bit integers: [(0, 1), (4, 2)] becomes
    // two pairs, while a negative number or an item that does not have two elements is refused
    // with a TypeError before the body runs.
    m.def(
        "edge_failure_round",
        [](const ArrayGraph& graph, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& seq) {
            return to_numpy(edge_failure_round(graph, seq));
        },
        py::arg("graph").none(false), py::arg("removal_sequence"),
        "Per-edge removal stage (CSR order; NaN = survived) from a greedy removal_sequence.");
    // None of the five arguments has a default, so the caller always states the seed and the
    // ordering mode. The seed is unsigned and a negative one is refused, whereas limit and stages
    // are signed and reach the C++ function as given.
    m.def(
        "failure_sequence_from_probabilities",
        [](const in_c_array<double>& p, std::int32_t limit, std::int32_t stages, std::uint64_t seed,
           bool exposure_order) {
            return to_numpy(failure_sequence_from_probabilities(flat_to_vector(p), limit, stages, seed, exposure_order));
        },
        py::arg("edge_probabilities"), py::arg("limit"), py::arg("stages"), py::arg("seed"), py::arg("exposure_order"),
        "Per-edge failure_round from per-edge probabilities (stochastic realization or exposure order; CSR edge "
        "order).");
}

// Registers the scenario records and their comparison function. It is separate from bind_block_30
// so that the records can be registered just ahead of the hazard functions.
void bind_block_30_head(py::module_& m) {
    // def_readwrite hands out views of the embedded records and copies whole records on assignment,
    // the engine options Python cannot see included.
    py::class_<ScenarioConfig>(m, "ScenarioConfig")
        .def(py::init<>())
        .def_readwrite("baseline", &ScenarioConfig::baseline)
        .def_readwrite("blocked_edges", &ScenarioConfig::blocked_edges)
        .def_readwrite("hazard_footprint", &ScenarioConfig::hazard_footprint);
    // No init is bound, so Python gets this record from C++ and cannot build one. All fields are
    // read-only, the baseline and scenario results among them.
    py::class_<ScenarioResult>(m, "ScenarioResult")
        .def_readonly("baseline", &ScenarioResult::baseline)
        .def_readonly("scenario", &ScenarioResult::scenario)
        .def_readonly("delta_composite", &ScenarioResult::delta_composite)
        .def_readonly("relative_change", &ScenarioResult::relative_change)
        .def_readonly("edges_blocked", &ScenarioResult::edges_blocked)
        .def_readonly("bridges_blocked", &ScenarioResult::bridges_blocked);
    // The graph, the contraction result and the shortcut index are used by reference; only the
    // config is copied. The config has no default, so leaving it out is a TypeError.
    m.def(
        "scenario_fragility",
        [](const ArrayGraph& graph, const ContractionResult& ch, const ShortcutIndex& idx,
           const ScenarioConfig& config) {
            const ScenarioConfig copy = config;  // taken while the interpreter lock is held
            // Has to come after the copy, since other Python threads can change the caller's
            // config from here on. Being the last local, it is destroyed first, so the lock is
            // held again before the result is converted, also when the analysis throws.
            release_lock release;
            return scenario_fragility(graph, ch, idx, copy);
        },
        py::arg("graph").none(false), py::arg("ch").none(false), py::arg("shortcut_index").none(false),
        py::arg("config").none(false), "Compare baseline vs scenario fragility with blocked edges");
}

// Block 30 belongs to the scenario family; the scenario records come just before these two, the
// stochastic, cascade, ensemble and weight-sensitivity registrations just after them.
void bind_block_30(py::module_& m) {
    // Adds the first overload of edges_in_polygon. If bind_block_36_scenario ran earlier, its text
    // would head the help output instead.
    def_edges_in_polygon(m, kEdgesInPolygonDoc);
    // The zones are converted to a C++ vector before the body runs, so a list with an unsuitable
    // item fails with a TypeError and nothing is computed. With baseline left out, 0.0 is passed.
    m.def(
        "hazard_edge_probabilities",
        [](const ArrayGraph& graph, const std::vector<HazardZone>& zones, double baseline) {
            return to_numpy(hazard_edge_probabilities(graph, zones, baseline));
        },
        py::arg("graph").none(false), py::arg("zones"), py::arg("baseline") = 0.0,
        "Per-edge failure probability (CSR order) from (polygon, prob) zones; both endpoints inside, max wins, "
        "bbox-prefiltered.");
}

// Adds the second overload of edges_in_polygon under its own help text. It stands apart from
// bind_block_30 so that it can be called at a different point of module setup.
void bind_block_36_scenario(py::module_& m) { def_edges_in_polygon(m, kEdgesInPolygonDoc2); }

// Registers the cascade, ensemble and weight-sensitivity groups. Within each group the config and
// result classes come before the functions, which the defaults need and which gives the generated
// signatures their Python type names.
void bind_block_30_tail(py::module_& m) {
    py::class_<CascadeFragilityConfig>(m, "CascadeFragilityConfig")
        .def(py::init<>())
        .def_readwrite("alpha", &CascadeFragilityConfig::alpha)
        .def_readwrite("trigger_edges", &CascadeFragilityConfig::trigger_edges)
        .def_readwrite("betweenness_config", &CascadeFragilityConfig::betweenness_config)
        .def_readwrite("max_iterations", &CascadeFragilityConfig::max_iterations);
    // The failed_edges getter returns by value, so each read copies the member; the other fields
    // are plain read-only attributes.
    py::class_<CascadeFragilityResult>(m, "CascadeFragilityResult")
        .def_readonly("cascade_size", &CascadeFragilityResult::cascade_size)
        .def_readonly("cascade_fraction", &CascadeFragilityResult::cascade_fraction)
        .def_readonly("largest_component_fraction", &CascadeFragilityResult::largest_component_fraction)
        .def_readonly("iterations", &CascadeFragilityResult::iterations)
        .def_readonly("trigger_size", &CascadeFragilityResult::trigger_size)
        .def_property_readonly("failed_edges", [](const CascadeFragilityResult& r) { return r.failed_edges; });
    py::class_<CascadeAlphaPoint>(m, "CascadeAlphaPoint")
        .def_readonly("alpha", &CascadeAlphaPoint::alpha)
        .def_readonly("cascade_fraction", &CascadeAlphaPoint::cascade_fraction)
        .def_readonly("iterations", &CascadeAlphaPoint::iterations);
    // The config may be omitted; the call then uses one default object made at registration, which
    // is copied like any other config and so is never altered by a run.
    m.def(
        "cascade_fragility",
        [](const ArrayGraph& graph, const CascadeFragilityConfig& config) {
            const CascadeFragilityConfig copy = config;  // taken while the interpreter lock is held
            release_lock release;
            return cascade_fragility(graph, copy);
        },
        py::arg("graph").none(false), py::arg("config").none(false) = CascadeFragilityConfig{},
        "Motter-Lai cascading edge failure (experimental, topological). Load = betweenness, capacity = "
        "(1+alpha)*initial_load; iterate to a fixed point. Reports cascade fraction and "
        "largest_component_fraction. NOT a physical/flow model (see DD-6).");
    m.def(
        "cascade_vs_alpha",
        [](const ArrayGraph& graph, const CascadeFragilityConfig& config, const std::vector<double>& alphas) {
            // Not const, unlike the copy in cascade_fragility, because it is moved into the sweep
            // below; a const object could not be moved from.
            CascadeFragilityConfig copy = config;
            // Follows the config copy for the same reason as in cascade_fragility: the caller's
            // object may change once the lock is released.
            release_lock release;
            return cascade_vs_alpha(graph, std::move(copy), alphas);
        },
        py::arg("graph").none(false), py::arg("config").none(false), py::arg("alphas"),
        "Sweep alpha: cascade fraction + iteration count per tolerance value.");

    py::class_<EnsembleConfig>(m, "EnsembleConfig")
        .def(py::init<>())
        .def_readwrite("base_config", &EnsembleConfig::base_config)
        .def_readwrite("num_runs", &EnsembleConfig::num_runs)
        .def_readwrite("base_seed", &EnsembleConfig::base_seed);
    // The ensemble getter receives the Python object so that views_of gets both the vector and its
    // owner. The summary statistics are read directly as attributes.
    py::class_<UncertaintyResult>(m, "UncertaintyResult")
        .def_property_readonly(
            "ensemble",
            [](py::object self) { return views_of(self.cast<const UncertaintyResult&>().ensemble, self); })
        .def_readonly("mean_composite", &UncertaintyResult::mean_composite)
        .def_readonly("std_composite", &UncertaintyResult::std_composite)
        .def_readonly("min_composite", &UncertaintyResult::min_composite)
        .def_readonly("max_composite", &UncertaintyResult::max_composite)
        .def_readonly("composite_p25", &UncertaintyResult::composite_p25)
        .def_readonly("composite_p50", &UncertaintyResult::composite_p50)
        .def_readonly("composite_p75", &UncertaintyResult::composite_p75)
        .def_readonly("coefficient_of_variation", &UncertaintyResult::coefficient_of_variation);
    // Bound directly, so the binding makes no config copy and does not release the lock. Adding a
    // release here would also call for copying the config first, as cascade_fragility does.
    m.def("ensemble_fragility", &ensemble_fragility, py::arg("graph").none(false), py::arg("ch").none(false),
          py::arg("shortcut_index").none(false), py::arg("config").none(false),
          "Run county_fragility_index N times with different seeds for variance estimation");

    py::class_<WeightSensitivityConfig>(m, "WeightSensitivityConfig")
        .def(py::init<>())
        .def_readwrite("base_config", &WeightSensitivityConfig::base_config)
        .def_readwrite("perturbation_range", &WeightSensitivityConfig::perturbation_range)
        .def_readwrite("grid_points", &WeightSensitivityConfig::grid_points);
    // The members leave in different ways: weight_grid as views that belong to this result,
    // composite_values as a fresh copy on each read, and the remaining fields as read-only
    // attributes.
    py::class_<WeightSensitivityResult>(m, "WeightSensitivityResult")
        .def_readonly("sensitivity_bridge", &WeightSensitivityResult::sensitivity_bridge)
        .def_readonly("sensitivity_connectivity", &WeightSensitivityResult::sensitivity_connectivity)
        .def_readonly("sensitivity_accessibility", &WeightSensitivityResult::sensitivity_accessibility)
        .def_readonly("sensitivity_fragility", &WeightSensitivityResult::sensitivity_fragility)
        .def_readonly("composite_min", &WeightSensitivityResult::composite_min)
        .def_readonly("composite_max", &WeightSensitivityResult::composite_max)
        .def_property_readonly(
            "weight_grid",
            [](py::object self) {
                // Passing self hands over the Python owner of the grid; the C++ reference alone
                // would not identify the object that the views depend on.
                return views_of(self.cast<const WeightSensitivityResult&>().weight_grid, self);
            })
        .def_property_readonly("composite_values",
                               [](const WeightSensitivityResult& r) { return r.composite_values; });
    // Like ensemble_fragility, this is bound with no wrapper, and its config is required. None is
    // refused for all four arguments.
    m.def("weight_sensitivity", &weight_sensitivity, py::arg("graph").none(false), py::arg("ch").none(false),
          py::arg("shortcut_index").none(false), py::arg("config").none(false),
          "One-at-a-time weight perturbation analysis for composite index stability");
}

// Registers the stochastic group in dependency order: the target enum, the config that exposes it,
// the result, and last the function, whose default config can be converted only once its class is
// known.
void bind_block_30_stochastic(py::module_& m) {
    py::enum_<StochasticTarget>(m, "StochasticTarget")
        .value("OD_DISTANCE_INFLATION", StochasticTarget::OD_DISTANCE_INFLATION)
        .value("LOCATION_ISOLATION", StochasticTarget::LOCATION_ISOLATION)
        .value("INTER_REGION", StochasticTarget::INTER_REGION);
    // The init gives a config with the C++ defaults, the same starting state that
    // stochastic_fragility uses when its config is omitted.
    py::class_<StochasticFragilityConfig>(m, "StochasticFragilityConfig")
        .def(py::init<>())
        .def_readwrite("monte_carlo_runs", &StochasticFragilityConfig::monte_carlo_runs)
        .def_readwrite("seed", &StochasticFragilityConfig::seed)
        .def_readwrite("target", &StochasticFragilityConfig::target)
        .def_readwrite("od_sample_count", &StochasticFragilityConfig::od_sample_count)
        .def_readwrite("center", &StochasticFragilityConfig::center)
        .def_readwrite("od_pairs", &StochasticFragilityConfig::od_pairs)
        .def_readwrite("exceedance_thresholds", &StochasticFragilityConfig::exceedance_thresholds);
    // Offers the summary values next to the per-run and per-edge data, all read-only. Python
    // cannot construct it, since no init is bound.
    py::class_<StochasticFragilityResult>(m, "StochasticFragilityResult")
        .def_readonly("mean", &StochasticFragilityResult::mean)
        .def_readonly("std_dev", &StochasticFragilityResult::std_dev)
        .def_readonly("p50", &StochasticFragilityResult::p50)
        .def_readonly("p90", &StochasticFragilityResult::p90)
        .def_readonly("p99", &StochasticFragilityResult::p99)
        .def_readonly("mean_disconnected_fraction", &StochasticFragilityResult::mean_disconnected_fraction)
        .def_readonly("exceedance", &StochasticFragilityResult::exceedance)
        .def_readonly("run_values", &StochasticFragilityResult::run_values)
        .def_readonly("run_disconnected", &StochasticFragilityResult::run_disconnected)
        .def_readonly("edge_failure_frequency", &StochasticFragilityResult::edge_failure_frequency)
        .def_readonly("runs", &StochasticFragilityResult::runs)
        .def_readonly("probe_pairs", &StochasticFragilityResult::probe_pairs);
    // The edge probabilities are a required argument of their own, placed before the optional
    // config, so the same config can be reused with different probability sets.
    m.def(
        "stochastic_fragility",
        [](const ArrayGraph& graph, const ContractionResult& ch, const ShortcutIndex& idx,
           const std::vector<double>& probabilities, const StochasticFragilityConfig& config) {
            const StochasticFragilityConfig copy = config;  // taken while the interpreter lock is held
            // The config copy is complete before this point, and the probabilities were converted
            // before the body began; the Monte Carlo work then runs without blocking other Python
            // threads.
            release_lock release;
            return stochastic_fragility(graph, ch, idx, probabilities, copy);
        },
        py::arg("graph").none(false), py::arg("ch").none(false), py::arg("shortcut_index").none(false),
        py::arg("edge_probabilities"), py::arg("config").none(false) = StochasticFragilityConfig{},
        "Distribution of fragility under independent per-edge failures (edge fails w.p. edge_probabilities[e]). "
        "Monte Carlo over realizations; measures distance inflation + disconnection across probe O-D pairs. Feed "
        "floodplain / hazard-derived probabilities in as the array.");
}

// Registers closure-risk classification and the multipliers derived from it. The config class has
// to precede classify_closure_risk, whose default is an instance of it.
void bind_block_23(py::module_& m) {
    py::enum_<ClosureRiskTier>(m, "ClosureRiskTier")
        .value("LOW", ClosureRiskTier::LOW)
        .value("MODERATE", ClosureRiskTier::MODERATE)
        .value("HIGH", ClosureRiskTier::HIGH)
        .value("SEVERE", ClosureRiskTier::SEVERE);
    // There are two ways to get a config in Python: the plain constructor and the static
    // defaults(). When config is omitted, classify_closure_risk uses defaults().
    py::class_<ClosureRiskConfig>(m, "ClosureRiskConfig")
        .def(py::init<>())
        .def_readwrite("moderate_elevation", &ClosureRiskConfig::moderate_elevation)
        .def_readwrite("high_elevation", &ClosureRiskConfig::high_elevation)
        .def_readwrite("severe_elevation", &ClosureRiskConfig::severe_elevation)
        .def_static("defaults", &ClosureRiskConfig::defaults);
    // The edge_tiers getter copies the member on each read, so keep the returned value when
    // looking at many edges.
    py::class_<ClosureRiskData>(m, "ClosureRiskData")
        .def_property_readonly("edge_tiers", [](const ClosureRiskData& r) { return r.edge_tiers; })
        .def("tier_fraction", &ClosureRiskData::tier_fraction, py::arg("tier"));
    // Both defaults are evaluated once, at registration. Leaving out edge_labels passes an empty
    // list, while elevation has to be given and may not be None.
    m.def("classify_closure_risk", &classify_closure_risk, py::arg("graph").none(false),
          py::arg("elevation").none(false), py::arg("edge_labels") = std::vector<std::string>{},
          py::arg("config").none(false) = ClosureRiskConfig::defaults(),
          "Classify closure risk tier for every edge");
    // The three multipliers can be overridden separately by keyword. The default of 1.0 for
    // tier1_multiplier leaves a weight unchanged when multiplied, while 1.5 and 3.0 turn a weight
    // of 10 into 15 and 30.
    m.def("seasonal_weight_multipliers", &seasonal_weight_multipliers, py::arg("risk").none(false),
          py::arg("tier1_multiplier") = 1.0, py::arg("tier2_multiplier") = 1.5, py::arg("tier3_multiplier") = 3.0,
          "Compute seasonal weight multipliers from closure risk tiers");
}

}  // namespace tarvik::py_bind
