#include "area/county.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "area/accessibility.hpp"
#include "area/incremental_sssp.hpp"
#include "ch/contraction.hpp"
#include "ch/shortcut_index.hpp"
#include "core/count_bounds.hpp"
#include "core/random.hpp"
#include "core/team_size.hpp"
#include "fragility/parallel.hpp"
#include "fragility/route_fragility.hpp"
#include "metrics/fiedler.hpp"
#include "metrics/spectral.hpp"

namespace tarvik {

namespace {

constexpr const char* FN = "county_fragility_index";
constexpr std::uint32_t KIRCHHOFF_PROBES = 30;
// Fragility term when no sample value exists.
constexpr double NO_SAMPLE_FRAGILITY = 0.5;
// Areas below this many nodes search their origins on the calling thread.
constexpr std::uint32_t SERIAL_MAX_NODES = 2000;
// The draw count comes from the caller: room for at most this many pairs is taken up front, the
// rest grows with the pairs actually kept.
constexpr std::uint32_t PAIRS_RESERVED_MAX = 1u << 16;

void check_weights(const ArrayGraph& g) {
    for (double w : g.weights)
        if (w < 0.0) throw std::invalid_argument(std::string(FN) + ": negative edge weight");
}

// Local (origin, destination) pairs of the sample: two draws per iteration, origin first; a
// self-pair spends its iteration.
std::vector<std::pair<std::uint32_t, std::uint32_t>> draw_pairs(std::uint32_t n, std::uint32_t count,
                                                                 std::uint64_t seed) {
    rng::Engine gen(seed);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    pairs.reserve(std::min(count, PAIRS_RESERVED_MAX));
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto s = static_cast<std::uint32_t>(rng::uniform_below(gen, n));
        const auto t = static_cast<std::uint32_t>(rng::uniform_below(gen, n));
        if (s != t) pairs.emplace_back(s, t);
    }
    return pairs;
}

// Undirected local keys of the removed full-graph pairs that lie inside the analysed graph.
BlockedEdgeSet removed_keys(const CountyFragilityConfig& config, const std::vector<std::uint32_t>& to_full) {
    BlockedEdgeSet keys;
    if (config.removed_edges.empty()) return keys;
    std::unordered_map<std::uint32_t, std::uint32_t> to_local;
    to_local.reserve(to_full.size());
    for (std::uint32_t j = 0; j < to_full.size(); ++j) to_local[to_full[j]] = j;  // a later j wins
    for (const auto& [u, v] : config.removed_edges) {
        const auto iu = to_local.find(u), iv = to_local.find(v);
        if (iu != to_local.end() && iv != to_local.end()) keys.insert(undirected_key(iu->second, iv->second));
    }
    return keys;
}

// Fills one record per pair from shortest distances without (baseline) and with the removed edges.
// Rows are needed only at the pairs' destinations, so each origin's two rows live only while its
// pairs are read; origins run in parallel on larger areas.
void sample_fragilities(const ArrayGraph& g, const std::vector<std::uint32_t>& to_full,
                        const CountyFragilityConfig& config, CountyFragilityResult& result) {
    const std::uint32_t n = g.node_count();
    const auto pairs = draw_pairs(n, config.od_sample_count, config.seed);
    const LocalGraph local = build_local_graph(g);
    const BlockedEdgeSet blocked = removed_keys(config, to_full);

    // Distinct origins in order of first appearance, each with the pairs it starts.
    std::vector<std::uint32_t> origins;
    std::vector<std::vector<std::size_t>> pairs_of;
    {
        std::unordered_map<std::uint32_t, std::size_t> slot;
        for (std::size_t p = 0; p < pairs.size(); ++p) {
            const auto [it, fresh] = slot.try_emplace(pairs[p].first, origins.size());
            if (fresh) {
                origins.push_back(pairs[p].first);
                pairs_of.emplace_back();
            }
            pairs_of[it->second].push_back(p);
        }
    }
    std::vector<double> base(pairs.size()), current(pairs.size());
    const BlockedEdgeSet none;
    const auto count = static_cast<std::int64_t>(origins.size());
    RegionErrors errors;
#pragma omp parallel for schedule(dynamic, 1) num_threads(max_team_threads()) if (count > 1 && n >= SERIAL_MAX_NODES)
    for (std::int64_t i = 0; i < count; ++i) {
        if (errors.failed()) continue;
        try {
            const std::uint32_t s = origins[static_cast<std::size_t>(i)];
            const std::vector<double> b = IncrementalSSSP::sssp(local, s, none);
            // Without removed edges both searches would be the same search.
            const std::vector<double> c = blocked.empty() ? std::vector<double>{} : IncrementalSSSP::sssp(local, s, blocked);
            for (std::size_t p : pairs_of[static_cast<std::size_t>(i)]) {
                base[p] = b[pairs[p].second];
                current[p] = blocked.empty() ? base[p] : c[pairs[p].second];
            }
        } catch (...) {
            errors.record(static_cast<std::uint64_t>(i));
        }
    }
    errors.rethrow_if_any();

    result.sampled_fragilities.assign(pairs.size(), FragilityResult{});
    for (std::size_t p = 0; p < pairs.size(); ++p) {
        if (!(base[p] < UNREACHABLE)) continue;
        const std::uint32_t s = to_full[pairs[p].first], t = to_full[pairs[p].second];
        const double c = current[p] < UNREACHABLE ? current[p] : INF_DISTANCE;
        FragilityResult& r = result.sampled_fragilities[p];
        r.primary_distance = base[p];
        r.primary_path = {s, t};
        r.edge_fragilities.push_back(EdgeFragility{s, t, c, c < UNREACHABLE ? c / base[p] : INF_DISTANCE});
    }
}

// Percentiles and the fragility term F from each record's largest ratio. A trip the removed edges
// cut (ratio +inf) stays in: it sorts last, so the upper percentiles read +inf once enough trips are
// cut, and it adds its share of 1, the value F tends to as detours grow, instead of vanishing from a
// sample that rerouted trips alone would then decide. Only NaN (0 / 0: a trip of length 0 that stays
// so) is dropped.
double fragility_term(CountyFragilityResult& result) {
    std::vector<double> values;
    for (const FragilityResult& r : result.sampled_fragilities) {
        if (!(r.primary_distance <= MAX_FINITE_DISTANCE) || r.edge_fragilities.empty()) continue;
        double largest = r.edge_fragilities.front().fragility_ratio;
        for (const EdgeFragility& e : r.edge_fragilities) largest = std::max(largest, e.fragility_ratio);
        if (!std::isnan(largest)) values.push_back(largest);
    }
    if (values.empty()) return NO_SAMPLE_FRAGILITY;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    result.fragility_p25 = values[25 * n / 100];
    result.fragility_p50 = values[n / 2];
    result.fragility_p75 = values[75 * n / 100];
    result.fragility_p90 = values[std::min(9 * n / 10, n - 1)];
    result.fragility_p99 = values[std::min(99 * n / 100, n - 1)];
    // The finite ratios are the sorted prefix, summed in ascending order.
    std::size_t finite = 0;
    double sum = 0.0;
    for (; finite < n && std::isfinite(values[finite]); ++finite) sum += values[finite];
    const double rerouted = finite == 0 ? 0.0 : 1.0 - 1.0 / (sum / static_cast<double>(finite) + 1.0);
    // Without cut trips this is 1.0 x rerouted + 0.0, exactly rerouted.
    const double total = static_cast<double>(n);
    return static_cast<double>(finite) / total * rerouted + static_cast<double>(n - finite) / total;
}

}  // namespace

