/*
 * Validates the options, cuts the area out of the graph, builds the candidate list, fixes the
 * number of removals and hands over to one of three strategies, then condenses the returned curve
 * into summary figures. Filters and the sampler work on subgraph edge indices while strategies
 * receive original node ids, so candidates are selected by position in CSR order and passed on as
 * id pairs. Early returns leave the curve empty but keep the figures gathered so far.
 */
#include "scenario/progressive.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "core/count_bounds.hpp"
#include "fragility/route_fragility.hpp"

namespace tarvik {

namespace {

constexpr const char* FN = "progressive_fragility";
constexpr double JUMP_SCALE = 0.01;

[[noreturn]] void reject(const char* what) { throw std::invalid_argument(std::string(FN) + ": " + what); }

void check_config(const ProgressiveFragilityConfig& config) {
    if (config.base_config.boundary.vertices.size() < 3) reject("boundary polygon must have at least 3 vertices");
    // A k_max of 0 is accepted when a positive share is given; the negated comparison makes a NaN
    // share count as absent.
    if (config.k_max == 0 && !(config.k_max_fraction > 0.0f))
        reject("k_max must be > 0 or k_max_fraction must be > 0");
    if (config.selection_strategy == SelectionStrategy::MONTE_CARLO && config.monte_carlo_runs == 0)
        reject("monte_carlo_runs must be > 0 for MONTE_CARLO strategy");
    if (config.selection_strategy == SelectionStrategy::MONTE_CARLO)
        check_count_bound(FN, "monte_carlo_runs", config.monte_carlo_runs, kMaxMonteCarloRuns);
    check_county_config(FN, config.base_config);
    if (config.selection_strategy != SelectionStrategy::GREEDY_FRAGILITY && config.base_config.od_sample_count == 0)
        reject("od_sample_count must be > 0 for MC/greedy-betweenness");
}

// Every arc of the area as original (source, target) ids; position e is subgraph CSR edge e.
Candidates all_edges(const SubgraphResult& sub) {
    // Expects sub.graph to be set, which progressive_fragility checks before it asks for
    // candidates.
    const ArrayGraph& g = *sub.graph;
    Candidates edges;
    edges.reserve(g.edge_count());
    for (std::uint32_t u = 0; u < g.node_count(); ++u)
        for (std::uint32_t v : g.outgoing_targets(u)) edges.emplace_back(sub.new_to_original[u], sub.new_to_original[v]);
    return edges;
}

Candidates candidate_edges(const ProgressiveFragilityConfig& config, const SubgraphResult& sub) {
    Candidates edges = all_edges(sub);
    if (config.sampler_config) {
        SamplerConfig sc = *config.sampler_config;
        if (config.edge_filter) {
            // Both filters are copied into the new one: a reference to sc.edge_filter would end up
            // calling itself once the assignment below replaces it. An edge must pass both, the
            // sampler's own being optional.
            const EdgeFilter outer = config.edge_filter;
            const EdgeFilter own = sc.edge_filter;
            sc.edge_filter = EdgeFilter([outer, own](std::uint32_t e) { return outer(e) && (!own || own(e)); });
        }
        Candidates drawn;
        for (std::uint32_t e : EdgeSampler(*sub.graph).sample(sc))
            if (e < edges.size()) drawn.push_back(edges[e]);
        return drawn;
    }
    if (config.edge_filter) {
        Candidates kept;
        for (std::uint32_t e = 0; e < edges.size(); ++e)
            if (config.edge_filter(e)) kept.push_back(edges[e]);
        return kept;
    }
    return edges;
}

// Number of removals for n >= 2 candidates: the share k_max_fraction of n (product in single
// precision, truncated) or k_max, at most n - 1. A product beyond the candidate count is clamped
// before any conversion, so huge or infinite shares give n - 1.
std::uint32_t removal_count(const ProgressiveFragilityConfig& config, std::size_t n) {
    // For 10 candidates this is 9. A share of 0.25 then gives 2.5, so 2 removals; a share of 1
    // gives 10, which is not below 9, so 9; a share of 0.05 gives 0.5, so 0, and the caller
    // returns without running a strategy.
    const auto most = static_cast<std::uint32_t>(std::min<std::size_t>(n - 1, INVALID_NODE));
    if (!(config.k_max_fraction > 0.0f)) return std::min(config.k_max, most);
    const float product = static_cast<float>(n) * config.k_max_fraction;
    if (!(product < static_cast<float>(most))) return most;
    return static_cast<std::uint32_t>(product);
}

// Expects a non-empty curve and k_max_used of at least 1, since it writes level 0 and divides by
// k.
void summarise_curve(const ProgressiveFragilityConfig& config, ProgressiveFragilityResult& r) {
    const std::uint32_t k = r.k_max_used;
    r.curve[0].k = 0;
    r.curve[0].mean_composite = 0.0;
    double sum = 0.0;
    for (const KLevelResult& level : r.curve) sum += level.mean_composite;
    r.auc_raw = sum;
    r.auc_normalized = sum / (static_cast<double>(k) + 1.0);
    // With k = 2 and levels 0, 0.3 and 0.6, the raw sum is 0.9, the normalised value 0.3 and the
    // excess 0.45.
    r.auc_excess = (sum - (static_cast<double>(k) + 1.0) * r.curve[0].mean_composite) / static_cast<double>(k);
    // Keeps both scans inside a curve that holds fewer than k + 1 levels.
    const std::size_t last = std::min<std::size_t>(k, r.curve.size() - 1);
    for (std::size_t i = 1; i <= last; ++i)
        if (r.curve[i].mean_composite > config.critical_k_threshold) {
            r.critical_k = static_cast<std::int32_t>(i);
            break;
        }
    double prev = r.curve[0].mean_composite;
    for (std::size_t j = 1; j <= last; ++j) {
        const double diff = r.curve[j].mean_composite - prev;
        // The default delta of 0.15 asks for a rise above 0.0015. Comparing with the largest rise
        // so far keeps the earliest of equal ones, and as that starts at 0, a fall never counts.
        if (diff > JUMP_SCALE * config.jump_detection_delta && diff > r.jump_magnitude) {
            r.jump_detected = true;
            r.jump_at_k = static_cast<std::int32_t>(j);
            r.jump_magnitude = diff;
        }
        prev = r.curve[j].mean_composite;
    }
}

}  // namespace

ProgressiveFragilityResult progressive_fragility(const ArrayGraph& graph, const ContractionResult& ch,
                                                 const ShortcutIndex& shortcut_index,
                                                 const ProgressiveFragilityConfig& config) {
    check_config(config);
    check_fragility_inputs(FN, ch, shortcut_index, graph);

    ProgressiveFragilityResult result;
    result.strategy_used = config.selection_strategy;
    const SubgraphResult sub = extract_subgraph(graph, config.base_config.boundary, FN);
    if (!sub.graph || sub.graph->node_count() < 2) return result;
    result.subgraph_nodes = sub.graph->node_count();
    result.subgraph_edges = sub.graph->edge_count();
    // Refused here rather than deep inside a parallel search that could never settle a negative cycle.
    for (double w : sub.graph->weights)
        if (w < 0.0) reject("negative edge weight");

    const Candidates candidates = candidate_edges(config, sub);
    // removal_count needs at least two candidates, because it always leaves one of them in place.
    if (candidates.size() < 2) return result;
    const std::uint32_t k = removal_count(config, candidates.size());
    if (k == 0) return result;
    result.k_max_used = k;
    // The share is resolved once, here: strategies read the final count from k_max, and the zeroed
    // share cannot be applied again.
    ProgressiveFragilityConfig strategy_config = config;
    strategy_config.k_max = k;
    strategy_config.k_max_fraction = 0.0f;

    ProgressiveStrategy strategy;
    switch (config.selection_strategy) {
        case SelectionStrategy::GREEDY_FRAGILITY: strategy = run_greedy_fragility; break;
        case SelectionStrategy::GREEDY_BETWEENNESS: strategy = run_greedy_betweenness; break;
        case SelectionStrategy::MONTE_CARLO: strategy = run_monte_carlo; break;
        default: reject("unknown selection strategy");
    }
    ProgressiveFragilityResult run = strategy(graph, ch, shortcut_index, strategy_config, candidates, sub, 0.0);
    result.curve = std::move(run.curve);
    result.removal_sequence = std::move(run.removal_sequence);
    // Only the curve and the removal order are taken from the run, so the counts and strategy set
    // above stand; an empty curve has no level 0 to summarise.
    if (result.curve.empty()) return result;
    summarise_curve(config, result);
    return result;
}

}  // namespace tarvik
