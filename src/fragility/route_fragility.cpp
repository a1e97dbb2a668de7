#include "fragility/route_fragility.hpp"

#include <omp.h>

#include <algorithm>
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
// The first limit on the length of the routes the trees must hold, as a multiple of the route's
// own length: most detours of a road network are shorter than this.
constexpr double FIRST_LIMIT = 1.1;
// Relative room between the limit, the nodes that take part in the searches and the replacements
// accepted, far above the rounding of any sum of distances.
constexpr double MARGIN = 1e-7;
// Nodes the first round's search for a cut may visit per edge.
constexpr std::uint64_t CUT_BUDGET = 128;

void check_node(const char* fn, std::uint32_t node, std::uint32_t n) {
    if (node >= n)
        throw std::invalid_argument(std::string(fn) + ": node " + std::to_string(node) + " out of range (graph has " +
                                    std::to_string(n) + " nodes)");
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

// Everything one route's measurement works in, kept by its thread for the next route.
struct RouteWork {
    RouteTrees trees;
    std::vector<ReplacementSearch> searches;  // one per member of the edge loop's team
    std::vector<std::uint32_t> pending;        // edges not settled yet
    std::vector<double> found;  // per edge, this round: the shortest route found (-inf: proven cut off)
    RoutePlaces places;         // of the route's nodes, while it is measured
};

// Records the route's places for the searches for cuts and forgets them when the measurement ends.
class PlacesOfRoute {
public:
    PlacesOfRoute(RoutePlaces& places, const std::vector<std::uint32_t>& path, std::uint32_t n)
        : places_(places), path_(path) {
        places_.record(path_, n);
    }
    ~PlacesOfRoute() { places_.forget(path_); }
    PlacesOfRoute(const PlacesOfRoute&) = delete;
    PlacesOfRoute& operator=(const PlacesOfRoute&) = delete;

private:
    RoutePlaces& places_;
    const std::vector<std::uint32_t>& path_;
};

// Runs side(0) and side(1), on two threads when `parallel`. No exception leaves the region.
template <class Side>
void both_sides(bool parallel, Side&& side) {
    RegionErrors errors;
    TeamClock clock;
#pragma omp parallel for num_threads(2) schedule(static, 1) if (parallel)
    for (int k = 0; k < 2; ++k) {
        const TeamClock::Member member(clock);
        try {
            side(k);
        } catch (...) {
            errors.record(static_cast<std::uint64_t>(k));
        }
    }
    errors.rethrow_if_any();
}

// Fills every entry of `r` (its path and primary distance set). The trees grow in rounds: each
// round settles the edges whose replacement is proven within the current limit, or proven cut
// off, and the limit then grows for the others, at once to the longest route already found for
// them when every one has one, else by doubling the room above the route's length. Once the trees
// span all they can reach, every edge is settled. The rounds depend only on the graph and the
// route, never on the thread count.
void measure_route(const char* fn, const ContractionResult& ch, const ArrayGraph& graph,
                   const ArrayGraph& reversed, RouteWork& work, FragilityResult& r, bool steer = true,
                   int* rounds = nullptr) {
    const std::uint32_t n = graph.node_count();
    const std::size_t edges = r.edge_fragilities.size();
    const std::uint32_t s = r.primary_path.front(), t = r.primary_path.back();
    const double primary = r.primary_distance;
    for (std::size_t i = 0; i < edges; ++i) {
        r.edge_fragilities[i].source = r.primary_path[i];
        r.edge_fragilities[i].target = r.primary_path[i + 1];
    }
    RouteTrees& trees = work.trees;
    PreorderTree* const tree[2] = {&trees.from_source, &trees.to_target};
    const ArrayGraph* const arcs[2] = {&graph, &reversed};
    const std::uint64_t tree_work = static_cast<std::uint64_t>(n) + graph.edge_count();

    // Bounds from the hierarchy steer both trees towards the route; without them (a zero-length
    // route, a negative arc, a hierarchy that does not fit) the trees span everything at once.
    double limit = primary * FIRST_LIMIT;
    const bool steered = steer && limit > primary && limit <= MAX_FINITE_DISTANCE;
    bool bounded[2] = {false, false};
    // A hierarchy known to hold this graph's arcs (built from it, or found to hold them by the check
    // every entry point makes first) gives bounds that need no checking against the graph's arcs.
    const bool own = hierarchy_matches(ch, graph);
    // Read off node by node, the bounds cost next to nothing here; all at once, a pass over the
    // graph per tree.
    both_sides(team_size(own ? 0 : 4 * tree_work, 2) > 1, [&](int k) {
        bounded[k] = steered && bound_tree(ch, *arcs[k], *arcs[1 - k], k == 0 ? t : s, k == 0, own, *tree[k]);
        if (!steered) zero_bounds(*tree[k], n);
        start_tree(*tree[k], n, k == 0 ? s : t);
    });
    if (!(bounded[0] && bounded[1])) limit = INF_DISTANCE;

    const PlacesOfRoute places(work.places, r.primary_path, n);
    std::vector<std::uint32_t>& pending = work.pending;
    pending.resize(edges);
    for (std::size_t i = 0; i < edges; ++i) pending[i] = static_cast<std::uint32_t>(i);
    work.found.assign(edges, INF_DISTANCE);
    int round = 0;
    std::uint64_t spent = 0;  // work of the rounds so far, in nodes and arcs visited
    // What trees spanning the part of the network the route lies in would cost, in the same units.
    const std::uint64_t spanning = graph.component_size(s);
    // The counts the searches kept from the thread's previous route belong to that route: the
    // rounds of this one must not depend on which route came before on the same thread.
    for (ReplacementSearch& search : work.searches) search.take_work();
    for (;;) {
        const std::uint64_t labelled = trees.from_source.labelled.size() + trees.to_target.labelled.size();
        both_sides(team_size(limit == INF_DISTANCE ? 2 * tree_work : std::max(labelled, tree_work / 16), 2) > 1,
                   [&](int k) { grow_tree(fn, *arcs[k], k == 1, limit, *tree[k]); });
        link_trees(trees);
        const bool spanned = trees.from_source.heap.empty() && trees.to_target.heap.empty();
        const double inside = spanned ? INF_DISTANCE : limit * (1.0 - MARGIN);
        const double accept = spanned ? INF_DISTANCE : limit * (1.0 - 2.0 * MARGIN);
        if (!spanned && !(trees.from_source.dist[t] <= inside && trees.to_target.dist[s] <= inside)) {
            // The route is longer in this graph than the hierarchy says: a hierarchy of another
            // graph read from a file. Its limits mean nothing here; the trees span everything.
            limit = INF_DISTANCE;
            continue;
        }
        // Proving a cut costs about twice its smaller side, which on road networks is mostly a few
        // dozen nodes, while a way round is often found only far from the failure. So the search
        // for a cut may visit few nodes at first and four times more each round, never more than
        // the trees hold.
        const std::uint64_t budget = std::min<std::uint64_t>(
            CUT_BUDGET << std::min(2 * round, 40),
            trees.from_source.labelled.size() + trees.to_target.labelled.size() + CUT_BUDGET);
        ++round;
        if (rounds) *rounds = round;

        // The confined searches walk their subtrees at least once: that sets the team size.
        const auto count = static_cast<std::int64_t>(pending.size());
        std::uint64_t search_work = 0;
        for (const std::uint32_t i : pending)
            search_work += ReplacementSearch::subtree_to_search(trees, r.primary_path[i], r.primary_path[i + 1]);
        // A round whose searches alone would cost what spanning the route's part of the network
        // costs is not worth running before the trees span it: they would then run twice.
        if (limit != INF_DISTANCE &&
            spent + search_work / ReplacementSearch::CONFINED_READS_PER_UNIT >= spanning) {
            limit = INF_DISTANCE;
            continue;
        }
        const int threads =
            pending.size() > SERIAL_EDGE_LIMIT ? team_size(search_work / SUBTREE_NODES_PER_UNIT, pending.size()) : 1;
        if (work.searches.size() < static_cast<std::size_t>(threads)) work.searches.resize(threads);
        RegionErrors errors;
        team_for(
            threads, count, [&] { return &work.searches[static_cast<std::size_t>(omp_get_thread_num())]; },
            [&](ReplacementSearch* search, std::int64_t k) {
                if (errors.failed()) return;
                const std::uint32_t i = pending[static_cast<std::size_t>(k)];
                const std::uint32_t a = r.primary_path[i], b = r.primary_path[i + 1];
                try {
                    double best = search->shortest_without(graph, reversed, trees, a, b, primary, inside);
                    if (!(best <= accept) && best == INF_DISTANCE && search->cut_off(graph, reversed, r.primary_path, work.places, i, budget))
                        best = -INF_DISTANCE;  // proven cut off
                    work.found[i] = best;
                } catch (...) {
                    errors.record(static_cast<std::uint64_t>(i));
                }
            });
        errors.rethrow_if_any();

        // Settle what this round proved; the rest wait for a larger limit.
        double need = 0.0;
        bool open_ended = false;
        std::size_t kept = 0;
        for (const std::uint32_t i : pending) {
            double best = work.found[i];
            if (best == -INF_DISTANCE) best = INF_DISTANCE;
            else if (!(best <= accept)) {
                pending[kept++] = i;
                if (best == INF_DISTANCE) open_ended = true;
                else need = std::max(need, best);
                continue;
            }
            EdgeFragility& e = r.edge_fragilities[i];
            // A failure never shortens the trip; an equally long detour summed in another order may
            // come out an ulp short of the route's own length, and must not read as a ratio below 1.
            e.replacement_distance = best < primary ? primary : best;
            e.fragility_ratio = fragility_ratio_of(e.replacement_distance, primary);
        }
        pending.resize(kept);
        if (pending.empty()) return;
        // Every edge is settled once the trees span everything, which costs about the part of the
        // network the route lies in, and every round repeats the searches of the edges still
        // open. Once the rounds have cost about as much as that part (a route across a small
        // network, detours round every mountain, cuts into every valley, or a long road whose
        // every closure sends the trip far round), the next round spans the graph.
        spent += trees.from_source.labelled.size() + trees.to_target.labelled.size();
        for (ReplacementSearch& search : work.searches) spent += search.take_work();
        double next = need * (1.0 + 4.0 * MARGIN);
        if (open_ended) next = std::max(next, limit + (limit - primary));
        if (!(next > limit)) next = limit + (limit - primary);
        limit = next <= MAX_FINITE_DISTANCE && spent < spanning ? next : INF_DISTANCE;
    }
}

}  // namespace