CountyFragilityResult county_fragility_index(const ArrayGraph& graph, const ContractionResult& ch,
                                             const ShortcutIndex& shortcut_index, const CountyFragilityConfig& config,
                                             const AnalysisContext* context) {
    check_fragility_inputs(FN, ch, shortcut_index, graph);
    check_count_bound(FN, "od_sample_count", config.od_sample_count, kMaxOdSamples);
    // A context of another graph would describe that graph's area, silently.
    if (context != nullptr && context->graph_fingerprint != 0 && context->graph_fingerprint != graph.fingerprint())
        throw std::invalid_argument(std::string(FN) +
                                    ": analysis context was built from another graph; it does not match graph");
    CountyFragilityResult result;
    const bool use_context = context != nullptr && context->valid();

    SubgraphResult subgraph;
    std::shared_ptr<const ArrayGraph> g;
    const std::vector<std::uint32_t>* to_full = nullptr;
    if (use_context) {
        g = context->working_graph;
        to_full = &context->working_to_original;
        result.bridges = context->bridges;
    } else {
        subgraph = extract_subgraph(graph, config.boundary, FN);
        if (!subgraph.graph || subgraph.graph->node_count() == 0) return result;
        g = subgraph.graph;
        to_full = &subgraph.new_to_original;
    }
    check_weights(*g);
    if (!use_context) result.bridges = find_bridges(*g);
    result.subgraph_nodes = g->node_count();
    result.subgraph_edges = g->edge_count();

    BetweennessConfig bc;
    bc.sample_sources = config.betweenness_samples;
    bc.seed = config.seed;
    result.betweenness = edge_betweenness(*g, std::move(bc));

    if (!config.skip_spectral) {
        result.algebraic_connectivity = algebraic_connectivity(*g);
        result.kirchhoff_index_value = kirchhoff_index(*g, KirchhoffConfig{KIRCHHOFF_PROBES, config.seed});
    }

    if (use_context) {
        result.entry_points = context->entry_points;
        result.accessibility_score = context->entry_points.size() >= 2 ? 0.5 : 0.0;
    } else {
        AccessibilityResult access = analyze_accessibility(graph, ch, shortcut_index, subgraph);
        result.entry_points = std::move(access.entry_points);
        result.accessibility_routes = std::move(access.routes);
        result.accessibility_score = access.accessibility;
    }
    result.entry_point_count = static_cast<std::uint32_t>(result.entry_points.size());

    if (config.od_sample_count > 0 && g->node_count() >= 2) sample_fragilities(*g, *to_full, config, result);

    double bridge_term = static_cast<double>(result.bridges.bridges.size());
    if (result.subgraph_edges > 3) bridge_term /= static_cast<double>(result.subgraph_edges / 2);
    const double connectivity_term =
        result.algebraic_connectivity > 0.0 ? 1.0 / (result.algebraic_connectivity + 1.0) : 1.0;
    const double inaccessibility_term = 1.0 - result.accessibility_score;
    const double fragility = fragility_term(result);
    const CountyFragilityWeights& w = config.weights;
    result.composite_index = ((bridge_term * w.bridge_weight + connectivity_term * w.connectivity_weight) +
                              inaccessibility_term * w.accessibility_weight) +
                             fragility * w.fragility_weight;
    return result;
}

