#include "fragility/route_fragility.hpp"

#include <optional>
#include <stdexcept>
#include <string>

#include "ch/graph_match.hpp"
#include "ch/query.hpp"
#include "core/team_size.hpp"
#include "fragility/parallel.hpp"
#include "fragility/route_trees.hpp"

namespace tarvik {

namespace {

// Routes of at most this many edges are measured on the calling thread.
constexpr std::size_t SERIAL_EDGE_LIMIT = 4;
// Subtree nodes a confined search walks per work unit (its seed scan reads each node's in-arcs;
// measured on road graphs at about a fifth of a tree search's cost per node).
constexpr std::uint64_t SUBTREE_NODES_PER_UNIT = 4;

// Work units of one tree: a search over every node and arc, then the preorder walk.
std::uint64_t tree_work(const ArrayGraph& graph) {
    return static_cast<std::uint64_t>(graph.node_count()) + graph.edge_count();
}

void check_node(const char* fn, std::uint32_t node, std::uint32_t n) {
    if (node >= n)
        throw std::invalid_argument(std::string(fn) + ": node " + std::to_string(node) + " out of range (graph has " +
                                    std::to_string(n) + " nodes)");
}

// Fills entry i of `r` (path and primary distance already set) from the route's trees.
void measure_edge(ReplacementSearch& search, const ArrayGraph& graph, const ArrayGraph& reversed,
                  const RouteTrees& trees, FragilityResult& r, std::size_t i) {
    EdgeFragility& e = r.edge_fragilities[i];
    e.source = r.primary_path[i];
    e.target = r.primary_path[i + 1];
    e.replacement_distance = search.distance_without(graph, reversed, trees, e.source, e.target, r.primary_distance);
    e.fragility_ratio = fragility_ratio_of(e.replacement_distance, r.primary_distance);
}

// Route and, when it has edges, the entry list sized for them. False when nothing more to do.
bool start_result(const CHQuery& q, FragilityResult& r, std::uint32_t s, std::uint32_t t) {
    RouteResult route = q.route(s, t);
    r.primary_distance = route.distance;
    r.primary_path = std::move(route.path);
    if (!r.valid() || r.primary_path.size() < 2) return false;
    r.edge_fragilities.assign(r.primary_path.size() - 1, EdgeFragility{});
    return true;
}

}  // namespace

void check_fragility_inputs(const char* fn, const ContractionResult& ch, const ShortcutIndex& shortcut_index,
                            const ArrayGraph& graph) {
    check_hierarchy_matches(fn, ch, graph);
    if (&shortcut_index.hierarchy() != &ch)
        throw std::invalid_argument(std::string(fn) + ": shortcut index was built over another hierarchy");
}

FragilityResult route_fragility(const ContractionResult& ch, const ShortcutIndex& shortcut_index,
                                const ArrayGraph& graph, std::uint32_t source, std::uint32_t target,
                                FragilityConfig) {
    constexpr const char* fn = "route_fragility";
    check_fragility_inputs(fn, ch, shortcut_index, graph);
    check_node(fn, source, ch.num_nodes);
    check_node(fn, target, ch.num_nodes);

    FragilityResult r;
    {
        const CHQuery q(ch);
        if (!start_result(q, r, source, target)) return r;
    }
    const ArrayGraph& reversed = graph.reversed();
    // The two trees are independent searches over the whole graph: one thread each, within the
    // caller's thread cap, when a search is worth a thread of its own.
    RouteTrees trees;
    {
        RegionErrors errors;
        TeamClock clock;
#pragma omp parallel sections num_threads(2) if (team_size(2 * tree_work(graph), 2) > 1)
        {
#pragma omp section
            {
                const TeamClock::Member member(clock);
                try {
                    preorder_tree(fn, graph, source, false, trees.from_source);
                } catch (...) {
                    errors.record(0);
                }
            }
#pragma omp section
            {
                const TeamClock::Member member(clock);
                try {
                    preorder_tree(fn, reversed, target, true, trees.to_target);
                } catch (...) {
                    errors.record(1);
                }
            }
        }
        errors.rethrow_if_any();
    }

    const std::size_t edges = r.edge_fragilities.size();
    const auto count = static_cast<std::int64_t>(edges);
    // The confined searches walk their subtrees at least once: that sets the team size.
    std::uint64_t work = 0;
    for (std::size_t i = 0; i < edges; ++i)
        work += ReplacementSearch::subtree_to_search(trees, r.primary_path[i], r.primary_path[i + 1]);
    if (work > 0) link_trees(trees);
    const int threads = edges > SERIAL_EDGE_LIMIT ? team_size(work / SUBTREE_NODES_PER_UNIT, edges) : 1;
    RegionErrors errors;
    team_for(
        threads, count, [] { return ReplacementSearch{}; },
        [&](ReplacementSearch& search, std::int64_t i) {
            if (errors.failed()) return;
            try {
                measure_edge(search, graph, reversed, trees, r, static_cast<std::size_t>(i));
            } catch (...) {
                errors.record(static_cast<std::uint64_t>(i));
            }
        });
    errors.rethrow_if_any();
    return r;
}

std::vector<FragilityResult> batch_fragility(const ContractionResult& ch, const ShortcutIndex& shortcut_index,
                                             const ArrayGraph& graph,
                                             const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs,
                                             FragilityConfig) {
    constexpr const char* fn = "batch_fragility";
    check_fragility_inputs(fn, ch, shortcut_index, graph);
    for (const auto& [s, t] : pairs) {
        check_node(fn, s, ch.num_nodes);
        check_node(fn, t, ch.num_nodes);
    }

    std::vector<FragilityResult> results(pairs.size());
    const ArrayGraph& reversed = graph.reversed();
    const auto count = static_cast<std::int64_t>(pairs.size());
    // Each pair builds two trees over the whole graph, most of its cost.
    const int threads = team_size(2 * tree_work(graph) * pairs.size(), pairs.size());
    RegionErrors errors;
    TeamClock clock;
#pragma omp parallel num_threads(threads) if (threads > 1)
    {
        const TeamClock::Member member(clock);
        std::optional<CHQuery> q;
        ReplacementSearch search;
        RouteTrees trees;
        try {
            q.emplace(ch);
        } catch (...) {
            errors.record(0);
        }
#pragma omp for schedule(dynamic, 1) nowait
        for (std::int64_t i = 0; i < count; ++i) {
            if (!q || errors.failed()) continue;
            try {
                const auto [s, t] = pairs[static_cast<std::size_t>(i)];
                FragilityResult& r = results[static_cast<std::size_t>(i)];
                if (!start_result(*q, r, s, t)) continue;
                preorder_tree(fn, graph, s, false, trees.from_source);
                preorder_tree(fn, reversed, t, true, trees.to_target);
                link_trees(trees);
                for (std::size_t e = 0; e < r.edge_fragilities.size(); ++e)
                    measure_edge(search, graph, reversed, trees, r, e);
            } catch (...) {
                errors.record(static_cast<std::uint64_t>(i));
            }
        }
    }
    errors.rethrow_if_any();
    return results;
}

}  // namespace tarvik
