/*
 * Turns shortest-path distances around a centre into a risk between 0 and 1, for one removal state
 * or for every level of a removal order. The single-state scorer compares each sample's current
 * distance with its intact one and blends three parts: the share of samples cut off, the mean
 * capped stretch, and the share of direction bins without a connected sample. The order scorer
 * starts one search with the first k edges blocked, then restores them one by one and scores after
 * each step, so the distances carry over from level to level.
 */
#include "area/location_scoring.hpp"

#include <stdexcept>
#include <string>
#include <unordered_set>

namespace tarvik {

namespace {

// The cap keeps one extreme detour from dominating the mean. It pairs with kInflationScale: a mean
// stretch of 6 gives (6 - 1) / 5 = 1, the top of the inflation term.
constexpr double kStretchCap = 6.0;
// Baseline distances up to this value do not divide: a sample next to the centre would otherwise
// turn a tiny detour into an enormous stretch.
constexpr double kDivisorFloor = 1.0;
constexpr double kInflationScale = 5.0;
// The weights sum to 1, but cutting off every reached sample gives 0.5 + 0.2 = 0.7, because no
// connected sample is left to add inflation.
constexpr double kWeightCut = 0.5;
constexpr double kWeightInflation = 0.3;
constexpr double kWeightUncovered = 0.2;

bool reached(double d) { return d < UNREACHABLE; }  // false for NaN as well

}  // namespace

LocationScore score_location(std::span<const double> dist, std::span<const double> baseline,
                             std::span<const std::uint32_t> samples, std::span<const std::uint32_t> sample_bins,
                             std::uint32_t bin_count) {
    if (bin_count == 0) throw std::invalid_argument("score_location: bin_count must be at least 1");
    if (sample_bins.size() < samples.size())
        throw std::invalid_argument("score_location: every sample needs a direction bin");

    std::vector<std::uint32_t> bin_n(bin_count, 0);
    std::vector<double> bin_sum(bin_count, 0.0);
    std::uint64_t n_reached = 0, n_cut = 0, n_connected = 0;
    double stretch_sum = 0.0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const std::uint32_t s = samples[i], b = sample_bins[i];
        if (s >= dist.size() || s >= baseline.size())
            throw std::invalid_argument("score_location: sample " + std::to_string(s) + " outside the distance rows");
        if (b >= bin_count)
            throw std::invalid_argument("score_location: bin " + std::to_string(b) + " not below bin_count");
        const double base = baseline[s];
        // The index and bin checks come first, so bad data throws even for a sample that is
        // skipped here.
        if (!reached(base)) continue;
        ++n_reached;
        const double cur = dist[s];
        if (!reached(cur)) {
            ++n_cut;
            continue;
        }
        // With a base of 2000 and a current distance of 3000 the stretch is 1.5; with a base of
        // 0.5 and a current distance of 0.8 it is 0.8, not 1.6.
        const double stretch = base > kDivisorFloor ? cur / base : cur;
        const double capped = stretch <= kStretchCap ? stretch : kStretchCap;
        ++n_connected;
        stretch_sum += capped;
        ++bin_n[b];
        bin_sum[b] += capped;
    }

    LocationScore out;
    out.bin_excess_stretch.assign(bin_count, 0.0);
    if (n_reached == 0) return out;

    out.disconnected_fraction = static_cast<double>(n_cut) / static_cast<double>(n_reached);
    double inflation_part = 0.0;
    if (n_connected > 0) {
        // Not raised to 0: with baselines at or below the divisor floor a stretch can be below 1.
        const double x = (stretch_sum / static_cast<double>(n_connected) - 1.0) / kInflationScale;
        out.inflation_term = x < 1.0 ? x : 1.0;
        inflation_part = kWeightInflation * out.inflation_term;
    }
    std::uint32_t covered = 0;
    for (std::uint32_t b = 0; b < bin_count; ++b)
        if (bin_n[b] > 0) {
            ++covered;
            out.bin_excess_stretch[b] = bin_sum[b] / bin_n[b] - 1.0;
        }
    // Bins that hold no sample at all count as uncovered too, so an intact network can score above
    // 0: 6 of 8 bins covered adds 0.2 x 0.25 = 0.05.
    out.uncovered_fraction = 1.0 - static_cast<double>(covered) / bin_count;
    const double risk = kWeightCut * out.disconnected_fraction + inflation_part + kWeightUncovered * out.uncovered_fraction;
    // The lower clamp matters when the inflation term is negative and nothing is cut or uncovered.
    out.risk = risk < 0.0 ? 0.0 : (risk > 1.0 ? 1.0 : risk);
    return out;
}

std::vector<double> score_removal_order(const LocalGraph& graph, std::uint32_t centre, std::span<const SpEdge> order,
                                        std::uint32_t k, std::span<const std::uint32_t> samples,
                                        std::span<const std::uint32_t> sample_bins, std::uint32_t bin_count,
                                        const std::vector<std::vector<double>>& baseline) {
    if (k == 0 || k > order.size())
        throw std::invalid_argument("score_removal_order: k must lie between 1 and the order's length");
    if (centre >= graph.node_count) throw std::invalid_argument("score_removal_order: centre outside the graph");
    if (baseline.size() != 1 || baseline[0].size() != graph.node_count)
        throw std::invalid_argument("score_removal_order: baseline must be one row per graph node");
    std::unordered_set<std::uint64_t> keys;
    for (std::uint32_t i = 0; i < k; ++i) {
        if (order[i].u >= graph.node_count || order[i].v >= graph.node_count)
            throw std::invalid_argument("score_removal_order: edge outside the graph");
        keys.insert(undirected_key(order[i].u, order[i].v));
    }

    IncrementalSSSP search(graph, {centre}, keys, baseline);
    std::vector<double> risks(static_cast<std::size_t>(k) + 1);
    risks[0] = score_location(search.dist[0], search.baseline_dist[0], samples, sample_bins, bin_count).risk;
    for (std::uint32_t j = 1; j <= k; ++j) {
        // For k = 3 this restores order[2], order[1], then order[0], so risks[3] is the state with
        // nothing removed.
        const SpEdge& e = order[k - j];
        search.restore_edge(e.u, e.v, e.weight);
        risks[j] = score_location(search.dist[0], search.baseline_dist[0], samples, sample_bins, bin_count).risk;
    }
    return risks;
}

}  // namespace tarvik
