#include "loaders/capacity.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

namespace tarvik {

CapacityConfig CapacityConfig::hcm() {
    CapacityConfig c;
    c.per_lane_capacity = {
        {"motorway", 2200.0},     {"motorway_link", 1800.0}, {"trunk", 2000.0},        {"trunk_link", 1600.0},
        {"primary", 1700.0},      {"primary_link", 1400.0},  {"secondary", 1400.0},    {"secondary_link", 1200.0},
        {"tertiary", 1100.0},     {"tertiary_link", 1000.0}, {"residential", 800.0},   {"unclassified", 800.0},
        {"service", 400.0},       {"living_street", 300.0},
    };
    c.default_lanes = {
        {"motorway", 2.0},  {"motorway_link", 1.0}, {"trunk", 2.0},       {"trunk_link", 1.0},
        {"primary", 2.0},   {"primary_link", 1.0},  {"secondary", 1.0},   {"secondary_link", 1.0},
        {"tertiary", 1.0},  {"tertiary_link", 1.0}, {"residential", 1.0}, {"unclassified", 1.0},
        {"service", 1.0},   {"living_street", 1.0},
    };
    c.fallback_capacity = 600.0;
    return c;
}

bool parse_lane_count(const std::string& text, double& value) {
    // Decimal only and locale-free: strtod would also take hexadecimal ("0x2") and follow the
    // process locale's decimal separator, neither of which a lanes tag means.
    const char* p = text.data();
    const char* end = p + text.size();
    while (p != end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r')) ++p;
    if (p != end && *p == '+' && (p + 1 == end || p[1] != '-')) ++p;  // from_chars has no '+'
    double v = 0.0;
    const auto r = std::from_chars(p, end, v, std::chars_format::general);
    // from_chars hands back a subnormal without complaint, where the standard conversion reports
    // an underflow: such a count is no lane count and takes the class's default.
    if (r.ec != std::errc{} || std::fpclassify(v) == FP_SUBNORMAL) return false;
    value = v;
    return true;
}

std::vector<double> estimate_capacity(const EdgeMetadata& metadata, const CapacityConfig& config) {
    const auto& highway = metadata.get("highway");
    const auto& lanes = metadata.get("lanes");
    std::vector<double> out(highway.size(), config.fallback_capacity);
    for (std::size_t i = 0; i < highway.size(); ++i) {
        const auto per_lane = config.per_lane_capacity.find(highway[i]);
        if (per_lane == config.per_lane_capacity.end()) continue;
        const double p = per_lane->second;
        double v = 0.0;
        if (i < lanes.size() && !lanes[i].empty() && parse_lane_count(lanes[i], v) && v > 0.0 && v < 100.0) {
            out[i] = v * p;
            continue;
        }
        const auto dl = config.default_lanes.find(highway[i]);
        out[i] = dl != config.default_lanes.end() ? p * dl->second : p;
    }
    return out;
}

}  // namespace tarvik
