#pragma once
// Placing geographic points onto the nearest edge of a graph, within a distance limit.
#include <cstdint>
#include <vector>

#include "core/geometry.hpp"
#include "core/graph.hpp"
#include "spatial/edge_index.hpp"

namespace tarvik {

// A point placed on an edge. When nothing lay in range, source = target = INVALID_NODE and every
// other field is 0/false; consumers tell the two forms apart by `source` alone.
struct SnapResult {
    std::uint32_t source = INVALID_NODE;
    std::uint32_t target = INVALID_NODE;
    double fraction = 0.0;  // 0 at source, 1 at target
    Coord projected;
    double weight_to_source = 0.0;  // fraction * edge_weight
    double weight_to_target = 0.0;  // (1 - fraction) * edge_weight
    double distance_m = 0.0;
    bool at_node = false;  // fraction < 0.01 or > 0.99
    double edge_weight = 0.0;  // first arc source -> target in CSR order; 0 when there is none
};

class Snapper {
public:
    // Keeps a reference: the graph must outlive the snapper.
    explicit Snapper(const ArrayGraph& graph);

    // Only candidates strictly closer than max_distance_m are taken, so a limit of 0, a negative
    // limit or NaN never snaps.
    SnapResult snap(Coord point, double max_distance_m) const;
    // One result per point, in input order; parallel above 16 points, same results on any team size.
    std::vector<SnapResult> snap_batch(const std::vector<Coord>& points, double max_distance_m) const;

    const EdgeIndex& index() const { return index_; }

private:
    const ArrayGraph& graph_;
    EdgeIndex index_;
};

}  // namespace tarvik
