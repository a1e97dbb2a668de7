// Location fragility and its tiled map.
#include <pybind11/stl.h>

#include <string>

#include "area/location_fragility.hpp"
#include "area/tiled_fragility.hpp"
#include "ch/contraction.hpp"
#include "core/c_numbers.hpp"
#include "core/graph.hpp"
#include "python/bindings.hpp"

namespace tarvik::py_bind {

namespace {

// Prints three scalars and leaves out the curve and the removal sequence, so the text stays on one
// line however large the result is. The sp_edges figure is sp_edges_total, not sp_edges_removed.
std::string location_result_repr(const LocationFragilityResult& r) {
    return "LocationFragilityResult(isolation_risk=" + format_fixed6(r.isolation_risk) +
           ", reachable=" + std::to_string(r.reachable_nodes) + ", sp_edges=" + std::to_string(r.sp_edges_total) + ")";
}

}  // namespace

// Registers the types of the single-location analysis before the function that uses them, so that
// its generated signature shows their Python names.
void bind_block_21(py::module_& m) {
    // There is no export_values(), so the members are reached as SelectionStrategy.MONTE_CARLO and
    // not as names of the module. A plain integer does not convert implicitly: assigning 2 to
    // config.strategy raises a TypeError.
    py::enum_<SelectionStrategy>(m, "SelectionStrategy")
        .value("GREEDY_FRAGILITY", SelectionStrategy::GREEDY_FRAGILITY)
        .value("GREEDY_BETWEENNESS", SelectionStrategy::GREEDY_BETWEENNESS)
        .value("MONTE_CARLO", SelectionStrategy::MONTE_CARLO);

    // A new config starts with the defaults of the C++ struct, and callers overwrite what they
    // need. The setters convert the type and store the value; they check no ranges.
    py::class_<LocationFragilityConfig>(m, "LocationFragilityConfig")
        .def(py::init<>())
        .def_readwrite("center", &LocationFragilityConfig::center)
        .def_readwrite("radius_meters", &LocationFragilityConfig::radius_meters)
        .def_readwrite("angular_bins", &LocationFragilityConfig::angular_bins)
        .def_readwrite("removal_fraction", &LocationFragilityConfig::removal_fraction)
        .def_readwrite("sample_count", &LocationFragilityConfig::sample_count)
        .def_readwrite("strategy", &LocationFragilityConfig::strategy)
        .def_readwrite("monte_carlo_runs", &LocationFragilityConfig::monte_carlo_runs)
        .def_readwrite("betweenness_samples", &LocationFragilityConfig::betweenness_samples)
        .def_readwrite("seed", &LocationFragilityConfig::seed);

    // Python meets these levels as items of LocationFragilityResult.curve. Such an item points
    // into the result and keeps it alive, so it stays usable after the caller drops the result.
    py::class_<LocationKLevel>(m, "LocationKLevel")
        .def_readonly("k", &LocationKLevel::k)
        .def_readonly("mean_isolation_risk", &LocationKLevel::mean_isolation_risk)
        .def_readonly("std_isolation_risk", &LocationKLevel::std_isolation_risk)
        .def_readonly("p50", &LocationKLevel::p50)
        .def_readonly("p90", &LocationKLevel::p90)
        .def_readonly("mean_disconnected_frac", &LocationKLevel::mean_disconnected_frac)
        .def_readonly("mean_distance_inflation", &LocationKLevel::mean_distance_inflation)
        .def_readonly("run_values", &LocationKLevel::run_values);

    // Each read of curve builds a new Python list around the same held levels. Appending to that
    // list leaves the result unchanged, and a loop does better to read the attribute once and keep
    // the list.
    py::class_<LocationFragilityResult>(m, "LocationFragilityResult")
        .def_readonly("isolation_risk", &LocationFragilityResult::isolation_risk)
        .def_readonly("curve", &LocationFragilityResult::curve)  // items refer to the held levels
        .def_readonly("auc_normalized", &LocationFragilityResult::auc_normalized)
        .def_readonly("baseline_isolation_risk", &LocationFragilityResult::baseline_isolation_risk)
        .def_readonly("directional_coverage", &LocationFragilityResult::directional_coverage)
        .def_readonly("directional_fragility", &LocationFragilityResult::directional_fragility)
        .def_readonly("directional_asymmetry", &LocationFragilityResult::directional_asymmetry)
        .def_readonly("removal_sequence", &LocationFragilityResult::removal_sequence)
        .def_readonly("strategy_used", &LocationFragilityResult::strategy_used)
        .def_readonly("reachable_nodes", &LocationFragilityResult::reachable_nodes)
        .def_readonly("sp_edges_total", &LocationFragilityResult::sp_edges_total)
        .def_readonly("sp_edges_removed", &LocationFragilityResult::sp_edges_removed)
        .def_readonly("subgraph_nodes", &LocationFragilityResult::subgraph_nodes)
        .def_readonly("subgraph_edges", &LocationFragilityResult::subgraph_edges)
        .def("__repr__", &location_result_repr);

    // The graph and the hierarchy are passed by reference and read without the lock. Their Python
    // classes offer no setters, so other threads cannot change them through attributes in the
    // meantime.
    m.def(
        "location_fragility",
        [](const ArrayGraph& graph, const ContractionResult& ch, const LocationFragilityConfig& config) {
            // Protects the run from a thread that assigns to the same config object after the next
            // line has let other threads in.
            const LocationFragilityConfig copy = config;  // taken while the interpreter lock is still held
            // Ends with the lambda's scope, so the result is built without the lock but converted
            // to Python with it.
            release_lock release;
            return location_fragility(graph, ch, copy);
        },
        py::arg("graph").none(false), py::arg("ch").none(false), py::arg("config").none(false),
        "Compute isolation risk for a location using Dijkstra + incremental SSSP");
}

// Builds on block 21: the nested location settings need the class registered there by the time
// Python first reads or assigns them.
void bind_block_32(py::module_& m) {
    // The getter of location_config gives a reference into this record, so
    // tile_config.location_config.sample_count = 50 changes the tile config directly. Assigning a
    // whole location config copies it, and later edits to the source object have no effect here.
    py::class_<TileConfig>(m, "TileConfig")
        .def(py::init<>())
        .def_readwrite("min_lat", &TileConfig::min_lat)
        .def_readwrite("max_lat", &TileConfig::max_lat)
        .def_readwrite("min_lon", &TileConfig::min_lon)
        .def_readwrite("max_lon", &TileConfig::max_lon)
        .def_readwrite("tile_size_meters", &TileConfig::tile_size_meters)
        .def_readwrite("location_config", &TileConfig::location_config);

    // A tile taken from TiledFragilityResult.tiles refers to memory inside that result. Keeping
    // one tile therefore keeps the complete map in memory.
    py::class_<TileResult>(m, "TileResult")
        .def_readonly("center", &TileResult::center)
        .def_readonly("fragility", &TileResult::fragility);

    // As with the curve of a single location, reading tiles makes a new list each time. Code that
    // indexes many tiles should store the list in a variable first instead of reading the
    // attribute for each index.
    py::class_<TiledFragilityResult>(m, "TiledFragilityResult")
        .def_readonly("tiles", &TiledFragilityResult::tiles)  // items refer to the held tiles
        .def_readonly("rows", &TiledFragilityResult::rows)
        .def_readonly("cols", &TiledFragilityResult::cols)
        .def_readonly("mean_isolation_risk", &TiledFragilityResult::mean_isolation_risk)
        .def_readonly("max_isolation_risk", &TiledFragilityResult::max_isolation_risk)
        .def_readonly("min_isolation_risk", &TiledFragilityResult::min_isolation_risk)
        .def_readonly("max_risk_location", &TiledFragilityResult::max_risk_location);

    // Unlike location_fragility, this binding neither copies the config nor drops the lock. The
    // two belong together: a release_lock added here would need a private copy of the config,
    // taken before it.
    m.def("tiled_fragility_analysis", &tiled_fragility_analysis, py::arg("graph").none(false),
          py::arg("ch").none(false), py::arg("config").none(false),
          "Run location_fragility across a spatial grid for fragility field mapping");
}

}  // namespace tarvik::py_bind
