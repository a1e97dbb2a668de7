#include "metrics/betweenness.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <type_traits>

#include "core/random.hpp"
#include "core/team_size.hpp"

namespace tarvik {

namespace {

constexpr std::uint32_t NO_ARC = INVALID_NODE;
// Two path lengths closer than this count as equal (absolute, in the graph's weight unit).
constexpr double TIE_TOLERANCE = 1e-10;
// Up to this many sources the thread start-up costs more than it saves.
constexpr std::size_t SERIAL_MAX_SOURCES = 4;
// Sources are summed in fixed blocks, each block into zeroed accumulators and the blocks into the
// result in block order. The split depends only on the source count, so the floating-point sums,
// and hence the scores, are the same for every thread count.
constexpr std::size_t TARGET_BLOCKS = 1024;

// Addressable 4-ary min-heap on (distance, node id): a node's entry moves up when its distance
// drops, so no stale entries pile up. Ties pop the smaller id first; the settle order is fixed by
// that total order, whatever the heap's layout. Distances are never negative here, and the bit
// patterns of non-negative doubles order like the values, so each entry is one 128-bit key
// (distance bits, node id) compared without branches.
class DistanceHeap {
public:
    struct Entry {
        double dist;
        std::uint32_t node;
    };

    explicit DistanceHeap(std::uint32_t n) : pos_(n, ABSENT) {}

    bool empty() const { return heap_.empty(); }
    bool queued(std::uint32_t node) const { return pos_[node] != ABSENT; }
    void clear() {
        for (Key k : heap_) pos_[node_of(k)] = ABSENT;
        heap_.clear();
    }

    // Inserts the node, or lowers its distance when it is already queued.
    void push_or_decrease(double dist, std::uint32_t node) {
        const Key key = (static_cast<Key>(std::bit_cast<std::uint64_t>(dist)) << 32) | node;
        std::size_t i = pos_[node];
        if (i == ABSENT) {
            i = heap_.size();
            heap_.push_back(key);
        }
        while (i > 0) {
            const std::size_t parent = (i - 1) / 4;
            if (!(key < heap_[parent])) break;
            place(i, heap_[parent]);
            i = parent;
        }
        place(i, key);
    }

    Entry pop() {
        const Key top = heap_.front();
        const Key last = heap_.back();
        heap_.pop_back();
        pos_[node_of(top)] = ABSENT;
        const std::size_t size = heap_.size();
        if (size > 0) {
            std::size_t i = 0;
            for (;;) {
                const std::size_t first = 4 * i + 1;
                if (first >= size) break;
                std::size_t best = first;
                if (first + 4 <= size) {
                    const std::size_t b01 = heap_[first + 1] < heap_[first] ? first + 1 : first;
                    const std::size_t b23 = heap_[first + 3] < heap_[first + 2] ? first + 3 : first + 2;
                    best = heap_[b23] < heap_[b01] ? b23 : b01;
                } else {
                    for (std::size_t c = first + 1; c < size; ++c)
                        if (heap_[c] < heap_[best]) best = c;
                }
                if (!(heap_[best] < last)) break;
                place(i, heap_[best]);
                i = best;
            }
            place(i, last);
        }
        return {std::bit_cast<double>(static_cast<std::uint64_t>(top >> 32)), node_of(top)};
    }

private:
    using Key = unsigned __int128;
    static constexpr std::uint32_t ABSENT = INVALID_NODE;
    static std::uint32_t node_of(Key k) { return static_cast<std::uint32_t>(k); }
    void place(std::size_t i, Key k) {
        heap_[i] = k;
        pos_[node_of(k)] = static_cast<std::uint32_t>(i);
    }

