#pragma once
// Road capacity (passenger-car equivalents per hour) from road class and lane count.
#include <string>
#include <unordered_map>
#include <vector>

#include "loaders/edge_metadata.hpp"

namespace tarvik {

struct CapacityConfig {
    std::unordered_map<std::string, double> per_lane_capacity;  // PCE/hour/lane by highway class
    std::unordered_map<std::string, double> default_lanes;      // lanes assumed without a usable tag
    double fallback_capacity = 600.0;                            // classes without a per-lane value

    static CapacityConfig hcm();
};

// One capacity per entry of the metadata's highway column (CSR edge order).
std::vector<double> estimate_capacity(const EdgeMetadata& metadata, const CapacityConfig& config);

// Lane count of a `lanes` tag: leading white space skipped, then the longest decimal number
// prefix ("2;3" reads 2). False when there is no number or it is out of the range of a double
// (subnormal magnitudes included).
bool parse_lane_count(const std::string& text, double& value);

}  // namespace tarvik
