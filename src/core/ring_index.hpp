#pragma once
// Containment tests of many points against one ring, with exactly the answers of
// point_in_polygon but without walking the whole ring for every point.
#include <cstdint>
#include <vector>

#include "core/geometry.hpp"

namespace tarvik {

class RingIndex {
public:
    // Keeps a reference to ring: the ring must outlive the index and stay unchanged.
    explicit RingIndex(const std::vector<Coord>& ring);
    bool contains(Coord p) const;

private:
    std::size_t bucket_of(double lat) const;

    const std::vector<Coord>& ring_;
    bool indexed_ = false;
    double lo_ = 0.0, hi_ = 0.0, scale_ = 0.0;
    std::size_t buckets_ = 1;
    // Ring sides (by index of their first vertex) whose latitude span meets each bucket.
    std::vector<std::uint32_t> offsets_, sides_;
};

}  // namespace tarvik