    std::vector<Key> heap_;
    std::vector<std::uint32_t> pos_;  // index in heap_, ABSENT when not queued
};

// Read-only view shared by all threads.
struct GraphView {
    std::uint32_t n;
    const std::uint32_t* offsets;
    const std::uint32_t* targets;
    const double* weights;
    std::vector<std::uint32_t> sources;  // source node of every arc
    // For every arc, the first arc of its row with the same target; empty when no row has
    // parallel arcs, which spares the credit search below on most graphs.
    std::vector<std::uint32_t> first_parallel;
    double range_limit;  // +infinity for none
};

std::vector<std::uint32_t> first_parallel_arcs(const ArrayGraph& g) {
    const std::uint32_t m = g.edge_count();
    std::vector<std::uint32_t> first(m);
    std::iota(first.begin(), first.end(), 0u);
    bool any = false;
    std::vector<std::uint32_t> order;
    for (std::uint32_t v = 0; v < g.node_count(); ++v) {
        const std::uint32_t begin = g.offsets[v], end = g.offsets[v + 1];
        if (end - begin < 2) continue;
        order.resize(end - begin);
        std::iota(order.begin(), order.end(), begin);
        std::stable_sort(order.begin(), order.end(),
                         [&](std::uint32_t a, std::uint32_t b) { return g.targets[a] < g.targets[b]; });
        for (std::size_t i = 1; i < order.size(); ++i)
            if (g.targets[order[i]] == g.targets[order[i - 1]]) {
                first[order[i]] = first[order[i - 1]];
                any = true;
            }
    }
    if (!any) first.clear();
    return first;
}

// Sums of one block of sources. Only rows of settled nodes can become non-zero; they are listed so
// that merging and zeroing skip the rest (adding zero changes nothing, so the skip is exact).
class BlockSums {
public:
    BlockSums(const GraphView& g, std::size_t m) : g_(g), edge_(m, 0.0), node_(g.n, 0.0), dirty_(g.n, 0) {}

    double* edge() { return edge_.data(); }
    double* node() { return node_.data(); }
    void mark(std::uint32_t v) {
        if (!dirty_[v]) {
            dirty_[v] = 1;
            dirty_list_.push_back(v);
        }
    }

    // Adds the sums into the result (when asked) and zeroes them for the next block.
    void drain(std::vector<double>& edge_scores, std::vector<double>& node_scores, bool add) {
        auto row = [&](std::uint32_t v) {
            if (add) node_scores[v] += node_[v];
            node_[v] = 0.0;
            for (std::uint32_t e = g_.offsets[v]; e < g_.offsets[v + 1]; ++e) {
                if (add) edge_scores[e] += edge_[e];
                edge_[e] = 0.0;
            }
            dirty_[v] = 0;
        };
        if (dirty_list_.size() > g_.n / 8) {
            for (std::uint32_t v = 0; v < g_.n; ++v)
                if (dirty_[v]) row(v);
        } else {
            for (std::uint32_t v : dirty_list_) row(v);
        }
        dirty_list_.clear();
    }

private:
    const GraphView& g_;
    std::vector<double> edge_, node_;
    std::vector<std::uint8_t> dirty_;
    std::vector<std::uint32_t> dirty_list_;
};

// A shortest-path count past the largest double: a grid of a few hundred nodes a side already has
// more paths between opposite corners. The mantissa keeps a double's precision and the exponent is
// unbounded, so every sum rounds exactly as a double sum would, and the ratio of two counts, the
// only thing the dependencies need, is a double again.
struct WideCount {
    double mantissa = 0.0;  // 0 or in [0.5, 1)
    std::int64_t exponent = 0;
};

// Exponent gaps beyond this leave the smaller operand below a double's last bit (or the ratio
// outside a double's range) all the same, and the clamp keeps ldexp's int argument in range.
constexpr std::int64_t MAX_EXPONENT_GAP = 4096;

std::int64_t clamped_gap(std::int64_t a, std::int64_t b) {
    return std::clamp(a - b, -MAX_EXPONENT_GAP, MAX_EXPONENT_GAP);
}

WideCount unit_count(WideCount) { return {0.5, 1}; }
double unit_count(double) { return 1.0; }

void add_count(double& into, double x) { into += x; }
void add_count(WideCount& into, WideCount x) {
    if (x.mantissa == 0.0) return;
    if (into.mantissa == 0.0) {
        into = x;
        return;
    }
    if (x.exponent > into.exponent) std::swap(into, x);
    int shift = 0;
    into.mantissa = std::frexp(
        into.mantissa + std::ldexp(x.mantissa, static_cast<int>(clamped_gap(x.exponent, into.exponent))), &shift);
    into.exponent += shift;
}

double count_ratio(double a, double b) { return a / b; }
double count_ratio(WideCount a, WideCount b) {
    return std::ldexp(a.mantissa / b.mantissa, static_cast<int>(clamped_gap(a.exponent, b.exponent)));
}

// One thread's search arrays, allocated once and reset per source only where the search wrote.
class Workspace {
public:
    Workspace(const GraphView& g, std::size_t m)
        : g_(g), dist_(g.n, INF_DISTANCE), sigma_(g.n, 0.0), delta_(g.n, 0.0), head_(g.n, NO_ARC), next_(m),
          heap_(g.n) {}

