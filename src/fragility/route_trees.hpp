#pragma once
// Replacement distances of one route's edges from the route's two shortest-path trees.
//
// When the arc a -> b fails, only the nodes whose tree path runs over it can get farther: in the
// source's tree the subtree below b, in the target's reverse tree the subtree above a. Every other
// node keeps its distance exactly. So the replacement distance is found by a search confined to the
// smaller of the two subtrees, seeded over the arcs that enter it (the failed arc excluded), guided
// by the other tree's distances (a consistent lower bound, since removing an arc only lengthens
// paths). Reaching a node outside the other subtree closes a route of exactly known length (that
// node's remaining distance is unchanged); the search ends once no open label can beat the
// shortest route closed so far. The two trees are built once per route and shared by its edges.
//
// The trees need not span the graph. Each grows by a search ordered by distance plus a lower bound
// of the distance still to go to the route's other end (read off the hierarchy), up to a limit R on
// that sum. Every node of a route of length at most R then lies in both trees with its exact
// distances, so a confined search that keeps to the nodes whose distances add up to at most R finds
// every replacement of length at most R, exactly. A route only has to pay for the part of the
// network its detours can use: the limit grows only while some edge's replacement is not yet
// proven within it, and an edge no route avoids is proven cut off by exhausting what one end of the
// trip can reach without it.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "ch/contraction.hpp"
#include "core/dijkstra.hpp"
#include "core/graph.hpp"

namespace tarvik {

// One shortest-path tree laid out in preorder, so that a subtree is a contiguous run of `order`,
// together with the search that grows it.
struct PreorderTree {
    std::vector<double> dist;          // INF_DISTANCE where unlabelled
    std::vector<std::uint32_t> pred;   // parent in the tree (INVALID_NODE at the root and unlabelled)
    std::vector<std::uint32_t> first;  // preorder position (INVALID_NODE when unlabelled)
    std::vector<std::uint32_t> size;   // subtree size (0 when unlabelled)
    std::vector<std::uint32_t> order;  // labelled nodes in preorder
    // By preorder position: the length of the shortest route through the node (its distance in
    // this tree plus the other tree's), filled by link_trees. Lets a search skip hopeless nodes of
    // a subtree in one pass over memory.
    std::vector<double> via;

    // Whether x lies in the subtree of r (r itself included); false for unlabelled nodes.
    bool contains(std::uint32_t r, std::uint32_t x) const { return first[x] - first[r] < size[r]; }

    // The growing search: lower bounds of the distance from each node to the far end of the route
    // over the tree's arcs (see bound_of), the open labels keyed by distance plus bound, and every
    // node labelled so far (the entries the next route resets).
    std::vector<double> bound;
    FourHeap heap;
    std::vector<std::uint32_t> labelled;

    // The bound of v. Worked out all at once (bound holds each node's), or node by node as the tree
    // reaches them: then bound holds the hierarchy's distance of the nodes worked out so far (NaN
    // for the others), found from those of the nodes ranked above, and the bound is that distance
    // scaled down a little.
    double bound_of(std::uint32_t v) {
        double x = bound[v];
        if (x != x) x = work_out_bound(v);
        return by_node ? x * BOUND_SCALE : x;
    }
    // The hierarchy's distances are scaled by this before use: it leaves room for the rounding in
    // which shortcut sums and arc-by-arc sums differ (relative 1e-16 per arc added).
    static constexpr double BOUND_SCALE = 1.0 - 1.0 / (1u << 30);

    // Node by node: the hierarchy, which way it is read, the distances of its search from the far
    // end (INF_DISTANCE where it did not reach), and the entries written for this route.
    bool by_node = false;
    const ContractionResult* hierarchy = nullptr;
    bool towards_far_end = false;
    std::vector<double> climb;
    std::vector<std::uint32_t> worked_out, climbed;

