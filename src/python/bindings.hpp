#pragma once
// Registration blocks of the module, called by define_bindings in a fixed order.
#include <pybind11/pybind11.h>

namespace tarvik::py_bind {
namespace py = pybind11;

void define_bindings(py::module_& m);

// Lets go of the interpreter lock for a call that touches no Python object meanwhile, as
// py::gil_scoped_release does (py::call_guard<release_lock>() for a whole call, or a local for the
// part that touches none), and takes it back at the end; but once the interpreter finalizes (a
// daemon thread still inside a call while the interpreter exits), the thread waits, without the
// lock, until the process exits, as a thread blocked in os.write does. A forced unwind (a thread
// ended by pthread_cancel while it takes the lock back) goes on through the destructor.
class release_lock {
public:
    release_lock();
    release_lock(const release_lock&) = delete;
    release_lock& operator=(const release_lock&) = delete;
    ~release_lock() noexcept(false);

private:
    PyThreadState* state_;
};

// Blocks are weak: a subsystem that is not built in leaves its symbol null and define_bindings
// skips it, so every binding file only defines the blocks it owns.
[[gnu::weak]] void bind_block_00(py::module_& m);  // module docstring
[[gnu::weak]] void bind_block_01(py::module_& m);  // RouteResult
[[gnu::weak]] void bind_block_02(py::module_& m);  // ValidationReport
[[gnu::weak]] void bind_block_03(py::module_& m);  // Graph
[[gnu::weak]] void bind_block_04(py::module_& m);  // CH, CHQuery, build_ch, route
[[gnu::weak]] void bind_block_05(py::module_& m);  // validate, make_grid_graph, make_random_graph, make_tree_with_bridges
[[gnu::weak]] void bind_block_06(py::module_& m);  // dijkstra_pair, DijkstraResult, dijkstra, reconstruct_path
[[gnu::weak]] void bind_block_07(py::module_& m);  // EdgeFragility, FragilityResult, AlternateRouteResult
[[gnu::weak]] void bind_block_08(py::module_& m);  // ShortcutIndex
[[gnu::weak]] void bind_block_09_head(py::module_& m);  // ViaPathConfig, BernsteinConfig
[[gnu::weak]] void bind_block_09(py::module_& m);  // FragilityValidationReport, route/edge/batch fragility
[[gnu::weak]] void bind_block_09_alternatives(py::module_& m);  // find_alternative_routes, hershberger_suri, bernstein_approx
[[gnu::weak]] void bind_block_09_validators(py::module_& m);  // validate_fragility, validate_shortcut_interaction
[[gnu::weak]] void bind_block_10(py::module_& m);  // Polygon, Coord, SubgraphResult, extract_subgraph
[[gnu::weak]] void bind_block_11(py::module_& m);  // algebraic_connectivity, BetweennessConfig, BetweennessResult, edge_betweenness
[[gnu::weak]] void bind_block_12(py::module_& m);  // NetworkDisruption and failure rounds
[[gnu::weak]] void bind_block_13_geometry(py::module_& m);  // simplify_edge_geometry (first in block 13)
[[gnu::weak]] void bind_block_13(py::module_& m);  // graph_from_endpoints
[[gnu::weak]] void bind_block_14(py::module_& m);  // capacity_weighted_importance, Kirchhoff index, natural connectivity
[[gnu::weak]] void bind_block_15(py::module_& m);  // county fragility and analysis contexts
[[gnu::weak]] void bind_block_16(py::module_& m);  // BridgeResult, EdgeBridgeInfo, bridge_edge_info
[[gnu::weak]] void bind_block_17(py::module_& m);  // LandmarkData, precompute_landmarks
[[gnu::weak]] void bind_block_18(py::module_& m);  // FilterConfig, FilteredFragilityResult, filtered_route_fragility
[[gnu::weak]] void bind_block_19(py::module_& m);  // SamplingConfig, stratified_sample
[[gnu::weak]] void bind_block_20(py::module_& m);  // CHBuildConfig, build_ch_with_config
[[gnu::weak]] void bind_block_21(py::module_& m);  // SelectionStrategy and location fragility
[[gnu::weak]] void bind_block_22(py::module_& m);  // ElevationData and its files
[[gnu::weak]] void bind_block_23(py::module_& m);  // closure risk
[[gnu::weak]] void bind_block_24(py::module_& m);  // SnapQualityReport, snap_quality
[[gnu::weak]] void bind_block_25(py::module_& m);  // StageReport, DegradationReport
[[gnu::weak]] void bind_block_26(py::module_& m);  // EdgeGeometry
[[gnu::weak]] void bind_block_27(py::module_& m);  // SimplificationConfig, SimplificationResult, simplify_graph
[[gnu::weak]] void bind_block_28(py::module_& m);  // EdgeCategoryLabels, EdgeFilter, make_category_filter
[[gnu::weak]] void bind_block_29(py::module_& m);  // BridgeType, BridgeClassification, classify_bridges
[[gnu::weak]] void bind_block_30_head(py::module_& m);  // ScenarioConfig, ScenarioResult, scenario_fragility
[[gnu::weak]] void bind_block_30(py::module_& m);  // edges_in_polygon (first overload), hazard_edge_probabilities
[[gnu::weak]] void bind_block_30_stochastic(py::module_& m);  // StochasticTarget, stochastic fragility
[[gnu::weak]] void bind_block_30_tail(py::module_& m);  // cascade, ensemble, weight sensitivity
[[gnu::weak]] void bind_block_31(py::module_& m);  // EdgeConfidence
[[gnu::weak]] void bind_block_32(py::module_& m);  // tiled fragility
[[gnu::weak]] void bind_block_33(py::module_& m);  // progressive fragility
[[gnu::weak]] void bind_block_34(py::module_& m);  // SamplingStrategy, SamplerConfig, EdgeSampler
[[gnu::weak]] void bind_block_35(py::module_& m);  // regions, GeoJSON, boundary nodes, border summaries
[[gnu::weak]] void bind_block_35_coarsening(py::module_& m);  // CoarseningConfig, CoarseningResult, coarsen_graph
[[gnu::weak]] void bind_block_36_ch(py::module_& m);  // BlockedCHQuery
[[gnu::weak]] void bind_block_36_scenario(py::module_& m);  // edges_in_polygon (second overload)
[[gnu::weak]] void bind_block_36_core(py::module_& m);  // outgoing_edges
[[gnu::weak]] void bind_block_37(py::module_& m);  // OpenStreetMap loading and capacity
[[gnu::weak]] void bind_block_38(py::module_& m);  // GeoJSON and JSON Lines writers
[[gnu::weak]] void bind_block_39(py::module_& m);  // HAS_ARROW, HAS_OPENMP, max_threads, set_max_threads
[[gnu::weak]] void bind_block_40(py::module_& m);  // save_region_assignment, load_region_assignment
[[gnu::weak]] void bind_block_40_reduced(py::module_& m);  // ReducedGraphConfig, Centrality, ReducedGraph, build_reduced_geography_graph
[[gnu::weak]] void bind_block_41(py::module_& m);  // inter-region fragility
[[gnu::weak]] void bind_block_42(py::module_& m);  // dataset enums, DatasetInfo, dataset_catalog
[[gnu::weak]] void bind_block_42_configs(py::module_& m);  // ItdkLinkExpansion, ItdkConfig, GtfsCapacityModel, GtfsConfig
[[gnu::weak]] void bind_block_42_power(py::module_& m);  // load_gridsfm_network, load_opfdata_graph
[[gnu::weak]] void bind_block_42_tail(py::module_& m);  // OpenFlights, CAIDA ITDK and GTFS loaders

}  // namespace tarvik::py_bind
