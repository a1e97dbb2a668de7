/*
 * Sorting first means that targets and weights can be copied straight across once the offsets are
 * known.
 */
#include "regions/arc_list.hpp"

#include <algorithm>

namespace tarvik {

std::unique_ptr<ArrayGraph> graph_from_arcs(std::size_t n, std::vector<WeightedArc> arcs, std::vector<Coord> coords) {
    std::sort(arcs.begin(), arcs.end(), [](const WeightedArc& p, const WeightedArc& q) {
        return p.from != q.from ? p.from < q.from : p.to < q.to;
    });
    std::vector<std::uint32_t> offsets(n + 1, 0);
    // Counts land one slot to the right so the running sum leaves offsets[v] at v's first arc: n =
    // 3 with sources 0, 0, 2 gives 0, 2, 0, 1, then 0, 2, 2, 3. Each source must be below n.
    for (const WeightedArc& e : arcs) ++offsets[e.from + 1];
    for (std::size_t i = 0; i < n; ++i) offsets[i + 1] += offsets[i];
    std::vector<std::uint32_t> targets(arcs.size());
    std::vector<double> weights(arcs.size());
    for (std::size_t i = 0; i < arcs.size(); ++i) {  // sorted by source: each source's slots are in order
        targets[i] = arcs[i].to;
        weights[i] = arcs[i].weight;
    }
    return std::make_unique<ArrayGraph>(std::move(offsets), std::move(targets), std::move(weights), std::move(coords));
}

}  // namespace tarvik
