#include "loaders/confidence.hpp"

#include <string>

#include "core/edge_filter.hpp"

namespace tarvik {

namespace {

// Motorway down to secondary (and their links) count as major roads.
constexpr std::uint8_t kMajorRoadMaxRank = 3;

bool carries(const std::vector<std::string>& column, std::size_t i) { return i < column.size() && !column[i].empty(); }

}  // namespace

EdgeConfidence estimate_osm_confidence(const ArrayGraph& graph, const EdgeMetadata& metadata) {
    const RankTable ranks = EdgeCategoryLabels::osm_road_ranks();
    const auto& highway = metadata.get("highway");
    const auto& name = metadata.get("name");
    const auto& surface = metadata.get("surface");
    const auto& lanes = metadata.get("lanes");
    const auto& maxspeed = metadata.get("maxspeed");
    const std::size_t m = graph.edge_count();
    EdgeConfidence out;
    out.scores.resize(m);
    for (std::size_t i = 0; i < m; ++i) {
        bool major = false;
        if (carries(highway, i)) {
            const auto r = ranks.find(highway[i]);
            major = r != ranks.end() && r->second <= kMajorRoadMaxRank;
        }
        const bool named = carries(name, i);
        double s = major ? (named ? 0.65 : 0.45) : (named ? 0.4 : 0.2);
        // Added one at a time in this order: the f64 sums are part of the result.
        if (carries(surface, i)) s += 0.15;
        if (carries(lanes, i)) s += 0.1;
        if (carries(maxspeed, i)) s += 0.1;
        out.scores[i] = s < 0.0 ? 0.0 : (s > 1.0 ? 1.0 : s);
    }
    return out;
}

EdgeConfidence confidence_from_array(std::vector<double> values) { return EdgeConfidence{std::move(values)}; }

}  // namespace tarvik