    // Working storage, kept for the next tree.
    std::vector<std::uint32_t> first_child, next_sibling, scratch_nodes;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> scratch_stack;
    FourHeap scratch_heap;

private:
    double work_out_bound(std::uint32_t v);
};

// Sets the tree's bounds of the distance from every node to `far_end` over the arcs of `arcs` (the
// tree's search direction; `in_arcs` holds the same arcs turned round), read off the hierarchy;
// `towards_far_end` says which way (true when `arcs` is the graph itself). When the hierarchy is
// known to hold this very graph's arcs (`own_hierarchy`, see hierarchy_matches) its distances are
// sound bounds once scaled down by far less than any sum rounds, and each node's is worked out
// when the tree first reaches it.
// Otherwise all are worked out at once and lowered wherever an arc of the graph shows them too
// high, so that they hold for the graph whatever hierarchy they came from. False, with every bound
// 0, when the graph has a negative arc or those figures are too far off to mend cheaply.
bool bound_tree(const ContractionResult& ch, const ArrayGraph& arcs, const ArrayGraph& in_arcs,
                std::uint32_t far_end, bool towards_far_end, bool own_hierarchy, PreorderTree& tree);

// Bounds of 0 for a graph of n nodes: the tree then grows in plain distance order.
void zero_bounds(PreorderTree& tree, std::uint32_t n);

// Starts a new tree at `root` over a graph of n nodes (clearing the last one), keeping tree.bound.
void start_tree(PreorderTree& tree, std::uint32_t n, std::uint32_t root);

// Labels nodes until every open label's distance plus bound exceeds `limit` (INF_DISTANCE: until
// none is left), then lays the tree out in preorder. invalid_argument "<fn>: negative edge weight
// ..." on a negative arc; `reversed` says that `graph` has its arcs turned round, so the message
// names the arc in its own direction.
void grow_tree(const char* fn, const ArrayGraph& graph, bool reversed, double limit, PreorderTree& tree);

// The two trees of one route: from its origin over the graph and to its destination over the
// reversed graph.
struct RouteTrees {
    PreorderTree from_source, to_target;
};

// Fills both trees' `via` once both are grown.
void link_trees(RouteTrees& trees);

// Where each node stands on a route: its first and last place (INVALID_NODE off the route).
struct RoutePlaces {
    std::vector<std::uint32_t> first, last;
    // Records the places of `path`'s nodes in a graph of n nodes; forget() clears them again.
    void record(std::span<const std::uint32_t> path, std::uint32_t n);
    void forget(std::span<const std::uint32_t> path);
};

// Per-thread state of the confined searches, reused across edges.
class ReplacementSearch {
public:
    // Length of the shortest source -> target route of the graph without every arc a -> b that
    // keeps to nodes labelled in both trees whose distances add up to at most `inside`, where a -> b
    // is an edge of a shortest route of length `primary`: `primary` itself whenever the failure
    // cannot lengthen the trip, INF_DISTANCE when no such route exists. `reversed` is
    // reversed_graph(graph).
    double shortest_without(const ArrayGraph& graph, const ArrayGraph& reversed, const RouteTrees& trees,
                            std::uint32_t a, std::uint32_t b, double primary, double inside);

    // True when no route from the first to the last node of `path` avoids every arc a -> b, where
    // (a, b) = (path[i], path[i + 1]): what the route's nodes before the failure reach, searched
    // without the failed arc, runs out before it meets what reaches the nodes after it, or the
    // other way round. False when they meet (usually close to the failure), or when `budget` nodes
    // are visited first. `places` holds the places of `path`'s nodes.
    bool cut_off(const ArrayGraph& graph, const ArrayGraph& reversed, std::span<const std::uint32_t> path,
                 const RoutePlaces& places, std::size_t i, std::uint64_t budget);

    // Nodes the search of shortest_without(.., a, b, ..) walks at least once (its subtree), 0 when
    // the failure cannot lengthen the trip: the basis of the caller's work estimate.
    static std::uint32_t subtree_to_search(const RouteTrees& trees, std::uint32_t a, std::uint32_t b);

    // Reads of the confined searches that count as one unit of a route's work account, whose
    // yardstick is a node or arc of trees spanning the network (some 30 to 60 ns). A read costs
    // about 2 ns: the searches run through their subtrees in memory order and pass most nodes at a
    // glance. The account's other entries (labels laid out again each round, nodes a search for a
    // cut visits) count in full though they cost less; at 64 reads a unit, the rounds of typical
    // road routes stay as they were and a round of searches that costs what spanning does still
    // shows as such.
    static constexpr std::uint64_t CONFINED_READS_PER_UNIT = 64;

    // The work of the searches since the last call, in the units above: the nodes the searches for
    // cuts have visited, and the reads of the confined searches. The caller's work account.
    std::uint64_t take_work() {
        const std::uint64_t work = visits_ + scanned_ / CONFINED_READS_PER_UNIT;
        visits_ = scanned_ = 0;
        return work;
    }

private:
    struct Label {
        double dist;
        double key;
    };

    // One direction of the search: `near` is the tree whose subtree (rooted at `root`) is searched,
    // `far` the other tree (its subtree at `far_root` marks the nodes whose remaining distance is
    // not yet known), `in_arcs` enter a node of the searched direction and `out_arcs` leave it.
    double confined(const ArrayGraph& in_arcs, const ArrayGraph& out_arcs, const PreorderTree& near,
                    std::uint32_t root, const PreorderTree& far, std::uint32_t far_root, std::uint32_t blocked_from,
                    std::uint32_t blocked_to, double inside);

    std::vector<Label> labels_;  // of the searched subtree, by preorder position
    FourHeap heap_;              // holds preorder positions
    // cut_off: the visit marks of the two ends (a node is marked when its entry equals the stamp)
    // and their queues.
    std::vector<std::uint32_t> seen_[2];
    std::vector<std::uint32_t> queue_[2];
    std::uint32_t stamp_ = 0;
    std::uint64_t visits_ = 0;   // by the searches for cuts
    std::uint64_t scanned_ = 0;  // nodes and arcs read by the confined searches
};

}  // namespace tarvik
