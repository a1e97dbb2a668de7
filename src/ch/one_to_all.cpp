#include "ch/one_to_all.hpp"

namespace tarvik {

void climb_hierarchy(const ContractionResult& ch, std::uint32_t root, bool towards_root, std::vector<double>& dist,
                     std::vector<std::uint32_t>* reached, FourHeap& heap) {
    // Upward arcs out of a node for distances from root; for distances to root, the downward arcs
    // into a node, which the record keeps under their head with the higher-ranked tail as target.
    const auto& off = towards_root ? ch.down_offsets : ch.up_offsets;
    const auto& tgt = towards_root ? ch.down_targets : ch.up_targets;
    const auto& wts = towards_root ? ch.down_weights : ch.up_weights;
    double* const d = dist.data();
    heap.clear();
    d[root] = 0.0;
    if (reached) reached->push_back(root);
    heap.push(root, 0.0);
    while (!heap.empty()) {
        const auto [u, du] = heap.pop();
        if (du > d[u]) continue;
        for (std::uint32_t i = off[u], end = off[u + 1]; i < end; ++i) {
            const double nd = du + wts[i];
            const std::uint32_t v = tgt[i];
            if (nd < d[v]) {
                if (reached && d[v] == INF_DISTANCE) reached->push_back(v);
                d[v] = nd;
                heap.push(v, nd);
            }
        }
    }
}

void hierarchy_distances(const ContractionResult& ch, std::uint32_t root, bool towards_root, std::vector<double>& out,
                         FourHeap& heap) {
    out.assign(ch.num_nodes, INF_DISTANCE);
    climb_hierarchy(ch, root, towards_root, out, nullptr, heap);
    // Then every node from the highest rank down takes its best arc from the nodes ranked above
    // it, all final by then: the arcs the climb did not use.
    const std::uint32_t* const off = (towards_root ? ch.up_offsets : ch.down_offsets).data();
    const std::uint32_t* const tgt = (towards_root ? ch.up_targets : ch.down_targets).data();
    const double* const w = (towards_root ? ch.up_weights : ch.down_weights).data();
    double* const d = out.data();
    for (std::uint32_t k = ch.num_nodes; k-- > 0;) {
        const std::uint32_t v = ch.order[k];
        double best = d[v];
        for (std::uint32_t i = off[v], end = off[v + 1]; i < end; ++i) {
            const double nd = d[tgt[i]] + w[i];
            if (nd < best) best = nd;
        }
        d[v] = best;
    }
}

}  // namespace tarvik
