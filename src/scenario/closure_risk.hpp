#pragma once
// Seasonal closure risk of road edges from the highest elevation an edge reaches and its road class.
#include <cstdint>
#include <string>
#include <vector>

#include "core/edge_filter.hpp"
#include "core/graph.hpp"
#include "loaders/elevation.hpp"

namespace tarvik {

enum class ClosureRiskTier : std::uint8_t { LOW = 0, MODERATE = 1, HIGH = 2, SEVERE = 3 };

struct ClosureRiskConfig {
    double moderate_elevation = 900.0;  // metres; lowest elevation of each tier, inclusive
    double high_elevation = 1200.0;
    double severe_elevation = 1500.0;
    // Rank by exact label, 0 the largest road class. Empty here: every label is then unknown.
    RankTable road_ranks;

    // The thresholds above with the OpenStreetMap highway ranks (motorway 0 .. living_street 6).
    static ClosureRiskConfig defaults();
};

struct ClosureRiskData {
    std::vector<ClosureRiskTier> edge_tiers;  // CSR edge order

    // Share of edges in `tier`; 0.0 without edges.
    double tier_fraction(ClosureRiskTier tier) const;
    // Highest tier among the given CSR edge indices; indices past the end are skipped; LOW when none.
    ClosureRiskTier max_tier_on_path(const std::vector<std::uint32_t>& edge_indices) const;
};

// One tier per CSR edge. Label i belongs to CSR edge i; edges past the end of the labels, empty
// labels and labels missing from road_ranks are unknown. Known classes are capped by rank: ranks
// 0-2 reach at most MODERATE, rank 3 at most HIGH; without elevation ranks above 4 and unknown
// labels are MODERATE, the rest LOW. invalid_argument "classify_closure_risk: elevation table (<k>
// nodes) does not match graph (<n> nodes)" when the table was not made for this graph.
ClosureRiskData classify_closure_risk(const ArrayGraph& graph, const ElevationData& elevation,
                                      const std::vector<std::string>& edge_labels, ClosureRiskConfig config);

// Per entry of risk.edge_tiers: 1.0 for LOW, tier1/tier2/tier3 for MODERATE/HIGH/SEVERE.
std::vector<double> seasonal_weight_multipliers(const ClosureRiskData& risk, double tier1_multiplier,
                                                double tier2_multiplier, double tier3_multiplier);

}  // namespace tarvik
