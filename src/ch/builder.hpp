#pragma once
// Working state shared by the sequential and the parallel hierarchy builders. Internal to the
// hierarchy module (and the test hook); analyses use ContractionResult only.
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "ch/contraction.hpp"

namespace tarvik::ch_detail {

// One arc in the working adjacency: in an out-list `node` is the head, in an in-list the tail.
struct ArcEntry {
    std::uint32_t node;
    std::uint32_t middle;  // INVALID_NODE for an arc of the graph, else the contracted node
    double weight;
};

struct ShortcutArc {
    std::uint32_t from;
    std::uint32_t to;
    double weight;
    std::uint32_t middle;
};

// Where one node's live out- or in-entries sit in their arena.
struct ArcList {
    std::uint32_t begin = 0;
    std::uint32_t size = 0;
};

// Out- and in-lists of every node. When a node is contracted, the entries that name it leave its
// neighbours' lists (which keep their order), so searches and counts scan only entries of
// uncontracted nodes. The entries that leave need not be kept: each is the mirror of an entry in
// the contracted node's own lists (u -> v sits in u's out-list and in v's in-list, with the same
// weight and middle), and a contracted node's lists never change again. So at the end every arc
// is in the live lists of its lower-ranked end (out-list when that is the tail, in-list when it
// is the head), and a list holds one entry per other end: the arc-middle tie rule only ever
// compares the arcs of a parallel pair.
//
// The live entries of all nodes share one arena per direction, laid out by node id with a little
// room to grow, and the per-node index is 8 bytes: a witness search settling a node reads one
// index slot and one contiguous run of entries instead of a per-node vector header and a separate
// heap block. A list that outgrows its room moves to the arena's end with twice the room, so an
// append may move any list of that direction: hold indices, not spans, across appends.
//
// Parallel arcs of the graph: only the first arc of each (tail, head) pair in CSR order has live
// entries, carrying the lightest weight of the pair, which is all a search or a pairing of entries
// needs. Its later arcs ("spares") are arcs of the graph that no rule ever changes (only the first
// entry of a pair is ever lowered); they are kept aside with the first arc's own weight and put
// back behind the first entry when the lists are read out, so the final arc set, the counts and the
// priorities are those of the complete lists, at a cost that grows with the distinct pairs.
struct ParallelPair {
    double first;                 // the first arc's own weight (lowered like any entry)
    double spare_min, spare_max;  // over the spares
    std::uint32_t spare_begin;    // its spares' weights in spare_weights (CSR order) and spare_sorted
    std::uint32_t spare_count;
};

struct ContractionBuilder {
    std::uint32_t n = 0;
    std::vector<ArcList> out, in;
    std::vector<std::uint32_t> out_room, in_room;
    std::vector<ArcEntry> out_arena, in_arena;
    std::vector<std::uint8_t> contracted;
    // Parallel arcs (see above): pairs by edge key; per node whether it is the tail (bit 0) or the
    // head (bit 1) of such a pair, so that graphs without parallel arcs never look a pair up.
    std::unordered_map<std::uint64_t, std::uint32_t> pair_of;
    std::vector<ParallelPair> pairs;
    std::vector<double> spare_weights, spare_sorted;
    std::vector<std::uint8_t> parallel_end;
    // Scratch flags (all clear between uses) for visiting each neighbour once.
    std::vector<std::uint8_t> seen;

    // The parallel pair tail -> head, or nullptr when the pair has one arc.
    const ParallelPair* pair(std::uint32_t tail, std::uint32_t head) const {
        if (pairs.empty() || !(parallel_end[tail] & 1) || !(parallel_end[head] & 2)) return nullptr;
        const auto it = pair_of.find(edge_key(tail, head));
        return it == pair_of.end() ? nullptr : &pairs[it->second];
    }

    std::span<const ArcEntry> live_out(std::uint32_t v) const {
        return {out_arena.data() + out[v].begin, out[v].size};
    }
    std::span<const ArcEntry> live_in(std::uint32_t v) const { return {in_arena.data() + in[v].begin, in[v].size}; }
};

struct HeapItem {
    double key;
    std::uint32_t node;
};

// Scratch of witness searches, one per searching thread. Between searches every distance is
// +infinity, the heap and the touched list are empty.
struct WitnessWorkspace {
    std::vector<double> dist;
    std::vector<HeapItem> heap;
    std::vector<std::uint32_t> touched;
    // One-to-many searches: slot of each target node (INVALID_NODE otherwise) and the distance at
    // which each target was settled.
    std::vector<std::uint32_t> target_slot;
    std::vector<std::uint32_t> target_nodes;
    std::vector<double> target_settled;
    std::vector<double> target_bound;
    // Per-call scratch of priorities and shortcut searches, kept to avoid reallocating.
    std::vector<std::uint32_t> pair_targets, out_nodes;
    std::vector<double> bounds, out_weights, settled_at;

    explicit WitnessWorkspace(std::uint32_t n);
};

void init_builder_state(ContractionBuilder& b, const ArrayGraph& g);

// True when a path s -> t avoiding `avoid` and contracted nodes, of length at most `bound`, is
// settled within `settle_limit` settled nodes (the source counting as the first).
bool witness_search(const ContractionBuilder& b, WitnessWorkspace& ws, std::uint32_t s, std::uint32_t t,
                    std::uint32_t avoid, std::uint32_t settle_limit, double bound);

double node_priority(const ContractionBuilder& b, WitnessWorkspace& ws, std::uint32_t v,
                     std::uint32_t deleted_neighbors, std::uint32_t level_counter, const CHBuildConfig& cfg);

// The shortcuts contracting v needs, against the adjacency as it is (nothing is inserted). When
// `in_pass` is given, the searches also keep out of every node it flags: the other nodes that
// are contracted together with v.
std::vector<ShortcutArc> find_shortcuts(const ContractionBuilder& b, WitnessWorkspace& ws, std::uint32_t v,
                                        const CHBuildConfig& cfg, const std::uint8_t* in_pass = nullptr);

// Adds u -> x (weight c, middle m) or lowers the first existing entry u -> x when it is heavier.
void add_or_lower_shortcut(ContractionBuilder& b, std::uint32_t u, std::uint32_t x, double c, std::uint32_t m);

// Neighbour counters after v was contracted at `rank`; also drops the entries naming v from the
// neighbours' lists.
void update_neighbors(ContractionBuilder& b, std::uint32_t v, std::uint32_t rank,
                      std::vector<std::uint32_t>& deleted_neighbors, std::vector<std::uint32_t>& level_counter);

class WorkTeam;

// With a team of two or more members, the upward and downward arc arrays are filled side by side.
// The builder's lists are released once read; the arc-middle map is derived from the arrays.
ContractionResult assemble_contraction_result(ContractionBuilder& b, std::uint32_t n,
                                              const std::vector<std::uint32_t>& level,
                                              const std::vector<std::uint32_t>& order, WorkTeam* team = nullptr);

// Wall seconds of the parallel builder's phases (`run` ones on the team, the others on the
// calling thread alone), for measuring where the time goes.
struct ParallelBuildPhases {
    double setup = 0, priorities_run = 0, select = 0, searches_run = 0, contract = 0, refresh_run = 0,
           assembly = 0;
    std::uint32_t passes = 0;
};

// `worker_override` replaces the hardware thread count when non-zero (tests compare worker counts).
ContractionResult build_ch_parallel(const ArrayGraph& g, const CHBuildConfig& cfg,
                                    const ContractionProgress& progress, unsigned worker_override = 0,
                                    ParallelBuildPhases* phases = nullptr);

}  // namespace tarvik::ch_detail
