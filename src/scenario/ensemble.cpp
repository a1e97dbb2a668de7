#include "scenario/ensemble.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>

#include "area/accessibility.hpp"
#include "core/count_bounds.hpp"
#include "core/subgraph.hpp"
#include "fragility/route_fragility.hpp"
#include "structure/bridges.hpp"

namespace tarvik {

namespace {

// Records reserved up front at most; a larger request grows as its runs complete.
constexpr std::size_t kReserveLimit = 1024;

// Smallest and largest non-NaN value seen; empty until one is.
struct Extremes {
    double low = std::numeric_limits<double>::infinity();
    double high = -std::numeric_limits<double>::infinity();

    void add(double c) {
        low = std::min(low, c);  // std::min and max keep the first argument when c is NaN
        high = std::max(high, c);
    }
    bool empty() const { return low > high; }
    double min() const { return empty() ? 0.0 : low; }
    double max() const { return empty() ? 0.0 : high; }
};

std::array<double, 4> weight_array(const CountyFragilityWeights& w) {
    return {w.bridge_weight, w.connectivity_weight, w.accessibility_weight, w.fragility_weight};
}

CountyFragilityWeights weights_of(const std::array<double, 4>& w) {
    return {w[0], w[1], w[2], w[3]};
}

// Base weights with weight k scaled by (1 + d), clamped at 0 (NaN stays), renormalised when the sum is positive.
std::array<double, 4> perturbed(std::array<double, 4> w, std::size_t k, double d) {
    const double scaled = (1.0 + d) * w[k];
    w[k] = scaled < 0.0 ? 0.0 : scaled;
    const double sum = ((w[0] + w[1]) + w[2]) + w[3];
    if (sum > 0.0)
        for (double& x : w) x /= sum;
    return w;
}

constexpr const char* ENSEMBLE = "ensemble_fragility";

// The entry points of the area as analyze_accessibility lists them, without its routes.
std::vector<EntryPoint> entry_points_of(const ArrayGraph& graph, const SubgraphResult& sub) {
    std::vector<EntryPoint> entries;
    const std::uint32_t n = sub.graph->node_count();
    for (std::uint32_t i = 0; i < n && i < sub.new_to_original.size(); ++i) {
        const std::uint32_t o = sub.new_to_original[i];
        std::vector<std::uint32_t> outside = outside_targets_of(graph, o, sub);
        if (!outside.empty()) entries.push_back(EntryPoint{o, i, std::move(outside)});
    }
    return entries;
}

std::uint64_t run_bytes(const ArrayGraph& graph, const ContractionResult& ch, const ShortcutIndex& shortcut_index,
                        const CountyFragilityConfig& config, const SubgraphResult& sub, bool exact_routes) {
    // The parts of a run's result that do not depend on its seed, as a run makes them.
    CountyFragilityResult kept;
    if (!sub.graph || sub.graph->node_count() == 0) return held_bytes(kept);
    const ArrayGraph& area = *sub.graph;
    const std::uint64_t n = area.node_count(), m = area.edge_count();
    kept.bridges = find_bridges(area);
    std::uint64_t more = 0;
    if (exact_routes) {
        AccessibilityResult access = analyze_accessibility(graph, ch, shortcut_index, sub);
        kept.entry_points = std::move(access.entry_points);
        kept.accessibility_routes = std::move(access.routes);
    } else {
        kept.entry_points = entry_points_of(graph, sub);
        if (n <= ACCESSIBILITY_SMALL_AREA_NODES && kept.entry_points.size() >= 2) {
            // At most ten routes, in a list grown to 16; each a path of at most every node of the
            // graph (grown to twice its length at most) and one entry per arc of it.
            const std::uint64_t nodes = graph.node_count();
            more += heap_block_bytes(16 * sizeof(FragilityResult)) +
                    ACCESSIBILITY_SMALL_AREA_ROUTES * (heap_block_bytes(2 * nodes * sizeof(std::uint32_t)) +
                                                       heap_block_bytes(nodes * sizeof(EdgeFragility)));
        }
    }
    // Betweenness per arc and per node of the area.
    more += heap_block_bytes(m * sizeof(double)) + heap_block_bytes(n * sizeof(double));
    const std::uint64_t od = config.od_sample_count;
    if (od > 0 && n >= 2)
        more += heap_block_bytes(od * sizeof(FragilityResult)) + od * (trip_record_bytes() - sizeof(FragilityResult));
    return held_bytes(kept) + more;
}

}  // namespace

std::uint64_t ensemble_run_bytes(const ArrayGraph& graph, const ContractionResult& ch,
                                 const ShortcutIndex& shortcut_index, const CountyFragilityConfig& config,
                                 bool exact_routes) {
    const SubgraphResult sub = extract_subgraph(graph, config.boundary, ENSEMBLE);
    return run_bytes(graph, ch, shortcut_index, config, sub, exact_routes);
}

void check_ensemble_results(const ArrayGraph& graph, const ContractionResult& ch, const ShortcutIndex& shortcut_index,
                            const EnsembleConfig& config) {
    const SubgraphResult sub = extract_subgraph(graph, config.base_config.boundary, ENSEMBLE);
    const std::uint64_t runs = config.num_runs;
    std::uint64_t each = run_bytes(graph, ch, shortcut_index, config.base_config, sub, false);
    // The routes of a small area are computed only when their bound does not fit: a run's worth of
    // accessibility work, paid once, before runs that would be refused by the bound alone.
    if (runs * each > kMaxEnsembleResultBytes) each = run_bytes(graph, ch, shortcut_index, config.base_config, sub, true);
    if (runs * each <= kMaxEnsembleResultBytes) return;
    const std::uint32_t nodes = sub.graph ? sub.graph->node_count() : 0;
    const std::uint32_t edges = sub.graph ? sub.graph->edge_count() : 0;
    throw std::invalid_argument(std::string(ENSEMBLE) + ": num_runs must be at most " +
                                std::to_string(kMaxEnsembleResultBytes / each) + " on an area of " +
                                std::to_string(nodes) + " nodes and " + std::to_string(edges) + " edges (" +
                                std::to_string(runs) + " runs would keep " + std::to_string(runs * each) +
                                " bytes of results; at most " + std::to_string(kMaxEnsembleResultBytes) + ")");
}

UncertaintyResult ensemble_fragility(const ArrayGraph& graph, const ContractionResult& ch,
                                     const ShortcutIndex& shortcut_index, const EnsembleConfig& config) {
    check_fragility_inputs("ensemble_fragility", ch, shortcut_index, graph);
    check_county_config("ensemble_fragility", config.base_config);
    const std::uint32_t n = config.num_runs;
    if (n == 0) throw std::invalid_argument("ensemble_fragility: num_runs must be > 0");
    check_count_bound("ensemble_fragility", "num_runs", n, kMaxEnsembleRuns);
    // Every run's result keeps a record per sampled trip, and every result is kept.
    check_count_bound("ensemble_fragility", "num_runs x od_sample_count",
                      std::uint64_t{n} * config.base_config.od_sample_count, kMaxEnsembleTripRecords);
    // Every run's result is kept whole: its trips, and the area's scores, bridges, entry points and routes.
    check_ensemble_results(graph, ch, shortcut_index, config);

    UncertaintyResult result;
    result.ensemble.reserve(std::min<std::size_t>(n, kReserveLimit));
    CountyFragilityConfig run = config.base_config;
    for (std::uint32_t i = 0; i < n; ++i) {
        run.seed = config.base_seed + i;
        result.ensemble.push_back(county_fragility_index(graph, ch, shortcut_index, run));
    }

    std::vector<double> s;
    s.reserve(n);
    for (const CountyFragilityResult& r : result.ensemble) s.push_back(r.composite_index);
    // NaN sorts last: the plain < is no strict weak order once a NaN is among the values.
    std::sort(s.begin(), s.end(), [](double a, double b) { return !std::isnan(a) && (std::isnan(b) || a < b); });
    const auto count = static_cast<double>(n);
    double sum = 0.0;
    for (double c : s) sum += c;
    const double mean = sum / count;
    if (n > 1) {
        double squares = 0.0;
        for (double c : s) squares += (c - mean) * (c - mean);
        result.std_composite = std::sqrt(squares / (count - 1.0));
    }
    const std::size_t size = n;
    result.mean_composite = mean;
    result.min_composite = s.front();
    result.max_composite = s.back();
    result.composite_p25 = s[25 * size / 100];
    result.composite_p50 = s[size / 2];
    result.composite_p75 = s[75 * size / 100];
    if (mean > 0.0) result.coefficient_of_variation = result.std_composite / mean;
    return result;
}

WeightSensitivityResult weight_sensitivity(const ArrayGraph& graph, const ContractionResult& ch,
                                           const ShortcutIndex& shortcut_index,
                                           const WeightSensitivityConfig& config) {
    check_fragility_inputs("weight_sensitivity", ch, shortcut_index, graph);
    check_county_config("weight_sensitivity", config.base_config);
    const std::uint32_t g = config.grid_points;
    if (g < 2) throw std::invalid_argument("weight_sensitivity: grid_points must be at least 2");
    check_count_bound("weight_sensitivity", "grid_points", g, kMaxGridPoints);
    const double r = config.perturbation_range;

    WeightSensitivityResult result;
    const std::size_t runs = 4 * static_cast<std::size_t>(g);
    result.weight_grid.reserve(std::min(runs, kReserveLimit));
    result.composite_values.reserve(std::min(runs, kReserveLimit));
    const std::array<double, 4> base = weight_array(config.base_config.weights);
    std::array<double, 4> sensitivity{};
    Extremes overall;
    CountyFragilityConfig run = config.base_config;
    for (std::size_t k = 0; k < 4; ++k) {
        Extremes own;
        for (std::uint32_t j = 0; j < g; ++j) {
            const double d = (static_cast<double>(j) * (r + r)) / static_cast<double>(g - 1) - r;
            run.weights = weights_of(perturbed(base, k, d));
            const double c = county_fragility_index(graph, ch, shortcut_index, run).composite_index;
            result.weight_grid.push_back(run.weights);
            result.composite_values.push_back(c);
            own.add(c);
            overall.add(c);
        }
        const double h = (r + r) * base[k];
        if (h > 0.0) sensitivity[k] = (own.max() - own.min()) / h;
    }
    result.sensitivity_bridge = sensitivity[0];
    result.sensitivity_connectivity = sensitivity[1];
    result.sensitivity_accessibility = sensitivity[2];
    result.sensitivity_fragility = sensitivity[3];
    result.composite_min = overall.min();
    result.composite_max = overall.max();
    return result;
}

}  // namespace tarvik
