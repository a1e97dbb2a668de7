/*
 * Prepares an area once so that its graph, bridges and entry points can be reused. The stages
 * depend on each other in order: the subgraph is cut, optionally contracted into a working graph,
 * and bridges and entry points are then found on that working graph. Ids therefore pass through
 * two maps, from working node to subgraph node to full-graph node.
 */
#include <chrono>

#include "area/accessibility.hpp"
#include "area/county.hpp"
#include "structure/simplification.hpp"

namespace tarvik {

namespace {

// Contraction pays off only above this many nodes.
constexpr std::uint32_t SIMPLIFY_MIN_NODES = 101;

using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point a, Clock::time_point b) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count()) / 1e9;
}

}  // namespace

AnalysisContext build_analysis_context(const ArrayGraph& graph, const ContractionResult&, const ShortcutIndex&,
                                       const AnalysisContextConfig& config) {
    const Clock::time_point start = Clock::now();
    AnalysisContext ctx;
    // Set before the early return, so the context of an empty area also carries it and can be
    // matched against a graph.
    ctx.graph_fingerprint = graph.fingerprint();
    Clock::time_point t0 = Clock::now();
    ctx.subgraph = extract_subgraph(graph, config.boundary, "build_analysis_context");
    ctx.extraction_seconds = seconds_between(t0, Clock::now());
    const SubgraphResult& sub = ctx.subgraph;
    if (!sub.graph || sub.graph->node_count() == 0) return ctx;
    ctx.subgraph_nodes = sub.graph->node_count();
    ctx.subgraph_edges = sub.graph->edge_count();

    if (config.simplify && ctx.subgraph_nodes >= SIMPLIFY_MIN_NODES) {
        t0 = Clock::now();
        SimplificationResult contracted = contract_degree2(*sub.graph, NodeSet{}, NodeSet{}, false);
        ctx.simplification_seconds = seconds_between(t0, Clock::now());
        // If contraction yields no nodes, `simplified` stays false and the subgraph itself is used
        // below.
        if (contracted.graph && contracted.graph->node_count() > 0) {
            ctx.working_graph = std::move(contracted.graph);
            ctx.simplified = true;
            ctx.working_to_original.reserve(contracted.new_to_original.size());
            // Joins the two maps: if working node 3 maps to subgraph node 7, and that to full node
            // 120, entry 3 becomes 120. Out-of-range ids still get a slot, which keeps positions
            // equal to working ids.
            for (std::uint32_t k : contracted.new_to_original)
                ctx.working_to_original.push_back(k < ctx.subgraph_nodes ? sub.new_to_original[k] : INVALID_NODE);
        }
    }
    if (!ctx.simplified) {
        ctx.working_graph = sub.graph;
        ctx.working_to_original = sub.new_to_original;
    }
    ctx.working_nodes = ctx.working_graph->node_count();
    ctx.working_edges = ctx.working_graph->edge_count();
    // The empty-area return above rules out a zero divisor; 150 working nodes from 600 give 0.25.
    ctx.node_ratio = static_cast<double>(ctx.working_nodes) / static_cast<double>(ctx.subgraph_nodes);

    t0 = Clock::now();
    ctx.bridges = find_bridges(*ctx.working_graph);
    ctx.bridges_seconds = seconds_between(t0, Clock::now());

    const Clock::time_point entry_start = Clock::now();
    for (std::uint32_t w = 0; w < ctx.working_nodes && w < ctx.working_to_original.size(); ++w) {
        const std::uint32_t o = ctx.working_to_original[w];
        if (o == INVALID_NODE) continue;
        // Tested against the uncontracted subgraph, so a neighbour that contraction removed still
        // counts as inside.
        std::vector<std::uint32_t> outside = outside_targets_of(graph, o, sub);
        if (!outside.empty()) ctx.entry_points.push_back(EntryPoint{o, w, std::move(outside)});
    }
    const Clock::time_point end = Clock::now();
    ctx.entry_points_seconds = seconds_between(entry_start, end);
    // Covers the fingerprint and the map building too, so it can exceed the sum of the stage
    // times.
    ctx.total_seconds = seconds_between(start, end);
    return ctx;
}

}  // namespace tarvik
