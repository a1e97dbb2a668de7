/*
 * Turns road-type labels into numeric ranks per edge and builds a filter that compares an edge's
 * rank with a limit.
 */
#include "core/edge_filter.hpp"

namespace tarvik {

EdgeCategoryLabels EdgeCategoryLabels::from_strings(const std::vector<std::string>& labels,
                                                    const RankTable& rank_map, std::uint8_t default_rank) {
    EdgeCategoryLabels out;
    // Labels absent from rank_map keep this default.
    out.categories.assign(labels.size(), default_rank);
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const auto it = rank_map.find(labels[i]);
        if (it != rank_map.end()) out.categories[i] = it->second;
    }
    return out;
}

RankTable EdgeCategoryLabels::osm_road_ranks() {
    return {
        {"motorway", 0},  {"motorway_link", 0},  {"trunk", 1},        {"trunk_link", 1},
        {"primary", 2},   {"primary_link", 2},   {"secondary", 3},    {"secondary_link", 3},
        {"tertiary", 4},  {"tertiary_link", 4},  {"residential", 5},  {"unclassified", 5},
        {"service", 6},   {"living_street", 6},
    };
}

EdgeFilter make_category_filter(const EdgeCategoryLabels& labels, std::uint8_t max_category) {
    // The filter owns a copy of the ranks, so it stays valid after `labels` changes or is
    // destroyed.
    auto ranks = std::make_shared<const std::vector<std::uint8_t>>(labels.categories);
    return EdgeFilter([ranks = std::move(ranks), max_category](std::uint32_t e) {
        // Edges beyond the label list pass. With osm_road_ranks and a limit of 3, secondary (3)
        // passes and tertiary (4) does not.
        return e >= ranks->size() || (*ranks)[e] <= max_category;
    });
}

}  // namespace tarvik
