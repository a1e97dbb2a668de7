#pragma once
// Node-to-region assignment by point-in-polygon over the regions' outer rings.
#include <cstdint>
#include <string>
#include <vector>

#include "core/geometry.hpp"
#include "core/graph.hpp"

namespace tarvik {

struct RegionSpec {
    std::string region_id;  // not required to be unique
    std::string label;
    Polygon boundary;       // outer ring only; holes are not represented
};

struct AssignmentConfig {
    std::uint64_t seed = 42;  // the assignment makes no random choice; kept for callers that set it
};

struct RegionAssignment {
    std::vector<std::int32_t> region_index;  // per node; negative means no region
    std::vector<RegionSpec> regions;
    std::vector<std::uint32_t> region_node_counts;
    std::uint32_t unassigned_count = 0;

    // "" for an unassigned node, and also for a node or an index outside the lists (an assignment
    // restored from a damaged file must not make this read out of bounds).
    const std::string& region_id_of(std::uint32_t node) const;
};

// First region in list order whose ring contains the node's coordinate; nodes without a
// coordinate or outside every ring stay unassigned. A ring with a NaN or infinite vertex would
// hold nodes far outside it: invalid_argument "assign_nodes_to_regions: region <j> boundary vertex
// <i> is not finite".
RegionAssignment assign_nodes_to_regions(const ArrayGraph& graph, const std::vector<RegionSpec>& regions,
                                         const AssignmentConfig& config = {});

// Refuses an assignment that does not describe `graph` before anyone indexes with it:
// invalid_argument "<function>: assignment has N entries, graph has M nodes" or
// "<function>: region index I of node V is out of range (R regions)".
void check_assignment_matches(const ArrayGraph& graph, const RegionAssignment& assignment, const char* function);

// check_finite_polygon for the boundary of region number `region`: invalid_argument
// "<function>: region <region> boundary vertex <i> is not finite".
void check_finite_region_boundary(const char* function, std::size_t region, const std::vector<Coord>& ring);

// The second half of the check above: every non-negative index names one of `regions` regions.
void check_region_indices(const std::vector<std::int32_t>& region_index, std::size_t regions, const char* function);

}  // namespace tarvik
