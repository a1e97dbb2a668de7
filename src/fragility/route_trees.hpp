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
#include <cstdint>
#include <utility>
#include <vector>

#include "ch/blocked_query.hpp"
#include "core/dijkstra.hpp"
#include "core/graph.hpp"

namespace tarvik {

// One shortest-path tree laid out in preorder, so that a subtree is a contiguous run of `order`.
struct PreorderTree {
    std::vector<double> dist;          // INF_DISTANCE where unreached
    std::vector<std::uint32_t> pred;   // parent in the tree (INVALID_NODE at the root and unreached)
    std::vector<std::uint32_t> first;  // preorder position (INVALID_NODE when unreached)
    std::vector<std::uint32_t> size;   // subtree size (0 when unreached)
    std::vector<std::uint32_t> order;  // reached nodes in preorder
    // By preorder position: the length of the shortest route through the node (its distance in
    // this tree plus the other tree's), filled by link_trees. Lets a search skip hopeless nodes of
    // a subtree in one pass over memory.
    std::vector<double> via;

    // Whether x lies in the subtree of r (r itself included); false for unreached nodes.
    bool contains(std::uint32_t r, std::uint32_t x) const { return first[x] - first[r] < size[r]; }

    // Working buffers of the build, kept for the next one.
    std::vector<std::uint32_t> scratch_offsets, scratch_children;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> scratch_stack;
    FourHeap scratch_heap;
};

// Replaces `tree` by the full shortest-path tree of `graph` from root, reusing its storage.
// invalid_argument "<fn>: negative edge weight ..." on a negative arc; `reversed` says that `graph`
// has its arcs turned round, so the message names the arc in its own direction.
void preorder_tree(const char* fn, const ArrayGraph& graph, std::uint32_t root, bool reversed, PreorderTree& tree);

// The two trees of one route: from its origin over the graph and to its destination over the
// reversed graph.
struct RouteTrees {
    PreorderTree from_source, to_target;
};

// Fills both trees' `via` once both are built.
void link_trees(RouteTrees& trees);

// Per-thread state of the confined searches, reused across edges.
class ReplacementSearch {
public:
    // Exact source -> target distance of the graph without every arc a -> b, where a -> b is an edge
    // of a shortest source -> target route of length `primary` (returned as is whenever the failure
    // cannot lengthen the trip). `reversed` is reversed_graph(graph).
    double distance_without(const ArrayGraph& graph, const ArrayGraph& reversed, const RouteTrees& trees,
                            std::uint32_t a, std::uint32_t b, double primary);

    // Nodes the search of distance_without(.., a, b, ..) walks at least once (its subtree), 0 when
    // the failure cannot lengthen the trip: the basis of the caller's work estimate.
    static std::uint32_t subtree_to_search(const RouteTrees& trees, std::uint32_t a, std::uint32_t b);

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
                    std::uint32_t blocked_to);

    std::vector<Label> labels_;  // of the searched subtree, by preorder position
    FourHeap heap_;              // holds preorder positions
};

}  // namespace tarvik
