/*
 * Answers shortest-distance queries with two searches that take turns on a hierarchy, one along
 * upward arcs from the start and one along downward arcs from the destination, keeping the best
 * node where their labels join. Seeding writes the start labels, run_search drives both sides
 * until they stop, and unpack_path follows the predecessors while unpack_edge expands each
 * hierarchy arc. Labels, heaps and stamp live in one workspace, so a path must be unpacked before
 * the next search overwrites them. For the same reason the distance matrix gives each thread its
 * own query object.
 */
#include "ch/query.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/team_size.hpp"

namespace tarvik {

namespace {

// Testing against the largest finite double turns away infinity and also NaN, for which <= is
// false.
constexpr double MAX_FINITE = std::numeric_limits<double>::max();

struct Side {
    const std::uint32_t* offsets;
    const std::uint32_t* targets;
    const double* weights;
    CHQuery::NodeLabels* labels;
    int mine;  // index of this side's label in NodeLabels
    FourHeap* heap;
    bool done = false;
};

// A label with another stamp counts as unset, so a node's first seed is taken whatever its
// distance. Seeds 5.0 then 3.0 leave 3.0; in the reverse order the 5.0 is dropped. The
// INVALID_NODE predecessor is where the walks in unpack_path end.
inline void seed(Side& side, std::uint32_t stamp, std::uint32_t node, double d) {
    CHQuery::Label& l = side.labels[node].side[side.mine];
    if (l.stamp == stamp && !(l.dist > d)) return;
    l = {d, INVALID_NODE, stamp};
    side.heap->push(node, d);
}

// One turn of one side.
inline void step(Side& side, std::uint32_t stamp, double& best, std::uint32_t& meeting) {
    if (side.heap->empty()) {
        side.done = true;
        return;
    }
    const auto [u, d] = side.heap->pop();
    // This relies on non-negative weights: later pops on this side are no smaller than d, so with
    // best 12 and d 13 even a remainder of 0 cannot improve the result. Stopping at the first
    // meeting would be wrong, as a later one may be shorter.
    if (d > best) {
        side.done = true;
        return;
    }
    const CHQuery::Label& mine = side.labels[u].side[side.mine];
    if (mine.stamp == stamp && d > mine.dist) return;  // stale: the turn is used up
    const CHQuery::Label& o = side.labels[u].side[1 - side.mine];
    // The other side's label may still be tentative, but it already stands for a real route. If it
    // improves later, the other side pops u again and makes the same test from there. Popping u at
    // 4 against a label of 3 gives 7.
    if (o.stamp == stamp && o.dist <= MAX_FINITE && best > d + o.dist) {
        best = d + o.dist;
        meeting = u;
    }
    const std::uint32_t end = side.offsets[u + 1];
    for (std::uint32_t i = side.offsets[u]; i < end; ++i) {
        const std::uint32_t x = side.targets[i];
        const double nd = d + side.weights[i];
        CHQuery::Label& lx = side.labels[x].side[side.mine];
        // An old stamp stands for an infinite distance. On a tie the earlier predecessor stays.
        if (lx.stamp != stamp || lx.dist > nd) {
            lx = {nd, u, stamp};
            side.heap->push(x, nd);
        }
    }
}

}  // namespace

void CHQuery::Workspace::init(std::uint32_t n) {
    labels.assign(n, NodeLabels{{Label{0.0, 0, 0}, Label{0.0, 0, 0}}});
    stamp = 1;
    initialised = true;
}

void CHQuery::Workspace::reset() {
    // Moving the stamp on invalidates all labels without touching them. After 0xFFFFFFFF it wraps
    // to 0, where very old labels could match again, so they are cleared to 0 and counting resumes
    // at 1.
    if (++stamp == 0) {
        for (NodeLabels& l : labels) l.side[0].stamp = l.side[1].stamp = 0;
        stamp = 1;
    }
}

void CHQuery::check_node(std::uint32_t v, const char* operation) const {
    if (v >= num_nodes_)
        throw std::out_of_range(std::string(operation) + ": node id " + std::to_string(v) +
                                " out of range (hierarchy has " + std::to_string(num_nodes_) + " nodes)");
}

// Expects labels and heaps already seeded under the current stamp. Once one side is done, the
// other takes all remaining turns.
double CHQuery::run_search(std::uint32_t& meeting) const {
    const ContractionResult& ch = *ch_;
    Side sides[2];
    sides[0] = {ch.up_offsets.data(), ch.up_targets.data(), ch.up_weights.data(), ws_.labels.data(), 0,
                &ws_.heap_fwd};
    sides[1] = {ch.down_offsets.data(), ch.down_targets.data(), ch.down_weights.data(), ws_.labels.data(), 1,
                &ws_.heap_bwd};
    double best = INF_DISTANCE;
    meeting = INVALID_NODE;
    bool forward = true;
    while (!(sides[0].done && sides[1].done)) {
        int s = forward ? 0 : 1;
        forward = !forward;
        if (sides[s].done) s = 1 - s;
        step(sides[s], ws_.stamp, best, meeting);
    }
    // A side that stopped on its bound can leave entries behind.
    ws_.heap_fwd.clear();
    ws_.heap_bwd.clear();
    return best;
}

double CHQuery::bidirectional_search(std::uint32_t s, std::uint32_t t, std::uint32_t& meeting) const {
    check_node(s, "CHQuery.bidirectional_search");
    check_node(t, "CHQuery.bidirectional_search");
    // This exit leaves the labels of an earlier search in place, which is why unpack_path handles
    // equal ends before reading any label.
    if (s == t) {
        meeting = s;
        return 0.0;
    }
    const Seed f{s, 0.0}, b{t, 0.0};
    return bidirectional_search_seeded({&f, 1}, {&b, 1}, meeting);
}

double CHQuery::bidirectional_search_seeded(std::span<const Seed> forward, std::span<const Seed> backward,
                                            std::uint32_t& meeting) const {
    // All ids are checked before the workspace changes, so a throw here keeps the previous
    // search's labels readable.
    for (const Seed& x : forward) check_node(x.node, "CHQuery.bidirectional_search");
    for (const Seed& x : backward) check_node(x.node, "CHQuery.bidirectional_search");
    if (!ws_.initialised) ws_.init(num_nodes_);
    ws_.reset();
    ws_.heap_fwd.clear();
    ws_.heap_bwd.clear();
    // Seeding uses just the labels, the side index and the heap, so the arc arrays stay null;
    // run_search builds its own sides with them.
    Side f{nullptr, nullptr, nullptr, ws_.labels.data(), 0, &ws_.heap_fwd};
    Side b{nullptr, nullptr, nullptr, ws_.labels.data(), 1, &ws_.heap_bwd};
    for (const Seed& x : forward) seed(f, ws_.stamp, x.node, x.distance);
    for (const Seed& x : backward) seed(b, ws_.stamp, x.node, x.distance);
    return run_search(meeting);
}

double CHQuery::distance(std::uint32_t s, std::uint32_t t) const {
    check_node(s, "CHQuery.distance");
    check_node(t, "CHQuery.distance");
    std::uint32_t meeting;
    return bidirectional_search(s, t, meeting);
}

RouteResult CHQuery::route(std::uint32_t s, std::uint32_t t) const {
    check_node(s, "CHQuery.route");
    check_node(t, "CHQuery.route");
    std::uint32_t meeting;
    RouteResult r;
    r.distance = bidirectional_search(s, t, meeting);
    if (r.distance <= MAX_FINITE) r.path = unpack_path(s, meeting, t);
    return r;
}

void CHQuery::unpack_edge(std::uint32_t u, std::uint32_t v, std::vector<std::uint32_t>& path) const {
    const ContractionResult& ch = *ch_;
    // The lightest arc u -> v splits at its middle into the lightest arcs of both halves, whose
    // slots the record keeps: below the first level each step is a direct lookup.
    if (!ch.arc_halves.empty()) {
        const std::uint32_t slot = find_arc_slot(ch, u, v);
        if (slot != INVALID_NODE) {
            const auto* halves = ch.arc_halves.data();
            // A graph arc has no halves to follow, so it must not enter the splitting loop.
            if (halves[slot].middle == INVALID_NODE) {
                path.push_back(v);
                return;
            }
            // The arc splits into halves, those into theirs, and so on. Splitting every piece of
            // one round before the next lets the records of a round load side by side instead of
            // one after the other; a half marked as a graph arc is never looked at.
            using Piece = Workspace::Piece;
            constexpr std::uint32_t leaf = ContractionResult::LEAF_HALF, end = 0xFFFFFFFFu;
            auto& pieces = ws_.pieces;
            auto& splitting = ws_.splitting;
            auto& split_next = ws_.split_next;
            pieces.assign(1, Piece{slot, v, end});
            splitting.assign(1, 0);
            while (!splitting.empty()) {
                split_next.clear();
                for (const std::uint32_t p : splitting) {
                    const ContractionResult::ArcHalves& h = halves[pieces[p].half];
                    const auto second = static_cast<std::uint32_t>(pieces.size());
                    // Copied because push_back may move the pieces; for the same reason pieces are
                    // linked by index, not by pointer.
                    const Piece whole = pieces[p];
                    // The piece keeps its place as the first half and the second half is linked in
                    // behind it. Arc 1 -> 9 with middle 5 turns piece 0 from head 9 into head 5,
                    // followed by piece 1 with head 9, so the list reads 5, 9.
                    pieces.push_back({h.second, whole.head, whole.next});
                    pieces[p] = {h.first, h.middle, second};
                    if (!(h.first & leaf)) split_next.push_back(p);
                    if (!(h.second & leaf)) split_next.push_back(second);
                }
                splitting.swap(split_next);
            }
            for (std::uint32_t p = 0; p != end; p = pieces[p].next) path.push_back(pieces[p].head);
            return;
        }
    }
    const std::size_t ranked = ch.level.size();
    // Pending arcs, last to expand first; every expansion replaces an arc by two arcs whose
    // shared middle ranks strictly lower, so the stack stays shallow and the walk ends.
    auto& pending = ws_.pending;
    pending.clear();
    pending.emplace_back(u, v);
    while (!pending.empty()) {
        const auto [a, b] = pending.back();
        pending.pop_back();
        // The arc arrays answer in a row scan what the map answers in a search; a record whose
        // arrays lack the arc (a hand-made one) still has the map.
        std::uint32_t m = INVALID_NODE;
        if (!find_arc_middle(ch, a, b, m)) {
            const auto it = ch.arc_middle.find(edge_key(a, b));
            m = it == ch.arc_middle.end() ? INVALID_NODE : it->second;
        }
        // The size tests come first, since they guard the reads of level.
        if (m == INVALID_NODE || m >= ranked || a >= ranked || b >= ranked || ch.level[m] >= ch.level[a] ||
            ch.level[m] >= ch.level[b]) {
            path.push_back(b);
            continue;
        }
        // The second half goes in first so that the first half is popped first and nodes come out
        // in path order.
        pending.emplace_back(m, b);
        pending.emplace_back(a, m);
    }
}

std::vector<std::uint32_t> CHQuery::unpack_path(std::uint32_t s, std::uint32_t meeting, std::uint32_t t) const {
    std::vector<std::uint32_t> path;
    if (meeting == INVALID_NODE) return path;
    if (s == t) return {s};
    if (!ws_.initialised || meeting >= num_nodes_) return path;
    const std::uint32_t stamp = ws_.stamp;
    // Predecessor walks are bounded by the node count whatever the arrays hold.
    std::vector<std::uint32_t> chain;
    // Collects the nodes from meeting back to s, leaving s out. With predecessors 8 -> 5 -> 1 and
    // s = 1 the chain is 8, 5; reversed, it yields the arcs 1 -> 5 and 5 -> 8.
    for (std::uint32_t x = meeting; chain.size() <= num_nodes_;) {
        if (x == s) break;
        chain.push_back(x);
        if (ws_.labels[x].side[0].stamp != stamp) break;
        x = ws_.labels[x].side[0].pred;
        if (x == INVALID_NODE) break;
    }
    std::reverse(chain.begin(), chain.end());
    path.push_back(s);
    std::uint32_t prev = s;
    for (std::uint32_t c : chain) {
        unpack_edge(prev, c, path);
        prev = c;
    }
    if (meeting != t) {
        prev = meeting;
        std::size_t steps = 0;
        for (std::uint32_t x = meeting; steps <= num_nodes_; ++steps) {
            if (ws_.labels[x].side[1].stamp != stamp) break;
            x = ws_.labels[x].side[1].pred;
            if (x == INVALID_NODE) break;
            // Backward predecessors lead towards t, so these arcs are already in travel order and
            // need no reversal.
            unpack_edge(prev, x, path);
            prev = x;
            if (x == t) break;
        }
    }
    return path;
}

std::vector<double> CHQuery::distance_matrix(const std::vector<std::uint32_t>& origins,
                                             const std::vector<std::uint32_t>& destinations) const {
    for (std::uint32_t v : origins) check_node(v, "CHQuery.distance_matrix");
    for (std::uint32_t v : destinations) check_node(v, "CHQuery.distance_matrix");
    const std::size_t cols = destinations.size();
    std::vector<double> out(origins.size() * cols, INF_DISTANCE);
    const auto rows = static_cast<std::int64_t>(origins.size());
    std::exception_ptr error;
#pragma omp parallel num_threads(max_team_threads())
    {
        CHQuery q(*ch_);
#pragma omp for schedule(dynamic, 1)
        for (std::int64_t i = 0; i < rows; ++i) {
            // An exception must not leave an OpenMP loop body, so the first one is kept and
            // rethrown after the parallel region. The failing row is abandoned while other rows
            // still run.
            try {
                for (std::size_t j = 0; j < cols; ++j)
                    out[static_cast<std::size_t>(i) * cols + j] = q.distance(origins[i], destinations[j]);
            } catch (...) {
#pragma omp critical(tarvik_distance_matrix_error)
                if (!error) error = std::current_exception();
            }
        }
    }
    if (error) std::rethrow_exception(error);
    return out;
}

}  // namespace tarvik
