/*
 * Thins each edge's polyline on its own and packs the surviving points into a new flat geometry.
 * simplify_edge_geometry walks the edges in order; for a polyline of more than two points,
 * douglas_peucker fills a keep mask, which the caller then reads to copy points across. The mask
 * and the work stack are shared by all edges to save allocations, so a mask is valid only until
 * the next call.
 */
#include "core/edge_geometry.hpp"

#include <cmath>
#include <utility>

namespace tarvik {

namespace {

// Marks the points of one polyline that survive; explicit stack so long polylines cannot
// exhaust the call stack.
void douglas_peucker(const Coord* p, std::size_t k, double tolerance, std::vector<char>& keep,
                     std::vector<std::pair<std::size_t, std::size_t>>& stack) {
    keep.assign(k, 0);
    keep[0] = keep[k - 1] = 1;
    stack.clear();
    stack.emplace_back(0, k - 1);
    while (!stack.empty()) {
        const auto [s, t] = stack.back();
        stack.pop_back();
        // Neighbouring points have nothing between them to test; this is what ends the splitting.
        if (s + 1 >= t) continue;
        const double dlat = p[t].lat - p[s].lat;
        const double dlon = p[t].lon - p[s].lon;
        const double len2 = dlat * dlat + dlon * dlon;
        double best = -1.0;
        std::size_t far = s;
        for (std::size_t i = s + 1; i < t; ++i) {
            const Coord& q = p[i];
            double d;
            // Distance is measured to the segment, not its infinite line, hence u held to 0..1. In
            // a closed loop both ends coincide and len2 is 0, so the distance to that single point
            // is used and the division avoided.
            if (len2 > 0) {
                double u = ((q.lon - p[s].lon) * dlon + (q.lat - p[s].lat) * dlat) / len2;
                if (u < 0.0) u = 0.0;
                if (u > 1.0) u = 1.0;
                const double plat = p[s].lat + u * dlat;
                const double plon = p[s].lon + u * dlon;
                d = std::sqrt((q.lon - plon) * (q.lon - plon) + (q.lat - plat) * (q.lat - plat));
            } else {
                d = std::sqrt((q.lat - p[s].lat) * (q.lat - p[s].lat) + (q.lon - p[s].lon) * (q.lon - p[s].lon));
            }
            if (d > best) {
                best = d;
                far = i;
            }
        }
        // For (lon, lat) points (0,0), (1,3), (2,0) the middle one is 3 away: tolerance 2 keeps it
        // and splits there, while tolerance 3 drops it because the comparison is strict.
        if (best > tolerance) {
            keep[far] = 1;
            stack.emplace_back(s, far);
            stack.emplace_back(far, t);
        }
    }
}

}  // namespace

EdgeGeometry simplify_edge_geometry(const EdgeGeometry& geometry, double tolerance) {
    if (geometry.offsets.size() < 2 || tolerance <= 0.0) return geometry;
    EdgeGeometry out;
    out.offsets.reserve(geometry.offsets.size());
    out.offsets.push_back(0);
    std::vector<char> keep;
    std::vector<std::pair<std::size_t, std::size_t>> stack;
    for (std::size_t e = 0; e + 1 < geometry.offsets.size(); ++e) {
        const std::size_t begin = geometry.offsets[e];
        const std::size_t k = geometry.offsets[e + 1] - begin;
        const Coord* p = geometry.points.data() + begin;
        if (k <= 2) {
            out.points.insert(out.points.end(), p, p + k);
        } else {
            douglas_peucker(p, k, tolerance, keep, stack);
            for (std::size_t i = 0; i < k; ++i)
                if (keep[i]) out.points.push_back(p[i]);
        }
        // Written even for an edge without points, so edge numbers stay the same as in the input.
        out.offsets.push_back(static_cast<std::uint32_t>(out.points.size()));
    }
    return out;
}

}  // namespace tarvik
