#pragma once
// Isolation risk of a location: one removal state scored against the intact network, and a whole
// removal order scored level by level on incremental shortest paths.
#include <cstdint>
#include <span>
#include <vector>

#include "area/incremental_sssp.hpp"

namespace tarvik {

// An arc on a shortest path from the location's centre; removing it blocks every arc between its
// two ends, in both directions.
struct SpEdge {
    std::uint32_t u = 0;       // local tail
    std::uint32_t v = 0;       // local head
    double weight = 0.0;       // weight of the arc u -> v, used when the edge is put back
    std::uint32_t orig_u = 0;  // tail in the caller's graph
    std::uint32_t orig_v = 0;  // head in the caller's graph
};

struct LocationScore {
    double risk = 0.0;
    double disconnected_fraction = 0.0;
    double inflation_term = 0.0;
    double uncovered_fraction = 0.0;
    std::vector<double> bin_excess_stretch;  // one entry per direction bin
};

// Samples not reached in `baseline` count nowhere. Throws std::invalid_argument for a bin count of
// 0, a bin at or above it, or a sample outside either row (the location analysis never passes
// such data; the checks keep other callers from reading out of bounds).
LocationScore score_location(std::span<const double> dist, std::span<const double> baseline,
                             std::span<const std::uint32_t> samples, std::span<const std::uint32_t> sample_bins,
                             std::uint32_t bin_count);

// Removes the first k edges of `order` at once, then puts them back from the k-th to the first;
// entry i of the result is the risk with k - i edges removed. `baseline` holds the one row of the
// centre's distances with nothing removed. Throws std::invalid_argument when k is 0 or exceeds
// the order, or when `baseline` is not one row of the graph's size.
std::vector<double> score_removal_order(const LocalGraph& graph, std::uint32_t centre, std::span<const SpEdge> order,
                                        std::uint32_t k, std::span<const std::uint32_t> samples,
                                        std::span<const std::uint32_t> sample_bins, std::uint32_t bin_count,
                                        const std::vector<std::vector<double>>& baseline);

}  // namespace tarvik
