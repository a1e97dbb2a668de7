#pragma once
// Summary of a batch of snaps: how many landed, how far, how many on a node.
#include <cstdint>
#include <vector>

#include "spatial/snapper.hpp"

namespace tarvik {

struct SnapQualityReport {
    std::uint32_t total = 0;
    std::uint32_t succeeded = 0;
    std::uint32_t failed = 0;
    std::uint32_t exact_node = 0;
    std::uint32_t warned = 0;  // distance strictly above the warning distance
    double p50_distance_m = 0.0;
    double p90_distance_m = 0.0;
    double p95_distance_m = 0.0;
    double p99_distance_m = 0.0;
    double max_distance_m = 0.0;
};

// Percentiles are over the snapped results only; all distance fields stay 0 when none snapped.
SnapQualityReport snap_quality(const std::vector<SnapResult>& results, double warn_threshold_m);

}  // namespace tarvik
