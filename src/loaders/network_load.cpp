#include "loaders/network_load.hpp"

#include <limits>
#include <stdexcept>

namespace tarvik {

NetworkLoadResult assemble_network(std::uint32_t n, const std::vector<LoadedArc>& arcs, std::vector<Coord> coords,
                                   bool keep_capacity) {
    if (arcs.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("network has more edges than a graph can hold");
    std::vector<std::uint32_t> offsets(static_cast<std::size_t>(n) + 1, 0);
    for (const LoadedArc& a : arcs) ++offsets[a.from + 1];
    for (std::size_t u = 0; u < n; ++u) offsets[u + 1] += offsets[u];

    std::vector<std::uint32_t> next(offsets.begin(), offsets.end() - 1);
    std::vector<std::uint32_t> targets(arcs.size());
    std::vector<double> weights(arcs.size());
    std::vector<double> capacity(keep_capacity ? arcs.size() : 0);
    for (const LoadedArc& a : arcs) {
        const std::uint32_t slot = next[a.from]++;
        targets[slot] = a.to;
        weights[slot] = a.weight;
        if (keep_capacity) capacity[slot] = a.capacity;
    }
    NetworkLoadResult r;
    r.graph = std::make_unique<ArrayGraph>(std::move(offsets), std::move(targets), std::move(weights),
                                           std::move(coords));
    r.capacity = std::move(capacity);
    return r;
}

}  // namespace tarvik
