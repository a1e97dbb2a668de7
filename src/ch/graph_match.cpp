#include "ch/graph_match.hpp"

#include <stdexcept>
#include <string>

namespace tarvik {

namespace {
bool same_graph(const ContractionResult& ch, const ArrayGraph& graph) {
    return ch.graph_fingerprint == 0 || ch.graph_fingerprint == graph.fingerprint();
}
}  // namespace

bool hierarchy_matches(const ContractionResult& ch, const ArrayGraph& graph) {
    return ch.num_nodes == graph.node_count() && same_graph(ch, graph);
}

void check_hierarchy_node_count(const char* fn, const ContractionResult& ch, const ArrayGraph& graph) {
    if (ch.num_nodes != graph.node_count())
        throw std::invalid_argument(std::string(fn) + ": hierarchy (" + std::to_string(ch.num_nodes) +
                                    " nodes) does not match graph (" + std::to_string(graph.node_count()) +
                                    " nodes)");
}

void check_hierarchy_matches(const char* fn, const ContractionResult& ch, const ArrayGraph& graph) {
    check_hierarchy_node_count(fn, ch, graph);
    if (!same_graph(ch, graph))
        throw std::invalid_argument(std::string(fn) +
                                    ": hierarchy was built from another graph with the same node count; it "
                                    "does not match graph");
}

void check_hierarchy_weights(const char* fn, const ArrayGraph& graph) {
    const std::uint32_t n = graph.node_count();
    for (std::uint32_t u = 0; u < n; ++u)
        for (std::uint32_t i = graph.offsets[u]; i < graph.offsets[u + 1]; ++i) {
            const double w = graph.weights[i];
            if (w < 0.0)
                throw std::invalid_argument(std::string(fn) + ": negative edge weight " + std::to_string(w) +
                                            " on arc " + std::to_string(u) + " -> " +
                                            std::to_string(graph.targets[i]) +
                                            " (shortest paths need non-negative weights)");
        }
}

}  // namespace tarvik
