#include "core/subgraph.hpp"

#include "core/ring_index.hpp"

namespace tarvik {

SubgraphResult extract_subgraph(const ArrayGraph& graph, const Polygon& boundary, const char* fn) {
    check_finite_polygon(fn, "boundary", boundary.vertices);
    const std::uint32_t n = graph.node_count();
    SubgraphResult out;
    std::vector<std::uint32_t>& kept = out.new_to_original;
    kept.reserve(n / 4);
    // Dense lookup for the arc pass; the hash map is only the result's own view of it.
    std::vector<std::uint32_t> new_id;
    if (graph.has_coordinates() && graph.coords.size() == n) {
        const RingIndex ring(boundary.vertices);
        new_id.assign(n, INVALID_NODE);
        for (std::uint32_t u = 0; u < n; ++u)
            if (ring.contains(graph.coords[u])) {
                new_id[u] = static_cast<std::uint32_t>(kept.size());
                kept.push_back(u);
            }
    }
    const auto k = static_cast<std::uint32_t>(kept.size());
    out.original_to_new.reserve(k);
    for (std::uint32_t i = 0; i < k; ++i) out.original_to_new.emplace(kept[i], i);

    // Kept nodes are visited in ascending new id, so appending their inside arcs in CSR order is
    // already the stable placement by source.
    std::vector<std::uint32_t> offsets(static_cast<std::size_t>(k) + 1, 0);
    std::vector<std::uint32_t> targets;
    std::vector<double> weights;
    std::vector<Coord> coords;
    coords.reserve(k);
    for (std::uint32_t i = 0; i < k; ++i) {
        const std::uint32_t u = kept[i];
        const auto ts = graph.outgoing_targets(u);
        const auto ws = graph.outgoing_weights(u);
        for (std::size_t a = 0; a < ts.size(); ++a) {
            const std::uint32_t v = new_id[ts[a]];
            if (v == INVALID_NODE) continue;
            targets.push_back(v);
            weights.push_back(ws[a]);
        }
        offsets[i + 1] = static_cast<std::uint32_t>(targets.size());
        coords.push_back(graph.coords[u]);
    }
    out.graph = std::make_shared<ArrayGraph>(std::move(offsets), std::move(targets), std::move(weights),
                                             std::move(coords));
    return out;
}

}  // namespace tarvik
