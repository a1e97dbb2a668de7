#pragma once
// Point-to-point queries over a contraction hierarchy: a bidirectional search that climbs the
// upward arcs from the source and the downward arcs from the target, then expands the hierarchy
// arcs of the route back into graph arcs through arc_middle.
//
// One CHQuery serves one thread at a time (its workspace is reused between queries); parallel
// callers build one per thread over the shared, read-only ContractionResult, which must outlive
// every query object built over it.
#include <cstdint>
#include <span>
#include <vector>

#include "ch/contraction.hpp"
#include "core/dijkstra.hpp"

namespace tarvik {

struct RouteResult {
    double distance = INF_DISTANCE;    // +infinity when the target cannot be reached
    std::vector<std::uint32_t> path;  // graph nodes source..target; empty when unreachable
};

class CHQuery {
public:
    // A search start: the node and the distance it starts with.
    struct Seed {
        std::uint32_t node;
        double distance;
    };

    struct Label {
        double dist;
        std::uint32_t pred;
        std::uint32_t stamp;  // the query that wrote dist and pred; other values mean "unvisited"
    };

    // Both sides' labels of a node side by side: the meeting check reads the other side's label
    // of the node just popped, which is then on the same cache line.
    struct NodeLabels {
        Label side[2];  // 0: forward, 1: backward
    };

    struct Workspace {
        std::vector<NodeLabels> labels;
        FourHeap heap_fwd, heap_bwd;  // kept between queries so their storage is reused
        std::vector<std::pair<std::uint32_t, std::uint32_t>> pending;  // unpacking stack, reused
        // Unpacking through the record's shortcut halves: the pieces of the path in a linked list,
        // and the pieces still to split this round and the next.
        struct Piece {
            std::uint32_t half, head, next;
        };
        std::vector<Piece> pieces;
        std::vector<std::uint32_t> splitting, split_next;
        std::uint32_t stamp = 0;
        bool initialised = false;

        void init(std::uint32_t n);
        void reset();  // starts a new query; clears the stamps when the counter wraps
    };

    explicit CHQuery(const ContractionResult& ch) : ch_(&ch), num_nodes_(ch.num_nodes) {}

    const ContractionResult& hierarchy() const { return *ch_; }
    std::uint32_t num_nodes() const { return num_nodes_; }

    // Shortest distance from s to t, +infinity when unreachable. Throws std::out_of_range for ids
    // at or beyond the node count.
    double distance(std::uint32_t s, std::uint32_t t) const;
    // Distance and graph-node path (shortcuts unpacked).
    RouteResult route(std::uint32_t s, std::uint32_t t) const;

    // The search itself (ids checked); `meeting` receives the node where the sides met, or
    // INVALID_NODE. The predecessors stay readable until the next search on this object.
    double bidirectional_search(std::uint32_t s, std::uint32_t t, std::uint32_t& meeting) const;
    // The same search started from several seeds per side (ids checked). On each side the first
    // seed is always set and a later seed of the same node only when strictly shorter. There is no
    // shortcut for equal ends.
    double bidirectional_search_seeded(std::span<const Seed> forward, std::span<const Seed> backward,
                                       std::uint32_t& meeting) const;

    // Appends the graph nodes after u up to and including v of the path hierarchy arc (u, v)
    // stands for. Middles not ranked below both ends are taken as graph arcs, so the expansion
    // ends on any record.
    void unpack_edge(std::uint32_t u, std::uint32_t v, std::vector<std::uint32_t>& path) const;
    // Node path of the last search, from s over `meeting` to t.
    std::vector<std::uint32_t> unpack_path(std::uint32_t s, std::uint32_t meeting, std::uint32_t t) const;

    // Row-major |origins| x |destinations| distances, one query object per OpenMP thread; this
    // object's workspace is not touched. Ids are checked before any work.
    std::vector<double> distance_matrix(const std::vector<std::uint32_t>& origins,
                                        const std::vector<std::uint32_t>& destinations) const;

    // Throws std::out_of_range "<operation>: node id ... out of range ..." for an id at or beyond
    // the node count; for callers that take ids on the hierarchy's behalf.
    void check_node(std::uint32_t v, const char* operation) const;

private:
    double run_search(std::uint32_t& meeting) const;

    const ContractionResult* ch_;
    std::uint32_t num_nodes_;
    mutable Workspace ws_;
};

}  // namespace tarvik
