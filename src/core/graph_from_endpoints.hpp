#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "core/graph.hpp"

namespace tarvik {

// Builds a graph from segments given by their end coordinates: ends whose coordinates round to the
// same (lat * 10^precision, lon * 10^precision) integer pair (ties to even) become one node, which
// keeps the unrounded coordinate of the first end seen. Nodes are numbered in first-seen order;
// unless `directed`, each arc is followed by its reverse. tgt and weights need at least src.size()
// entries. Throws std::invalid_argument for keys that are not finite or do not fit 64 bits.
std::shared_ptr<ArrayGraph> graph_from_endpoints(const std::vector<Coord>& src, const std::vector<Coord>& tgt,
                                                 const std::vector<double>& weights, std::int32_t precision,
                                                 bool directed);

}  // namespace tarvik
