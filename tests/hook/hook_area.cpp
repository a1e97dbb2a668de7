// Native-only parts of the area analyses: the incremental shortest-path engine.
#include <algorithm>
#include <optional>

#include "area/incremental_sssp.hpp"
#include "hook.hpp"

using namespace tarvik;

namespace {

BlockedEdgeSet key_set(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs) {
    BlockedEdgeSet keys;
    for (const auto& [u, v] : pairs) keys.insert(undirected_key(u, v));
    return keys;
}

}  // namespace

TARVIK_HOOK(area_incremental_sssp) {
    m.def("unreachable", [] { return UNREACHABLE; });
    m.def("local_graph", [](const ArrayGraph& g) {
        const LocalGraph lg = build_local_graph(g);
        std::vector<std::vector<std::pair<std::uint32_t, double>>> adj(lg.node_count);
        for (std::uint32_t u = 0; u < lg.node_count; ++u)
            for (const auto& e : lg.adj[u]) adj[u].emplace_back(e.to, e.weight);
        return py::make_tuple(lg.node_count, adj, lg.node_ids);
    });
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
            const LocalGraph lg = build_local_graph(g);
            const BlockedEdgeSet keys = key_set(blocked);
            IncrementalSSSP inc = baseline ? IncrementalSSSP(lg, sources, keys, *baseline)
                                           : IncrementalSSSP(lg, sources, keys);
            std::vector<std::vector<std::vector<double>>> levels{inc.dist};
            for (const auto& [u, v, w] : restores) {
                inc.restore_edge(u, v, w);
                levels.push_back(inc.dist);
            }
            std::vector<std::uint64_t> left(inc.blocked.begin(), inc.blocked.end());
            std::sort(left.begin(), left.end());
            return py::make_tuple(inc.baseline_dist, levels, left);
        },
        py::arg("graph"), py::arg("sources"), py::arg("blocked"), py::arg("restores"),
        py::arg("baseline") = py::none());
}
