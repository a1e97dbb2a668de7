/*
 * Rates each edge by the highest elevation on it and the rank of its label, then derives shares,
 * path maxima and weight factors from the ratings. classify_closure_risk walks the edges in CSR
 * order and picks one of two rules: a known rank can cap the tier, while an unknown label is
 * judged by elevation alone. Both rules test from the top tier down, so an edge held back from one
 * tier may still reach the next. The remaining functions need only the tier list and rely on the
 * numeric order of the tiers.
 */
#include "scenario/closure_risk.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace tarvik {

namespace {

// Rank gates: a class must be this small (rank above the gate) to reach the tier.
constexpr unsigned kSevereAboveRank = 3;
// Ranks grow as roads get smaller, so this admits 3 and up. Rank 3 passes here but not the severe
// gate, which makes HIGH its ceiling.
constexpr unsigned kHighAboveRank = 2;
constexpr unsigned kMissingElevationModerateAboveRank = 4;

// Every test is a plain >=, false for NaN on either side, so a NaN threshold never matches.
ClosureRiskTier known_class_tier(double x, unsigned rank, const ClosureRiskConfig& cfg) {
    // Must come first: NaN fails each comparison below and would make every class LOW. Here rank 5
    // gives MODERATE and rank 4 gives LOW.
    if (std::isnan(x)) return rank > kMissingElevationModerateAboveRank ? ClosureRiskTier::MODERATE : ClosureRiskTier::LOW;
    // With the default thresholds, 1600 m at rank 4 is SEVERE; rank 3 fails this gate and becomes
    // HIGH, and rank 2 fails both gates and becomes MODERATE.
    if (x >= cfg.severe_elevation && rank > kSevereAboveRank) return ClosureRiskTier::SEVERE;
    if (x >= cfg.high_elevation && rank > kHighAboveRank) return ClosureRiskTier::HIGH;
    if (x >= cfg.moderate_elevation) return ClosureRiskTier::MODERATE;
    return ClosureRiskTier::LOW;
}

ClosureRiskTier unknown_class_tier(double x, const ClosureRiskConfig& cfg) {
    // No rank is there to argue for LOW, so a missing elevation alone gives the middle rating.
    if (std::isnan(x)) return ClosureRiskTier::MODERATE;
    if (x >= cfg.severe_elevation) return ClosureRiskTier::SEVERE;
    if (x >= cfg.high_elevation) return ClosureRiskTier::HIGH;
    if (x >= cfg.moderate_elevation) return ClosureRiskTier::MODERATE;
    return ClosureRiskTier::LOW;
}

}  // namespace

ClosureRiskConfig ClosureRiskConfig::defaults() {
    ClosureRiskConfig cfg;
    cfg.road_ranks = EdgeCategoryLabels::osm_road_ranks();
    return cfg;
}

double ClosureRiskData::tier_fraction(ClosureRiskTier tier) const {
    // Avoids 0 / 0, which would give NaN.
    if (edge_tiers.empty()) return 0.0;
    const auto k = std::count(edge_tiers.begin(), edge_tiers.end(), tier);
    return static_cast<double>(k) / static_cast<double>(edge_tiers.size());
}

ClosureRiskTier ClosureRiskData::max_tier_on_path(const std::vector<std::uint32_t>& edge_indices) const {
    ClosureRiskTier worst = ClosureRiskTier::LOW;
    // std::max compares the enum's numbers, so the tiers must stay declared from mildest to worst.
    // Repeated indices do not change the result.
    for (std::uint32_t e : edge_indices)
        if (e < edge_tiers.size()) worst = std::max(worst, edge_tiers[e]);
    return worst;
}

ClosureRiskData classify_closure_risk(const ArrayGraph& graph, const ElevationData& elevation,
                                      const std::vector<std::string>& edge_labels, ClosureRiskConfig config) {
    const std::uint32_t n = graph.node_count();
    // Checked before any lookup, because the loop asks the table about node ids up to n - 1.
    if (elevation.node_elevation.size() != n)
        throw std::invalid_argument("classify_closure_risk: elevation table (" +
                                    std::to_string(elevation.node_elevation.size()) +
                                    " nodes) does not match graph (" + std::to_string(n) + " nodes)");
    ClosureRiskData out;
    out.edge_tiers.assign(graph.edge_count(), ClosureRiskTier::LOW);
    // Runs on across rows and is never reset, which makes it the CSR edge index: if node 0 has two
    // edges, the first edge of node 1 is 2.
    std::size_t i = 0;
    for (std::uint32_t u = 0; u < n; ++u) {
        for (std::uint32_t v : graph.outgoing_targets(u)) {
            const double x = elevation.edge_max_elevation(u, v);
            // The size test has to precede the label access. A short label list, an empty label
            // and an unlisted one all end as end(), the mark for an unknown class.
            const auto rank = i < edge_labels.size() && !edge_labels[i].empty()
                                  ? config.road_ranks.find(edge_labels[i])
                                  : config.road_ranks.end();
            out.edge_tiers[i] = rank != config.road_ranks.end() ? known_class_tier(x, rank->second, config)
                                                                : unknown_class_tier(x, config);
            ++i;
        }
    }
    return out;
}

std::vector<double> seasonal_weight_multipliers(const ClosureRiskData& risk, double tier1_multiplier,
                                                double tier2_multiplier, double tier3_multiplier) {
    // Indexed by the tier's number, so the order must follow the enum. Multipliers 1.5, 2 and 4
    // turn the tiers LOW, HIGH into 1.0, 2.0.
    const double by_tier[4] = {1.0, tier1_multiplier, tier2_multiplier, tier3_multiplier};
    constexpr std::uint8_t top = static_cast<std::uint8_t>(ClosureRiskTier::SEVERE);
    std::vector<double> out(risk.edge_tiers.size());
    // The byte can hold values past SEVERE when a caller fills edge_tiers by hand; they weigh as SEVERE.
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = by_tier[std::min(static_cast<std::uint8_t>(risk.edge_tiers[i]), top)];
    return out;
}

}  // namespace tarvik
