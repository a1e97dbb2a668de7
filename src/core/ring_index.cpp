#include "core/ring_index.hpp"

#include <algorithm>
#include <cmath>

namespace tarvik {

namespace {

// Sides are numbered like point_in_polygon walks them: side i joins vertex i to the vertex before
// it, with an explicit closing vertex left out.
std::size_t side_count(const std::vector<Coord>& ring) {
    const std::size_t n = ring.size();
    if (n < 3) return 0;
    return (ring[n - 1].lat == ring[0].lat && ring[n - 1].lon == ring[0].lon) ? n - 1 : n;
}

}  // namespace

RingIndex::RingIndex(const std::vector<Coord>& ring) : ring_(ring) {
    const std::size_t m = side_count(ring);
    // Tiny rings gain nothing; non-finite vertices keep the plain walk, whose NaN and infinity
    // behaviour the bucketing below would not reproduce.
    if (m < 8 || m > (std::size_t{1} << 26)) return;
    for (const Coord& c : ring)
        if (!std::isfinite(c.lat) || !std::isfinite(c.lon)) return;
    lo_ = hi_ = ring[0].lat;
    for (std::size_t i = 0; i < m; ++i) {
        lo_ = std::min(lo_, ring[i].lat);
        hi_ = std::max(hi_, ring[i].lat);
    }
    // A side can only straddle latitudes within its own span, and bucket_of is monotone, so every
    // side that straddles a point's latitude is listed in that point's bucket.
    std::size_t total = 0;
    for (buckets_ = std::min<std::size_t>(m, std::size_t{1} << 20);; buckets_ = std::max<std::size_t>(1, buckets_ / 2)) {
        const double width = hi_ - lo_;
        scale_ = (width > 0.0 && std::isfinite(static_cast<double>(buckets_) / width))
                     ? static_cast<double>(buckets_) / width
                     : 0.0;
        total = 0;
        for (std::size_t i = 0; i < m; ++i) {
            const Coord& a = ring[i];
            const Coord& b = ring[i == 0 ? m - 1 : i - 1];
            if (a.lat == b.lat) continue;  // a flat side never straddles
            total += bucket_of(std::max(a.lat, b.lat)) - bucket_of(std::min(a.lat, b.lat)) + 1;
        }
        if (total <= 16 * m || buckets_ == 1) break;  // bounds memory for rings of long sides
    }
    offsets_.assign(buckets_ + 1, 0);
    for (std::size_t i = 0; i < m; ++i) {
        const Coord& a = ring[i];
        const Coord& b = ring[i == 0 ? m - 1 : i - 1];
        if (a.lat == b.lat) continue;
        for (std::size_t k = bucket_of(std::min(a.lat, b.lat)), e = bucket_of(std::max(a.lat, b.lat)); k <= e; ++k)
            ++offsets_[k + 1];
    }
    for (std::size_t k = 0; k < buckets_; ++k) offsets_[k + 1] += offsets_[k];
    sides_.resize(total);
    std::vector<std::uint32_t> next(offsets_.begin(), offsets_.end() - 1);
    for (std::size_t i = 0; i < m; ++i) {
        const Coord& a = ring[i];
        const Coord& b = ring[i == 0 ? m - 1 : i - 1];
        if (a.lat == b.lat) continue;
        for (std::size_t k = bucket_of(std::min(a.lat, b.lat)), e = bucket_of(std::max(a.lat, b.lat)); k <= e; ++k)
            sides_[next[k]++] = static_cast<std::uint32_t>(i);
    }
    indexed_ = true;
}

std::size_t RingIndex::bucket_of(double lat) const {
    const double t = (lat - lo_) * scale_;
    if (!(t > 0.0)) return 0;
    const double last = static_cast<double>(buckets_ - 1);
    return t >= last ? buckets_ - 1 : static_cast<std::size_t>(t);
}

bool RingIndex::contains(Coord p) const {
    if (!indexed_) return point_in_polygon(p, ring_);
    // Outside the latitude span no side straddles p (NaN fails the test as well).
    if (!(p.lat >= lo_ && p.lat < hi_)) return false;
    const std::size_t m = side_count(ring_);
    const std::size_t k = bucket_of(p.lat);
    bool inside = false;
    for (std::uint32_t s = offsets_[k]; s < offsets_[k + 1]; ++s) {
        const std::size_t i = sides_[s];
        const Coord& vi = ring_[i];
        const Coord& vj = ring_[i == 0 ? m - 1 : i - 1];
        // Same expression as point_in_polygon, so the answers are bit-for-bit the same.
        if ((vi.lat > p.lat) != (vj.lat > p.lat)) {
            const double x = (p.lat - vi.lat) * (vj.lon - vi.lon) / (vj.lat - vi.lat) + vi.lon;
            if (x > p.lon) inside = !inside;
        }
    }
    return inside;
}

}  // namespace tarvik
