/*
 * Draws random node pairs, measures them with hierarchy queries and keeps those that fill distance
 * strata. A pilot round comes first: its sorted distances supply the stratum bounds and the
 * default long-trip threshold, but its pairs never enter the result. Weights then split the
 * requested total into quotas, and a rejection loop fills each stratum in turn. Pilot and filling
 * share one seeded engine, so adding or reordering a draw changes every pair picked after it.
 */
#include "area/stratified_sampling.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include "ch/graph_match.hpp"
#include "ch/query.hpp"
#include "core/count_bounds.hpp"
#include "core/random.hpp"

namespace tarvik {

namespace {

constexpr double MAX_FINITE = std::numeric_limits<double>::max();

// Pilot draws; a graph with fewer ordered pairs than twice this samples half of them instead.
constexpr std::uint64_t PILOT_ATTEMPTS = 500;
constexpr std::uint64_t ATTEMPTS_PER_PAIR = 20;
// The result grows past this reservation only as pairs are actually accepted.
constexpr std::uint64_t RESERVE_LIMIT = std::uint64_t{1} << 20;

void check_node_weights(const std::vector<double>& weights) {
    double sum = 0.0;
    for (double w : weights) {
        // The test is negated so that NaN, which fails both comparisons, is rejected along with
        // infinities and negatives.
        if (!(w >= 0.0 && w <= MAX_FINITE))
            throw std::invalid_argument("stratified_sample: node_weights must be finite and not negative");
        sum += w;
    }
    // Finite weights can still add up to infinity, so the sum needs its own check.
    if (!(sum > 0.0 && sum <= MAX_FINITE))
        throw std::invalid_argument("stratified_sample: node_weights must have a positive finite sum");
}

[[noreturn]] void throw_weight_error() {
    throw std::invalid_argument(
        "stratified_sample: long_distance_weight must be finite and not negative, with a positive weight sum "
        "over the strata");
}

// Quota per stratum: its share of `total` by weight, truncated, then one more each for the first
// strata while the quotas fall short of `total`.
std::vector<std::uint32_t> stratum_quotas(const std::vector<double>& weights, std::uint32_t total) {
    double sum = 0.0;
    for (double w : weights) {
        if (!(w >= 0.0 && w <= MAX_FINITE)) throw_weight_error();
        sum += w;
    }
    if (!(sum > 0.0 && sum <= MAX_FINITE)) throw_weight_error();
    std::vector<std::uint32_t> quota(weights.size(), 0);
    std::uint64_t assigned = 0;
    for (std::size_t j = 0; j < weights.size(); ++j) {
        // Multiplying a huge finite weight by total can overflow, hence the check before the
        // division.
        const double share = weights[j] * total;
        if (!(share <= MAX_FINITE)) throw_weight_error();
        // Rounding can lift the share of a stratum that holds all the weight a hair above total;
        // truncation would give total all the same.
        const double q = share / sum;
        quota[j] = q < static_cast<double>(total) ? static_cast<std::uint32_t>(q) : total;
        assigned += quota[j];
    }
    // Truncation drops less than one pair per stratum, so one pass covers the shortfall. Weights
    // 1, 1, 1, 3 with a total of 10 give 1, 1, 1, 5, and the two missing pairs make it 2, 2, 1, 5.
    for (std::size_t j = 0; j < quota.size() && assigned < total; ++j, ++assigned) ++quota[j];
    return quota;
}

}  // namespace

std::vector<std::pair<std::uint32_t, std::uint32_t>> stratified_sample(const ArrayGraph& graph,
                                                                       const ContractionResult& ch,
                                                                       SamplingConfig config) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    const std::uint32_t n = graph.node_count();
    check_hierarchy_matches("stratified_sample", ch, graph);
    check_count_bound("stratified_sample", "total_samples", config.total_samples, kMaxSampledPairs);
    if (n < 2) return out;
    const bool weighted = config.node_weights.size() == n;
    if (weighted) check_node_weights(config.node_weights);

    rng::Engine gen(config.seed);
    const CHQuery query(ch);
    const rng::WeightedPick pick = weighted ? rng::WeightedPick(config.node_weights) : rng::WeightedPick();
    auto draw = [&]() -> std::uint32_t {
        return static_cast<std::uint32_t>(weighted ? pick(gen) : rng::uniform_below(gen, n));
    };

    // Widened first, because the product exceeds 32 bits from 65,537 nodes on.
    const std::uint64_t ordered_pairs = static_cast<std::uint64_t>(n) * (n - 1);
    // A graph of 20 nodes has 380 ordered pairs and gets 190 attempts; one of 40 nodes has 1560
    // and gets the full 500.
    const std::uint64_t pilot_attempts = ordered_pairs < 2 * PILOT_ATTEMPTS ? ordered_pairs / 2 : PILOT_ATTEMPTS;
    std::vector<double> pilot;
    pilot.reserve(pilot_attempts);
    for (std::uint64_t i = 0; i < pilot_attempts; ++i) {
        const std::uint32_t s = draw();
        const std::uint32_t t = draw();
        if (s == t) continue;
        const double d = query.distance(s, t);
        if (d <= MAX_FINITE) pilot.push_back(d);
    }
    if (pilot.empty()) return out;
    std::sort(pilot.begin(), pilot.end());
    const std::uint64_t m = pilot.size();

    // With no more strata than pilot distances, each inner bound has a pilot entry of its own to
    // index.
    const std::uint64_t strata = std::min<std::uint64_t>(config.distance_strata, m);
    if (strata == 0) return out;
    std::vector<double> bound(strata + 1);
    bound[0] = 0.0;
    // With 500 distances and 10 strata, bound[1] is pilot[50] and bound[9] is pilot[450]. Equal
    // pilot distances can make neighbouring bounds equal, and the stratum between them then
    // accepts no pair.
    for (std::uint64_t j = 1; j < strata; ++j) bound[j] = pilot[j * m / strata];
    // The open end takes in trips longer than any the pilot saw.
    bound[strata] = INF_DISTANCE;

    double threshold = config.long_distance_threshold;
    if (threshold == 0.0 && m >= 10) threshold = pilot[7 * m / 10];
    std::vector<double> weight(strata, 1.0);
    // A stratum is long when its midpoint lies above the threshold. The midpoint of the last one
    // is infinite, so any finite positive threshold makes it long.
    for (std::uint64_t j = 0; j < strata; ++j)
        if (threshold > 0.0 && threshold < (bound[j] + bound[j + 1]) / 2) weight[j] = config.long_distance_weight;
    const std::vector<std::uint32_t> quota = stratum_quotas(weight, config.total_samples);

    out.reserve(std::min<std::uint64_t>(config.total_samples, RESERVE_LIMIT));
    for (std::uint64_t j = 0; j < strata; ++j) {
        std::uint32_t remaining = quota[j];
        const std::uint64_t attempts = ATTEMPTS_PER_PAIR * quota[j];
        // A pair that falls into another stratum is dropped, not saved for it, and nothing stops
        // the same pair from being accepted twice.
        for (std::uint64_t a = 0; a < attempts && remaining > 0; ++a) {
            const std::uint32_t s = draw();
            const std::uint32_t t = draw();
            if (s == t) continue;
            const double d = query.distance(s, t);
            // The half-open range puts a distance equal to a bound into the upper stratum alone,
            // and the strict upper test keeps unreachable pairs out of the last one.
            if (bound[j] <= d && d < bound[j + 1]) {
                out.emplace_back(s, t);
                --remaining;
            }
        }
    }
    return out;
}

}  // namespace tarvik