    // Adds the shares of every shortest path from s into the block sums. Returns false when the
    // search meets a negative arc (the sums are then incomplete).
    bool add_source(std::uint32_t s, BlockSums& sums) {
        overflow_ = false;
        bool ok = search(s, sigma_);
        if (ok && !overflow_) accumulate(s, sigma_, sums.edge(), sums.node());
        reset(sigma_);
        if (ok && overflow_) {
            // Rare enough (counts past 1e308) that searching again beats carrying wide counts
            // through every search: the double search stays exactly as fast and as rounded.
            if (wide_sigma_.empty()) wide_sigma_.resize(g_.n);
            ok = search(s, wide_sigma_);
            if (ok) accumulate(s, wide_sigma_, sums.edge(), sums.node());
            reset(wide_sigma_);
        }
        for (std::uint32_t w : stack_) {
            delta_[w] = 0.0;
            sums.mark(w);
        }
        return ok;
    }

private:
    template <class Count>
    void reset(std::vector<Count>& sigma) {
        for (std::uint32_t t : touched_) {
            dist_[t] = INF_DISTANCE;
            sigma[t] = Count{};
            head_[t] = NO_ARC;
        }
    }

    template <class Count>
    bool search(std::uint32_t s, std::vector<Count>& sigma) {
        touched_.clear();
        stack_.clear();
        heap_.clear();
        dist_[s] = 0.0;
        sigma[s] = unit_count(Count{});
        head_[s] = NO_ARC;
        touched_.push_back(s);
        heap_.push_or_decrease(0.0, s);
        while (!heap_.empty()) {
            const auto [d, v] = heap_.pop();
            // Pops come in non-decreasing order, so everything left lies beyond the limit too.
            if (d > g_.range_limit) break;
            stack_.push_back(v);
            for (std::uint32_t e = g_.offsets[v]; e < g_.offsets[v + 1]; ++e) {
                const double w = g_.weights[e];
                if (w < 0.0) return false;
                const std::uint32_t t = g_.targets[e];
                const double nd = d + w;
                const double dt = dist_[t];
                // NaN and +infinity weights fail both tests and never carry a path.
                if (dt > nd) {
                    if (dt == INF_DISTANCE) touched_.push_back(t);
                    dist_[t] = nd;
                    sigma[t] = sigma[v];
                    head_[t] = e;
                    next_[e] = NO_ARC;
                    heap_.push_or_decrease(nd, t);
                } else if (std::fabs(nd - dt) < TIE_TOLERANCE && heap_.queued(t)) {
                    // Only a node still queued takes the tie. A settled one has passed its count
                    // on already, and reaching it again at its own distance takes arcs lighter than
                    // the tolerance (a zero-weight self-loop, a zero-length road walked back): a
                    // walk that is no shortest path.
                    add_count(sigma[t], sigma[v]);
                    // Only a sum can overflow; copies pass an infinity on but never make one.
                    if constexpr (std::is_same_v<Count, double>)
                        overflow_ |= sigma[t] > std::numeric_limits<double>::max();
                    next_[e] = head_[t];
                    head_[t] = e;
                }
            }
        }
        return true;
    }

