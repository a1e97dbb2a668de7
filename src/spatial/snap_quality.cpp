/*
 * Condenses a batch of snap results into counts and distance percentiles: one pass tallies the
 * outcomes and collects the snapped distances, which are then sorted and read by rank.
 */
#include "spatial/snap_quality.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace tarvik {

SnapQualityReport snap_quality(const std::vector<SnapResult>& results, double warn_threshold_m) {
    if (results.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::invalid_argument("snap_quality: more than 4294967295 results");
    SnapQualityReport r;
    r.total = static_cast<std::uint32_t>(results.size());
    std::vector<double> d;
    d.reserve(results.size());
    for (const SnapResult& s : results) {
        if (s.source == INVALID_NODE) {
            ++r.failed;
            continue;
        }
        ++r.succeeded;
        d.push_back(s.distance_m);
        if (s.at_node) ++r.exact_node;
        // A NaN distance compares false here, so it counts as succeeded but not as warned.
        if (s.distance_m > warn_threshold_m) ++r.warned;
    }
    if (d.empty()) return r;
    // NaN distances sort last so the ordering stays strict-weak.
    std::sort(d.begin(), d.end(), [](double a, double b) { return !std::isnan(a) && (std::isnan(b) || a < b); });
    const std::size_t s = d.size();
    // Products in 64 bits: s itself fits 32 bits, 99 * s does not always.
    const std::uint64_t s64 = s;
    // Ranks are truncated, not interpolated: 20 distances give p50 at index 10, p90 at 18, and
    // both p95 and p99 at 19, the largest.
    r.p50_distance_m = d[s / 2];
    r.p90_distance_m = d[std::min<std::uint64_t>(s64 - 1, 9 * s64 / 10)];
    r.p95_distance_m = d[std::min<std::uint64_t>(s64 - 1, 95 * s64 / 100)];
    r.p99_distance_m = d[std::min<std::uint64_t>(s64 - 1, 99 * s64 / 100)];
    r.max_distance_m = d[s - 1];
    return r;
}

}  // namespace tarvik