void check_fragility_inputs(const char* fn, const ContractionResult& ch, const ShortcutIndex& shortcut_index,
                            const ArrayGraph& graph) {
    check_hierarchy_matches(fn, ch, graph);
    if (&shortcut_index.hierarchy() != &ch)
        throw std::invalid_argument(std::string(fn) + ": shortcut index was built over another hierarchy");
}

namespace {

FragilityResult measure_one(const ContractionResult& ch, const ShortcutIndex& shortcut_index, const ArrayGraph& graph,
                            std::uint32_t source, std::uint32_t target, bool steer, int* rounds = nullptr) {
    constexpr const char* fn = "route_fragility";
    check_fragility_inputs(fn, ch, shortcut_index, graph);
    check_node(fn, source, ch.num_nodes);
    check_node(fn, target, ch.num_nodes);

    FragilityResult r;
    {
        const CHQuery q(ch);
        if (!start_result(q, r, source, target)) return r;
    }
    RouteWork work;
    measure_route(fn, ch, graph, graph.reversed(), work, r, steer, rounds);
    return r;
}

}  // namespace

FragilityResult route_fragility(const ContractionResult& ch, const ShortcutIndex& shortcut_index,
                                const ArrayGraph& graph, std::uint32_t source, std::uint32_t target,
                                FragilityConfig) {
    return measure_one(ch, shortcut_index, graph, source, target, true);
}