    template <class Count>
    void accumulate(std::uint32_t s, const std::vector<Count>& sigma, double* edge_acc, double* node_acc) {
        for (std::size_t i = stack_.size(); i-- > 0;) {
            const std::uint32_t w = stack_[i];
            for (std::uint32_t e = head_[w]; e != NO_ARC; e = next_[e]) {
                const std::uint32_t v = g_.sources[e];
                const double c = count_ratio(sigma[v], sigma[w]) * (1.0 + delta_[w]);
                delta_[v] += c;
                edge_acc[credited_arc(e, v, w)] += c;
            }
            if (w != s) node_acc[w] += delta_[w];
        }
    }

    // Among parallel arcs v -> w the credit goes to the first one in CSR order that lies on a
    // shortest path, not to a longer one that merely comes first.
    std::uint32_t credited_arc(std::uint32_t e, std::uint32_t v, std::uint32_t w) const {
        if (g_.first_parallel.empty()) return e;
        const std::uint32_t first = g_.first_parallel[e];
        for (std::uint32_t a = first; a < e; ++a)
            if (g_.targets[a] == w && std::fabs(dist_[v] + g_.weights[a] - dist_[w]) < TIE_TOLERANCE) return a;
        return e;
    }

    const GraphView& g_;
    std::vector<double> dist_, sigma_, delta_;
    std::vector<WideCount> wide_sigma_;  // allocated by the first source whose counts overflow
    std::vector<std::uint32_t> head_;    // last arc appended to each node's predecessor list
    std::vector<std::uint32_t> next_;    // per arc: the arc appended before it to the same list
    std::vector<std::uint32_t> touched_, stack_;
    DistanceHeap heap_;
    bool overflow_ = false;  // a count of the current search passed the largest double
};

// Hands out blocks in order and adds finished blocks into the result strictly in block order.
// Whichever thread completes the lowest pending block merges it and every finished block after it,
// so no thread waits for a particular other thread to be scheduled; a thread waits only when all
// sum buffers are parked behind an unfinished lower block.
class BlockQueue {
public:
    BlockQueue(const GraphView& g, std::size_t m, std::size_t blocks, std::size_t max_buffers,
               BetweennessResult& result)
        : g_(g), m_(m), pending_(blocks, nullptr), max_buffers_(max_buffers), result_(result) {}

    // A zeroed buffer, or nullptr once the work is over. Throws std::bad_alloc.
    BlockSums* acquire() {
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
            if (stopped_ || next_block_ >= pending_.size()) return nullptr;
            if (!free_.empty()) {
                BlockSums* b = free_.back();
                free_.pop_back();
                return b;
            }
            if (owned_.size() < max_buffers_) {
                owned_.push_back(std::make_unique<BlockSums>(g_, m_));
                return owned_.back().get();
            }
            cv_.wait(lock);
        }
    }

    // The next block index to compute into a buffer just acquired, or none when all are handed out.
    bool take(std::size_t& block) {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopped_ || next_block_ >= pending_.size()) return false;
        block = next_block_++;
        return true;
    }

    void give_back(BlockSums* b) {
        std::lock_guard<std::mutex> lock(mu_);
        free_.push_back(b);
        cv_.notify_all();
    }

    void finish(std::size_t block, BlockSums* b) {
        std::lock_guard<std::mutex> lock(mu_);
        pending_[block] = b;
        while (merged_ < pending_.size() && pending_[merged_]) {
            BlockSums* done = pending_[merged_];
            done->drain(result_.edge_scores, result_.node_scores, !stopped_);
            free_.push_back(done);
            ++merged_;
        }
        cv_.notify_all();
    }

    void stop() {
        std::lock_guard<std::mutex> lock(mu_);
        stopped_ = true;
        cv_.notify_all();
    }

private:
    const GraphView& g_;
    std::size_t m_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<BlockSums*> pending_;
    std::vector<std::unique_ptr<BlockSums>> owned_;
    std::vector<BlockSums*> free_;
    std::size_t next_block_ = 0, merged_ = 0, max_buffers_;
    bool stopped_ = false;
    BetweennessResult& result_;
};

}  // namespace

