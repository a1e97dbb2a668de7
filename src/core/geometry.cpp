/*
 * Provides the distance, containment and projection arithmetic on latitude/longitude pairs in
 * degrees. The functions keep no state; project_to_segment finds its nearest point on a locally
 * flat plane and then has haversine_meters measure the gap on the sphere.
 */
#include "core/geometry.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace tarvik {

double haversine_meters(Coord a, Coord b) {
    const double s_lat = std::sin((b.lat - a.lat) * kDegToRad * 0.5);
    const double s_lon = std::sin((b.lon - a.lon) * kDegToRad * 0.5);
    double h = std::cos(a.lat * kDegToRad) * std::cos(b.lat * kDegToRad) * s_lon * s_lon + s_lat * s_lat;
    // Rounding can carry h just past 1 for (near-)antipodal points, and sqrt(1 - h) would then be
    // NaN. Written as two comparisons, not std::clamp, so that a NaN input still gives NaN.
    if (h > 1.0) h = 1.0;
    if (h < 0.0) h = 0.0;
    // atan2 yields half the central angle, so the diameter, not the radius, turns it into arc
    // length.
    return kEarthDiameterM * std::atan2(std::sqrt(h), std::sqrt(1.0 - h));
}

bool point_in_polygon(Coord p, const std::vector<Coord>& ring) {
    const std::size_t n = ring.size();
    if (n < 3) return false;
    std::size_t m = n;
    if (ring[n - 1].lat == ring[0].lat && ring[n - 1].lon == ring[0].lon) m = n - 1;
    bool inside = false;
    for (std::size_t i = 0; i < m; ++i) {
        const std::size_t j = (i == 0) ? m - 1 : i - 1;
        const Coord& vi = ring[i];
        const Coord& vj = ring[j];
        // Counting a vertex at exactly p.lat as "not above" makes a ray through a shared vertex
        // count consistently, and skips horizontal edges, so the division below never has a zero
        // denominator. For the square 0..2 and p = (1,1), only the side at lon 2 lies beyond p:
        // one flip, inside.
        if ((vi.lat > p.lat) != (vj.lat > p.lat)) {
            const double x = (p.lat - vi.lat) * (vj.lon - vi.lon) / (vj.lat - vi.lat) + vi.lon;
            if (x > p.lon) inside = !inside;
        }
    }
    return inside;
}

void check_finite_polygon(const char* fn, const char* what, const std::vector<Coord>& ring) {
    for (std::size_t i = 0; i < ring.size(); ++i)
        if (!std::isfinite(ring[i].lat) || !std::isfinite(ring[i].lon))
            throw std::invalid_argument(std::string(fn) + ": " + what + " vertex " + std::to_string(i) +
                                        " is not finite");
}

SegmentProjection project_to_segment(Coord p, Coord a, Coord b) {
    // Shrinks longitude to the scale of latitude at a: at 60 degrees north, one degree of
    // longitude counts as half a degree.
    const double k = std::cos(a.lat * kDegToRad);
    const double dx = (b.lon - a.lon) * k;
    const double dy = b.lat - a.lat;
    const double len2 = dx * dx + dy * dy;
    double t = 0.0;
    // A segment of almost no length keeps t = 0 and projects to a. The negated test sends a NaN
    // length into the branch, so the NaN reaches the result instead of passing for a hit on a.
    if (!(len2 < 1e-20)) {
        t = ((p.lon - a.lon) * k * dx + (p.lat - a.lat) * dy) / len2;
        if (t < 0.0) t = 0.0;
        if (t > 1.0) t = 1.0;
    }
    SegmentProjection r;
    r.projected = Coord{a.lat + t * (b.lat - a.lat), a.lon + t * (b.lon - a.lon)};
    r.fraction = t;
    r.distance_m = haversine_meters(p, r.projected);
    return r;
}

}  // namespace tarvik
