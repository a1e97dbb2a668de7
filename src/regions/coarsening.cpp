/*
 * Shrinks a graph to one node per region, where coarse node i is region i of the assignment. The
 * assignment supplies names and node counts, the border summaries supply the coarse arcs, and a
 * walk over the original graph supplies internal arc counts and centroids. Input checks run before
 * any of this because region indices and border keys serve as array positions. The arcs are
 * gathered in a list and turned into the final graph in the last step.
 */
#include "regions/coarsening.hpp"

#include <algorithm>
#include <stdexcept>

#include "regions/arc_list.hpp"

namespace tarvik {

namespace {

// The border summaries arrive separately from the assignment, so they may stem from another region
// list. Their keys become coarse node ids, which must lie below r.
void check_inputs(const ArrayGraph& graph, const RegionAssignment& a, const BorderEdgeResult& border) {
    check_assignment_matches(graph, a, "coarsen_graph");
    const std::size_t r = a.regions.size();
    // A longer list is accepted; only its first r entries are copied later.
    if (a.region_node_counts.size() < r)
        throw std::invalid_argument("coarsen_graph: region_node_counts has " + std::to_string(a.region_node_counts.size()) +
                                    " entries for " + std::to_string(r) + " regions");
    for (const auto& [key, s] : border.summaries) {
        const auto in_range = [r](std::int32_t x) { return x >= 0 && static_cast<std::size_t>(x) < r; };
        if (!in_range(key.region_a) || !in_range(key.region_b))
            throw std::invalid_argument("coarsen_graph: border pair (" + std::to_string(key.region_a) + ", " +
                                        std::to_string(key.region_b) + ") is out of range (" + std::to_string(r) +
                                        " regions)");
    }
}

}  // namespace

CoarseningResult coarsen_graph(const ArrayGraph& graph, const RegionAssignment& a, const BorderEdgeResult& border,
                               const CoarseningConfig& config) {
    CoarseningResult out;
    const std::size_t r = a.regions.size();
    // Without regions the function returns before the checks, so a mismatched assignment is not
    // reported and the graph pointer stays null.
    if (r == 0) return out;
    check_inputs(graph, a, border);
    const auto regions = static_cast<std::uint32_t>(r);

    out.node_to_region.resize(r);
    out.region_labels.reserve(r);
    out.region_ids.reserve(r);
    for (std::uint32_t i = 0; i < regions; ++i) {
        out.node_to_region[i] = i;
        out.region_labels.push_back(a.regions[i].label);
        out.region_ids.push_back(a.regions[i].region_id);
    }
    out.node_counts.assign(a.region_node_counts.begin(), a.region_node_counts.begin() + static_cast<std::ptrdiff_t>(r));

    const auto& idx = a.region_index;
    // Counts directed arcs: a street stored as two arcs inside a region adds 2, a self-loop adds
    // 1.
    out.internal_edge_counts.assign(r, 0);
    for (std::uint32_t u = 0; u < graph.node_count(); ++u) {
        const std::int32_t ru = idx[u];
        if (ru < 0) continue;
        for (const std::uint32_t v : graph.outgoing_targets(u))
            if (idx[v] == ru) ++out.internal_edge_counts[static_cast<std::size_t>(ru)];
    }

    std::vector<WeightedArc> arcs;
    arcs.reserve(2 * border.summaries.size());
    for (const auto& [key, s] : border.summaries) {
        // The threshold applies to the summary's arc count. As summarize_border_edges counts both
        // directions, one arc each way already meets a minimum of 2.
        if (s.edge_count < config.min_border_edges) continue;
        const double w = (config.weight_source == 1 && s.alternate_weight > 0.0) ? s.alternate_weight : s.min_weight;
        const auto x = static_cast<std::uint32_t>(key.region_a), y = static_cast<std::uint32_t>(key.region_b);
        // The summary has no direction, so the pair is joined both ways with the same weight.
        arcs.push_back({x, y, w});
        arcs.push_back({y, x, w});
    }

    std::vector<Coord> coords;
    if (config.compute_centroids) {
        coords.assign(r, Coord{0.0, 0.0});
        // Counts only members that have a coordinate; dividing by node_counts would pull the mean
        // towards zero. Latitudes 10 and 20 plus one node without a coordinate give 30 / 2 = 15,
        // not 30 / 3 = 10.
        std::vector<std::uint32_t> counts(r, 0);
        for (std::uint32_t u = 0; u < graph.node_count(); ++u) {
            const std::int32_t ru = idx[u];
            if (ru < 0) continue;
            const auto c = graph.node_coordinate(u);
            if (!c) continue;
            coords[static_cast<std::size_t>(ru)].lat += c->lat;
            coords[static_cast<std::size_t>(ru)].lon += c->lon;
            ++counts[static_cast<std::size_t>(ru)];
        }
        for (std::size_t i = 0; i < r; ++i) {
            // Avoids dividing by zero; a region with no located member stays at (0, 0).
            if (counts[i] == 0) continue;
            coords[i].lat /= counts[i];
            coords[i].lon /= counts[i];
        }
    }
    out.graph = graph_from_arcs(r, std::move(arcs), std::move(coords));
    return out;
}

}  // namespace tarvik
