#pragma once
// Per-edge trust in road data, from which OpenStreetMap tags an edge carries.
#include <cstdint>
#include <vector>

#include "core/graph.hpp"
#include "loaders/edge_metadata.hpp"

namespace tarvik {

struct EdgeConfidence {
    std::vector<double> scores;  // CSR edge order

    // 2 - score (1 for full trust, 2 for none); 1.0 for an edge without a score.
    double weight_multiplier(std::uint32_t edge_index) const {
        return edge_index < scores.size() ? 2.0 - scores[edge_index] : 1.0;
    }
};

// Scores in [0, 1]; the graph is read for its edge count only.
EdgeConfidence estimate_osm_confidence(const ArrayGraph& graph, const EdgeMetadata& metadata);
// Takes the values as they are (no clamping, no length check).
EdgeConfidence confidence_from_array(std::vector<double> values);

}  // namespace tarvik
