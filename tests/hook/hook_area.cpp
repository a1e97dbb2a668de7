// Native-only parts of the area analyses: the incremental shortest-path engine, the county engine's
// hidden options and the record fields Python does not see.
#include <algorithm>
#include <optional>

#include "area/county.hpp"
#include "area/incremental_sssp.hpp"
#include "ch/contraction.hpp"
#include "ch/shortcut_index.hpp"
#include "fragility/parallel.hpp"
#include "hook.hpp"

using namespace tarvik;

namespace {

// Passes each pair through undirected_key, so the hooks below give the engine its blocked edges in
// one key form.
BlockedEdgeSet key_set(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs) {
    BlockedEdgeSet keys;
    for (const auto& [u, v] : pairs) keys.insert(undirected_key(u, v));
    return keys;
}

}  // namespace

TARVIK_HOOK(area_incremental_sssp) {
    m.def("unreachable", [] { return UNREACHABLE; });
    // Row u of the returned adjacency belongs to local node u and keeps the stored edge order as
    // (to, weight) pairs. node_ids is returned beside it, so a test can check the numbering too.
    m.def("local_graph", [](const ArrayGraph& g) {
        const LocalGraph lg = build_local_graph(g);
        std::vector<std::vector<std::pair<std::uint32_t, double>>> adj(lg.node_count);
        for (std::uint32_t u = 0; u < lg.node_count; ++u)
            for (const auto& e : lg.adj[u]) adj[u].emplace_back(e.to, e.weight);
        return py::make_tuple(lg.node_count, adj, lg.node_ids);
    });
    // Runs the static search once on a freshly built local graph, without an IncrementalSSSP
    // object. A test can therefore set its row against the rows that incremental_run reaches by
    // restoring edges.
    m.def("sssp", [](const ArrayGraph& g, std::uint32_t source,
                     const std::vector<std::pair<std::uint32_t, std::uint32_t>>& blocked) {
        return IncrementalSSSP::sssp(build_local_graph(g), source, key_set(blocked));
    });
    // Builds the object with `blocked`, then restores each (u, v, w) of `restores` in order.
    // Returns (baseline rows, [dist rows after construction, after each restore...], final keys).
    // `baseline` (optional) selects the constructor that adopts caller rows.
    m.def(
        "incremental_run",
        [](const ArrayGraph& g, const std::vector<std::uint32_t>& sources,
           const std::vector<std::pair<std::uint32_t, std::uint32_t>>& blocked,
           const std::vector<std::tuple<std::uint32_t, std::uint32_t, double>>& restores,
           std::optional<std::vector<std::vector<double>>> baseline) {
            // The local graph and the key set are named locals declared before the engine object,
            // so they outlive it even if it keeps references to them.
            const LocalGraph lg = build_local_graph(g);
            const BlockedEdgeSet keys = key_set(blocked);
            // An omitted or None baseline arrives as an empty optional and selects the constructor
            // without caller rows. An empty list still counts as a given baseline, because the
            // test is for presence and not for size.
            IncrementalSSSP inc = baseline ? IncrementalSSSP(lg, sources, keys, *baseline)
                                           : IncrementalSSSP(lg, sources, keys);
            // Each level is a full copy of the distance rows, because the same object goes on
            // changing with later restores. Two restores therefore give three levels: the state
            // after construction, then one after each restore.
            std::vector<std::vector<std::vector<double>>> levels{inc.dist};
            for (const auto& [u, v, w] : restores) {
                inc.restore_edge(u, v, w);
                levels.push_back(inc.dist);
            }
            // Sorted so that the returned keys do not depend on the iteration order of the set.
            std::vector<std::uint64_t> left(inc.blocked.begin(), inc.blocked.end());
            std::sort(left.begin(), left.end());
            return py::make_tuple(inc.baseline_dist, levels, left);
        },
        py::arg("graph"), py::arg("sources"), py::arg("blocked"), py::arg("restores"),
        py::arg("baseline") = py::none());
}

namespace {

// Gives county_details and context_details one shared tuple layout: original node, local node,
// outside targets.
py::list entry_points_of(const std::vector<EntryPoint>& eps) {
    py::list out;
    for (const EntryPoint& e : eps) out.append(py::make_tuple(e.original_node, e.local_node, e.outside_targets));
    return out;
}

}  // namespace

