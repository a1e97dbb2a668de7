#include "core/graph_from_endpoints.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

namespace tarvik {

namespace {

// Rounds half to even under the default rounding mode. A product that is not finite or lies
// outside the 64-bit range has no integer key; letting llrint handle it would silently merge such
// ends into one node.
std::int64_t grid_key(double value, double scale, std::size_t segment, const char* which) {
    const double x = std::nearbyint(value * scale);
    // 2^63 is exact as a double; every double below it converts without overflow.
    constexpr double kLimit = 9223372036854775808.0;
    if (!(x >= -kLimit && x < kLimit))
        throw std::invalid_argument("graph_from_endpoints: " + std::string(which) + " coordinate of segment " +
                                    std::to_string(segment) +
                                    " has no finite 64-bit grid key at this precision");
    return static_cast<std::int64_t>(x);
}

}  // namespace

std::shared_ptr<ArrayGraph> graph_from_endpoints(const std::vector<Coord>& src, const std::vector<Coord>& tgt,
                                                 const std::vector<double>& weights, std::int32_t precision,
                                                 bool directed) {
    const std::size_t n = src.size();
    if (tgt.size() < n) throw std::invalid_argument("graph_from_endpoints: tgt has fewer entries than src");
    if (weights.size() < n) throw std::invalid_argument("graph_from_endpoints: weights has fewer entries than src");
    const std::size_t arc_count = directed ? n : 2 * n;
    // Node ids and CSR positions are u32, and INVALID_NODE may never be an id.
    if (arc_count > std::numeric_limits<std::uint32_t>::max() || 2 * n >= INVALID_NODE)
        throw std::invalid_argument("graph_from_endpoints: too many segments (" + std::to_string(n) + ")");

    const double scale = std::pow(10.0, static_cast<double>(precision));
    std::map<std::pair<std::int64_t, std::int64_t>, std::uint32_t> ids;
    std::vector<Coord> coords;
    auto resolve = [&](const Coord& c, std::size_t i, const char* which) {
        const std::pair<std::int64_t, std::int64_t> key{grid_key(c.lat, scale, i, which),
                                                        grid_key(c.lon, scale, i, which)};
        auto [it, inserted] = ids.try_emplace(key, static_cast<std::uint32_t>(coords.size()));
        if (inserted) coords.push_back(c);
        return it->second;
    };

    struct Arc {
        std::uint32_t from, to;
        double w;
    };
    std::vector<Arc> arcs;
    arcs.reserve(arc_count);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t s = resolve(src[i], i, "source");
        const std::uint32_t t = resolve(tgt[i], i, "target");
        arcs.push_back({s, t, weights[i]});
        if (!directed) arcs.push_back({t, s, weights[i]});
    }

    const std::size_t node_count = coords.size();
    std::vector<std::uint32_t> offsets(node_count + 1, 0);
    for (const Arc& a : arcs) ++offsets[static_cast<std::size_t>(a.from) + 1];
    for (std::size_t u = 1; u <= node_count; ++u) offsets[u] += offsets[u - 1];
    std::vector<std::uint32_t> cursor(offsets.begin(), offsets.end() - 1);
    std::vector<std::uint32_t> targets(arcs.size());
    std::vector<double> w(arcs.size());
    for (const Arc& a : arcs) {
        const std::uint32_t slot = cursor[a.from]++;
        targets[slot] = a.to;
        w[slot] = a.w;
    }
    return std::make_shared<ArrayGraph>(std::move(offsets), std::move(targets), std::move(w), std::move(coords));
}

}  // namespace tarvik