namespace {

template <class T>
std::uint64_t held(const std::vector<T>& v) {
    return heap_block_bytes(std::uint64_t{v.capacity()} * sizeof(T));
}

std::uint64_t held(const FragilityResult& r) { return held(r.primary_path) + held(r.edge_fragilities); }

}  // namespace

std::uint64_t held_bytes(const CountyFragilityResult& r) {
    std::uint64_t bytes = sizeof(CountyFragilityResult) + held(r.bridges.bridges) + held(r.bridges.costs) +
                          held(r.betweenness.edge_scores) + held(r.betweenness.node_scores) +
                          held(r.betweenness.criticality) + held(r.entry_points) + held(r.accessibility_routes) +
                          held(r.sampled_fragilities);
    for (const EntryPoint& e : r.entry_points) bytes += held(e.outside_targets);
    for (const FragilityResult& route : r.accessibility_routes) bytes += held(route);
    for (const FragilityResult& trip : r.sampled_fragilities) bytes += held(trip);
    return bytes;
}

std::uint64_t trip_record_bytes() {
    return sizeof(FragilityResult) + heap_block_bytes(2 * sizeof(std::uint32_t)) + heap_block_bytes(sizeof(EdgeFragility));
}

std::uint64_t county_analysis_bytes(std::uint64_t graph_nodes, std::uint64_t area_nodes, std::uint64_t area_edges,
                                    std::uint64_t od_sample_count) {
    return od_sample_count * kCountyDrawBytes + area_nodes * kCountyAreaNodeBytes + area_edges * kCountyAreaEdgeBytes +
           graph_nodes * kCountyGraphNodeBytes;
}

void check_county_config(const char* fn, const CountyFragilityConfig& config) {
    check_finite_polygon(fn, "boundary", config.boundary.vertices);
    check_count_bound(fn, "od_sample_count", config.od_sample_count, kMaxOdSamples);
}

}  // namespace tarvik
