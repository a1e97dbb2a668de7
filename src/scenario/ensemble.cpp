#include "scenario/ensemble.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>

#include "core/count_bounds.hpp"
#include "fragility/route_fragility.hpp"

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

}  // namespace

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