BetweennessResult edge_betweenness(const ArrayGraph& graph, BetweennessConfig config) {
    const std::uint32_t n = graph.node_count();
    const std::uint32_t m = graph.edge_count();
    // A capacity list of another length is a list for another graph (or a mistake): an empty
    // criticality would pass for "no capacities given".
    if (!config.edge_capacity.empty() && config.edge_capacity.size() != m)
        throw std::invalid_argument("edge_betweenness: edge_capacity has " +
                                    std::to_string(config.edge_capacity.size()) + " entries but the graph has " +
                                    std::to_string(m) + " edges");
    BetweennessResult result;
    result.edge_scores.assign(m, 0.0);
    if (n == 0) return result;
    result.node_scores.assign(n, 0.0);

    const bool sampled = config.sample_sources > 0 && config.sample_sources < n;
    std::vector<std::uint32_t> sources(n);
    std::iota(sources.begin(), sources.end(), 0u);
    if (sampled) {
        rng::Engine rng(config.seed);
        rng::shuffle(sources, rng);
        sources.resize(config.sample_sources);
    }
    result.sources_used = static_cast<std::uint32_t>(sources.size());

    GraphView view{n,
                   graph.offsets.data(),
                   graph.targets.data(),
                   graph.weights.data(),
                   edge_sources(graph),
                   first_parallel_arcs(graph),
                   config.range_limit > 0.0 ? config.range_limit : INF_DISTANCE};

    const std::size_t k = sources.size();
    const std::size_t block = (k + TARGET_BLOCKS - 1) / TARGET_BLOCKS;
    const std::size_t blocks = (k + block - 1) / block;
    // One search per source over the whole graph: small graphs and few sources stay on this thread.
    const int team = k > SERIAL_MAX_SOURCES && !config.deterministic
                         ? team_size(static_cast<std::uint64_t>(k) * (static_cast<std::uint64_t>(n) + m), k)
                         : 1;
    const bool parallel = team > 1;
    const auto threads = static_cast<std::size_t>(team);
    // Spare buffers let threads move on while finished blocks wait behind a slower lower block.
    BlockQueue queue(view, m, blocks, threads + 2, result);

    std::atomic<bool> negative{false};
    std::exception_ptr error;
    std::mutex error_mutex;

    TeamClock clock;
#pragma omp parallel num_threads(team) if (parallel)
    {
        const TeamClock::Member member(clock);
        // Nothing may leave the parallel region: failures are parked and rethrown after it.
        try {
            Workspace ws(view, m);
            while (BlockSums* sums = queue.acquire()) {
                std::size_t b = 0;
                if (!queue.take(b)) {
                    queue.give_back(sums);
                    break;
                }
                bool ok = true;
                try {
                    for (std::size_t i = b * block, end = std::min(i + block, k); i < end && ok; ++i)
                        ok = ws.add_source(sources[i], *sums);
                } catch (...) {
                    queue.finish(b, sums);
                    throw;
                }
                if (!ok) {
                    negative = true;
                    queue.stop();
                }
                queue.finish(b, sums);
            }
        } catch (...) {
            {
                std::lock_guard<std::mutex> lock(error_mutex);
                if (!error) error = std::current_exception();
            }
            queue.stop();
        }
    }
    if (error) std::rethrow_exception(error);
    if (negative) throw std::invalid_argument("edge_betweenness: negative edge weight");

    if (sampled) {
        const double scale = static_cast<double>(n) / static_cast<double>(config.sample_sources);
        for (double& x : result.edge_scores) x *= scale;
        for (double& x : result.node_scores) x *= scale;
    }
    if (config.edge_capacity.size() == m) {
        result.criticality.resize(m);
        for (std::uint32_t e = 0; e < m; ++e) {
            const double cap = config.edge_capacity[e];
            result.criticality[e] = cap > 0.0 ? result.edge_scores[e] / cap : 0.0;
        }
    }
    return result;
}

std::vector<double> capacity_weighted_importance(const BetweennessResult& betweenness,
                                                 const std::vector<double>& capacity) {
    if (capacity.size() != betweenness.edge_scores.size())
        throw std::invalid_argument("capacity_weighted_importance: capacity length must equal edge_count");
    std::vector<double> out(capacity.size());
    for (std::size_t i = 0; i < capacity.size(); ++i) out[i] = capacity[i] * betweenness.edge_scores[i];
    return out;
}

}  // namespace tarvik
