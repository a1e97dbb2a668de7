/*
 * Builds smaller graphs by dropping arcs or nodes, and merges the id maps of successive stages.
 * filter_edges chooses arcs first and keeps the nodes they touch; prune_by_levels chooses nodes
 * first and keeps the arcs between them. Both give out new ids in ascending input order and list
 * kept arcs by source, which lets build_graph place them without sorting. compose_stage_mapping
 * then ties a stage's ids back to those of the driver's input.
 */
#include <algorithm>
#include <stdexcept>

#include "structure/simplification.hpp"

namespace tarvik {

namespace {

struct KeptArc {
    std::uint32_t source;  // new ids
    std::uint32_t target;
    double weight;
};

// Counting placement of arcs already listed in CSR order of their (monotone) new sources.
std::shared_ptr<ArrayGraph> build_graph(std::uint32_t k, const std::vector<KeptArc>& arcs, const ArrayGraph& input,
                                        const std::vector<std::uint32_t>& new_to_original) {
    // Sources 0, 0, 2 with k = 3 give counts {0, 2, 0, 1} and then offsets {0, 2, 2, 3}, so node 1
    // has an empty range.
    std::vector<std::uint32_t> offsets(static_cast<std::size_t>(k) + 1, 0);
    for (const auto& a : arcs) ++offsets[a.source + 1];
    for (std::size_t i = 1; i < offsets.size(); ++i) offsets[i] += offsets[i - 1];
    std::vector<std::uint32_t> targets(arcs.size());
    std::vector<double> weights(arcs.size());
    std::vector<std::uint32_t> cursor(offsets.begin(), offsets.end() - 1);
    for (const auto& a : arcs) {
        const std::uint32_t slot = cursor[a.source]++;
        targets[slot] = a.target;
        weights[slot] = a.weight;
    }
    std::vector<Coord> coords(k);
    for (std::uint32_t i = 0; i < k; ++i) {
        const std::uint32_t u = new_to_original[i];
        coords[i] = u < input.coords.size() ? input.coords[u] : Coord{};
    }
    return std::make_shared<ArrayGraph>(std::move(offsets), std::move(targets), std::move(weights), std::move(coords));
}

// Needs r.graph to be set, as the simplified sizes are read from it.
void finish(SimplificationResult& r, const ArrayGraph& input) {
    r.original_nodes = input.node_count();
    r.original_edges = input.edge_count();
    r.simplified_nodes = r.graph->node_count();
    r.simplified_edges = r.graph->edge_count();
}

}  // namespace

SimplificationResult filter_edges(const ArrayGraph& graph, const EdgeFilter& predicate) {
    const std::uint32_t n = graph.node_count();
    struct Accepted {
        std::uint32_t u, v;
        double w;
    };
    // Accepted arcs are held in input ids because new ids can be given out only after the whole
    // scan has shown which nodes are used.
    std::vector<Accepted> accepted;
    std::vector<bool> used(n, false);
    std::uint32_t e = 0;
    for (std::uint32_t u = 0; u < n; ++u) {
        const auto ts = graph.outgoing_targets(u);
        const auto ws = graph.outgoing_weights(u);
        // e advances in the loop header, so a rejected arc still moves it on and it stays equal to
        // the CSR edge index across nodes.
        for (std::size_t i = 0; i < ts.size(); ++i, ++e) {
            if (!predicate(e)) continue;
            accepted.push_back({u, ts[i], ws[i]});
            used[u] = true;
            used[ts[i]] = true;
        }
    }
    SimplificationResult r;
    std::vector<std::uint32_t> new_id(n, INVALID_NODE);
    for (std::uint32_t u = 0; u < n; ++u)
        if (used[u]) {
            new_id[u] = static_cast<std::uint32_t>(r.new_to_original.size());
            r.new_to_original.push_back(u);
            r.original_to_new.emplace(u, new_id[u]);
        }
    std::vector<KeptArc> arcs;
    arcs.reserve(accepted.size());
    for (const auto& a : accepted) arcs.push_back({new_id[a.u], new_id[a.v], a.w});
    r.graph = build_graph(static_cast<std::uint32_t>(r.new_to_original.size()), arcs, graph, r.new_to_original);
    finish(r, graph);
    return r;
}

SimplificationResult prune_by_levels(const ArrayGraph& graph, const std::vector<std::uint32_t>& levels,
                                     double keep_fraction, const NodeSet& protected_nodes) {
    const std::uint32_t n = graph.node_count();
    SimplificationResult r;
    // Keeping everything copies the graph and does not look at levels, so their length goes
    // unchecked. A NaN fraction fails this test and goes on to the threshold.
    if (keep_fraction >= 1.0) {
        r.graph = std::make_shared<ArrayGraph>(graph);
        r.new_to_original.resize(n);
        for (std::uint32_t i = 0; i < n; ++i) {
            r.new_to_original[i] = i;
            r.original_to_new.emplace(i, i);
        }
        finish(r, graph);
        return r;
    }
    // Must come before last is computed, where size - 1 would wrap if levels is empty.
    if (n == 0) {
        r.graph = std::make_shared<ArrayGraph>();
        finish(r, graph);
        return r;
    }
    if (levels.size() < n)
        throw std::invalid_argument("prune_by_ch_level: level array has " + std::to_string(levels.size()) +
                                    " entries but the graph has " + std::to_string(n) + " nodes");
    std::vector<std::uint32_t> sorted(levels);
    std::sort(sorted.begin(), sorted.end());
    const std::size_t last = sorted.size() - 1;
    // raw > 0 here (fractions of 1 or more returned above). A very negative or NaN fraction must
    // clamp to the last index rather than overflow the integer conversion.
    const double raw = (1.0 - keep_fraction) * static_cast<double>(sorted.size());
    // Ten levels 0 to 9 with fraction 0.25 give raw = 7.5, index 7 and threshold 7, so levels 7, 8
    // and 9 stay. Nodes whose level equals the threshold all stay, so ties can keep more nodes
    // than the fraction asks for.
    const std::size_t index = raw < static_cast<double>(last) ? static_cast<std::size_t>(raw) : last;
    const std::uint32_t threshold = sorted[index];

    std::vector<std::uint32_t> new_id(n, INVALID_NODE);
    for (std::uint32_t i = 0; i < n; ++i)
        if (levels[i] >= threshold || protected_nodes.count(i)) {
            new_id[i] = static_cast<std::uint32_t>(r.new_to_original.size());
            r.new_to_original.push_back(i);
            r.original_to_new.emplace(i, new_id[i]);
        }
    std::vector<KeptArc> arcs;
    // new_to_original ascends, so the arcs come out in the source order build_graph expects.
    for (std::uint32_t u : r.new_to_original) {
        const auto ts = graph.outgoing_targets(u);
        const auto ws = graph.outgoing_weights(u);
        for (std::size_t i = 0; i < ts.size(); ++i)
            if (new_id[ts[i]] != INVALID_NODE) arcs.push_back({new_id[u], new_id[ts[i]], ws[i]});
    }
    r.graph = build_graph(static_cast<std::uint32_t>(r.new_to_original.size()), arcs, graph, r.new_to_original);
    finish(r, graph);
    return r;
}

void compose_stage_mapping(std::vector<std::uint32_t> previous, const SimplificationResult& stage,
                           std::vector<std::uint32_t>& running_list,
                           std::unordered_map<std::uint32_t, std::uint32_t>& running_map) {
    running_list.resize(stage.new_to_original.size(), 0);
    running_map.clear();
    for (std::uint32_t i = 0; i < stage.new_to_original.size(); ++i) {
        // With previous {4, 7, 9} and a stage list {2, 0}, running_list becomes {9, 4} and
        // running_map sends 9 to 0 and 4 to 1. An id past the end of previous is kept as it is.
        std::uint32_t x = stage.new_to_original[i];
        if (x < previous.size()) x = previous[x];
        running_list[i] = x;
        running_map[x] = i;
    }
}

}  // namespace tarvik