TARVIK_HOOK(area_county) {
    // The engine with the two options Python cannot set.
    m.def(
        "county_fragility_native",
        [](const ArrayGraph& g, const ContractionResult& ch, const ShortcutIndex& idx,
           const CountyFragilityConfig& config, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& removed,
           bool skip_spectral) {
            // The config refers to the caller's object, so the two options are set on a copy and
            // the caller's settings stay as they were.
            CountyFragilityConfig copy = config;
            copy.removed_edges = removed;
            copy.skip_spectral = skip_spectral;
            // From here on only C++ objects are touched, so other Python threads may run during
            // the analysis. The lock is taken back when this guard is destroyed on return, before
            // pybind11 converts the result.
            py::gil_scoped_release release;
            return county_fragility_index(g, ch, idx, copy);
        },
        py::arg("graph"), py::arg("ch"), py::arg("shortcut_index"), py::arg("config"), py::arg("removed_edges"),
        py::arg("skip_spectral") = false);
    // One call per removed list, all from one OpenMP parallel loop (as the greedy removal does);
    // returns the composite indices and the sampled (primary, replacement) pairs per call.
    m.def("county_fragility_concurrent",
          [](const ArrayGraph& g, const ContractionResult& ch, const ShortcutIndex& idx,
             const CountyFragilityConfig& config,
             const std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>>& removed_lists) {
              // Sized before the loop so that each iteration writes only its own slot. The vector
              // never grows while threads are running, and the results keep the order of
              // removed_lists whatever order the calls finish in.
              std::vector<CountyFragilityResult> results(removed_lists.size());
              py::gil_scoped_release release;
              // An exception must not leave an OpenMP loop body, so each one is caught in its
              // iteration and recorded with the list index, then raised again once the loop has
              // ended.
              RegionErrors errors;
              const auto count = static_cast<std::int64_t>(removed_lists.size());
#pragma omp parallel for schedule(dynamic, 1)
              // Chunks of one hand out a single list at a time, so a slow list does not hold back
              // others assigned along with it.
              for (std::int64_t i = 0; i < count; ++i) {
                  try {
                      // Each iteration needs its own copy: removed_edges differs per list, and
                      // writing it into a shared config would be a data race.
                      CountyFragilityConfig copy = config;
                      copy.removed_edges = removed_lists[static_cast<std::size_t>(i)];
                      results[static_cast<std::size_t>(i)] = county_fragility_index(g, ch, idx, copy);
                  } catch (...) {
                      errors.record(static_cast<std::uint64_t>(i));
                  }
              }
              // Runs after all iterations have ended. If it throws, unwinding destroys the guard
              // and takes the interpreter lock back before pybind11 turns the error into a Python
              // exception.
              errors.rethrow_if_any();
              std::vector<std::pair<double, std::vector<std::pair<double, double>>>> out;
              for (const auto& r : results) {
                  std::vector<std::pair<double, double>> samples;
                  // Only the first edge's replacement distance is kept. A sample with primary
                  // distance 12 and no edge entries becomes (12, -1), so -1 marks that there was
                  // nothing to report.
                  for (const auto& s : r.sampled_fragilities)
                      samples.emplace_back(s.primary_distance,
                                           s.edge_fragilities.empty() ? -1.0 : s.edge_fragilities[0].replacement_distance);
                  out.emplace_back(r.composite_index, std::move(samples));
              }
              // The output is still plain C++ data, which is why it could be filled without the
              // interpreter lock. Conversion to Python lists follows after the guard is gone.
              return out;
          });
    // Fields of a result that have no Python property.
    m.def("county_details", [](const CountyFragilityResult& r) {
        // Python objects are created inside the loop, so this hook keeps the interpreter lock,
        // unlike the two above.
        py::list routes;
        for (const FragilityResult& f : r.accessibility_routes) {
            std::vector<double> ratios;
            for (const auto& e : f.edge_fragilities) ratios.push_back(e.fragility_ratio);
            routes.append(py::make_tuple(f.primary_path, f.primary_distance, ratios));
        }
        return py::make_tuple(entry_points_of(r.entry_points), r.accessibility_score, routes);
    });
    m.def("context_details", [](const AnalysisContext& c) {
        py::dict d;
        d["working_to_original"] = c.working_to_original;
        d["entry_points"] = entry_points_of(c.entry_points);
        d["bridges"] = c.bridges.bridges;
        // Read by position in Python: the three simplest phases to confuse are told apart only by
        // their place, and the total comes last. The counts below follow the same scheme, nodes
        // before edges for the subgraph and then for the working graph.
        d["seconds"] = std::vector<double>{c.extraction_seconds, c.simplification_seconds, c.bridges_seconds,
                                           c.entry_points_seconds, c.total_seconds};
        d["counts"] = std::vector<std::uint32_t>{c.subgraph_nodes, c.subgraph_edges, c.working_nodes, c.working_edges};
        d["node_ratio"] = c.node_ratio;
        d["subgraph_new_to_original"] = c.subgraph.new_to_original;
        return d;
    });
}