FragilityResult route_fragility_whole_graph(const ContractionResult& ch, const ShortcutIndex& shortcut_index,
                                            const ArrayGraph& graph, std::uint32_t source, std::uint32_t target) {
    return measure_one(ch, shortcut_index, graph, source, target, false);
}

int route_fragility_rounds(const ContractionResult& ch, const ShortcutIndex& shortcut_index, const ArrayGraph& graph,
                           std::uint32_t source, std::uint32_t target) {
    int rounds = 0;
    measure_one(ch, shortcut_index, graph, source, target, true, &rounds);
    return rounds;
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
    // Each pair grows two trees, most of its cost: a share of the graph, often most of it.
    const std::uint64_t tree_work = static_cast<std::uint64_t>(graph.node_count()) + graph.edge_count();
    // Each thread's trees and queries hold arrays over every node: no more threads start than the
    // budget for their state leaves room for, so memory does not grow with the machine.
    const std::uint64_t thread_bytes =
        std::max<std::uint64_t>(1, std::uint64_t{graph.node_count()} * kBatchThreadBytesPerNode);
    const std::uint64_t fit = std::max<std::uint64_t>(1, kBatchStateBudget / thread_bytes);
    const int threads =
        static_cast<int>(std::min<std::uint64_t>(team_size(tree_work * pairs.size(), pairs.size()), fit));
    RegionErrors errors;
    TeamClock clock;
#pragma omp parallel num_threads(threads) if (threads > 1)
    {
        const TeamClock::Member member(clock);
        std::optional<CHQuery> q;
        RouteWork work;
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
                measure_route(fn, ch, graph, reversed, work, r);
            } catch (...) {
                errors.record(static_cast<std::uint64_t>(i));
            }
        }
    }
    errors.rethrow_if_any();
    return results;
}

}  // namespace tarvik
