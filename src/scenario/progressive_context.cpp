#include "scenario/progressive_context.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "core/count_bounds.hpp"
#include "core/random.hpp"

namespace tarvik::progressive {

namespace {

constexpr std::uint32_t DEFAULT_PAIRS = 20;
constexpr std::uint32_t DEFAULT_ATTEMPTS = 100;
constexpr double CUT_WEIGHT = 0.6;
constexpr double STRETCH_WEIGHT = 0.4;
constexpr double STRETCH_SCALE = 5.0;  // a mean stretch of 1 + this saturates the stretch term

}  // namespace

std::uint64_t table_bytes(std::uint32_t nodes, std::uint32_t pairs) {
    return std::min<std::uint64_t>(pairs, nodes) * nodes * sizeof(double);
}

void check_tables_within_bound(const char* fn, std::uint32_t nodes, std::uint32_t od_sample_count,
                               std::uint32_t pairs, std::uint64_t least) {
    const std::uint64_t one = table_bytes(nodes, pairs);
    if (least * one <= kMaxProgressiveTableBytes) return;
    const std::uint64_t most = kMaxProgressiveTableBytes / (least * nodes * sizeof(double));
    throw std::invalid_argument(std::string(fn) + ": od_sample_count must be at most " + std::to_string(most) +
                                " on an area of " + std::to_string(nodes) + " nodes (" +
                                std::to_string(od_sample_count) + " would need " + std::to_string(least * one) +
                                " bytes of distance tables; at most " + std::to_string(kMaxProgressiveTableBytes) +
                                ")");
}

std::vector<double> sssp(const LocalGraph& adjacency, std::uint32_t source, const BlockedEdgeSet& blocked) {
    return IncrementalSSSP::sssp(adjacency, source, blocked);
}

StrategyContext build_context(const ArrayGraph& graph, std::uint32_t od_count, std::uint64_t seed) {
    StrategyContext ctx;
    ctx.adjacency = build_local_graph(graph);
    const std::uint32_t n = ctx.adjacency.node_count;
    rng::Engine gen(seed);
    // Wrapping u32 arithmetic on purpose: the attempt budget is part of the draw sequence.
    const std::uint32_t target_pairs = od_count > 0 ? od_count : DEFAULT_PAIRS;
    const std::uint32_t max_attempts = od_count > 0 ? 5u * od_count : DEFAULT_ATTEMPTS;

    const BlockedEdgeSet none;
    // Undisturbed rows by source. Rows of sources no pair was kept from yet are dropped when the
    // cache would pass the rows the table may hold (one per pair, at most one per node), so a draw
    // of many unreachable pairs cannot ask for more than the table: such a row is searched again
    // should its source come back, and a search gives the same row every time.
    struct Row {
        std::vector<double> dist;
        bool kept = false;  // a sample starts here
    };
    std::unordered_map<std::uint32_t, Row> rows;
    std::vector<std::uint32_t> unkept;  // sources of rows not kept when cached, newest last
    const std::size_t row_cap = std::min<std::size_t>(target_pairs, n);
    ctx.samples.reserve(std::min<std::uint32_t>(target_pairs, 1u << 16));
    for (std::uint32_t attempt = 0; attempt < max_attempts; ++attempt) {
        if (ctx.samples.size() >= target_pairs) break;
        const auto s = static_cast<std::uint32_t>(rng::uniform_below(gen, n));
        const auto t = static_cast<std::uint32_t>(rng::uniform_below(gen, n));
        if (s == t) continue;
        auto it = rows.find(s);
        if (it == rows.end()) {
            // Kept rows number fewer than row_cap here (else the sample or the node set is
            // complete), so an unkept row is there to drop.
            while (rows.size() >= row_cap && !unkept.empty()) {
                const auto old = rows.find(unkept.back());
                unkept.pop_back();
                if (!old->second.kept) rows.erase(old);
            }
            it = rows.emplace(s, Row{sssp(ctx.adjacency, s, none), false}).first;
            unkept.push_back(s);
        }
        const double d = it->second.dist[t];
        if (d < UNREACHABLE) {
            ctx.samples.push_back(OdSample{s, t, d});
            it->second.kept = true;
        }
    }
    for (const OdSample& p : ctx.samples) {
        const auto [pos, fresh] =
            ctx.source_index.try_emplace(p.source, static_cast<std::uint32_t>(ctx.sources.size()));
        if (!fresh) continue;
        ctx.sources.push_back(p.source);
        ctx.baseline_distances.push_back(std::move(rows.at(p.source).dist));
    }
    return ctx;
}

double state_score(std::span<const OdSample> samples, std::span<const double> current) {
    const std::size_t m = samples.size();
    if (m == 0) return 0.0;
    std::size_t connected = 0;
    double stretch_sum = 0.0;
    for (std::size_t j = 0; j < m; ++j) {
        if (!(current[j] < UNREACHABLE)) continue;
        ++connected;
        stretch_sum += current[j] / samples[j].baseline_distance;
    }
    const double cut = CUT_WEIGHT * (1.0 - static_cast<double>(connected) / static_cast<double>(m));
    double stretch = 0.0;
    if (connected > 0) {
        const double s = (stretch_sum / static_cast<double>(connected) - 1.0) / STRETCH_SCALE;
        stretch = s < 1.0 ? STRETCH_WEIGHT * s : STRETCH_WEIGHT;
    }
    return stretch + cut;
}

void relax_restored_edge(const LocalGraph& adjacency, const BlockedEdgeSet& blocked, std::uint32_t a,
                         std::uint32_t b, std::vector<double>& d, const std::vector<double>& base) {
    // Distances only fall on a restore, so a row at baseline at both ends cannot move.
    if (d[a] == base[a] && d[b] == base[b]) return;
    IncrementalSSSP::reopen(adjacency, blocked, d, a, b);
}

std::vector<double> replay_removals(const StrategyContext& ctx, std::span<const LocalCandidate> order,
                                    std::uint32_t k) {
    std::vector<double> scores(k, 0.0);
    const auto removed = static_cast<std::uint32_t>(std::min<std::size_t>(k, order.size()));
    if (removed == 0) return scores;

    BlockedEdgeSet blocked;
    blocked.reserve(2 * static_cast<std::size_t>(removed));
    for (std::uint32_t i = 0; i < removed; ++i) blocked.insert(undirected_key(order[i].a, order[i].b));

    std::vector<std::vector<double>> table;
    table.reserve(ctx.sources.size());
    for (std::uint32_t s : ctx.sources) table.push_back(sssp(ctx.adjacency, s, blocked));

    std::vector<std::uint32_t> row_of(ctx.samples.size());
    for (std::size_t j = 0; j < ctx.samples.size(); ++j) row_of[j] = ctx.source_index.at(ctx.samples[j].source);
    std::vector<double> current(ctx.samples.size());
    const auto score = [&] {
        for (std::size_t j = 0; j < ctx.samples.size(); ++j) current[j] = table[row_of[j]][ctx.samples[j].target];
        return state_score(ctx.samples, current);
    };

    // Levels past the usable removals keep the state with every usable edge removed.
    const double deepest = score();
    for (std::uint32_t level = removed; level <= k; ++level) scores[level - 1] = deepest;
    for (std::uint32_t level = removed - 1; level >= 1; --level) {
        const LocalCandidate& back = order[level];
        blocked.erase(undirected_key(back.a, back.b));
        for (std::size_t i = 0; i < table.size(); ++i)
            relax_restored_edge(ctx.adjacency, blocked, back.a, back.b, table[i], ctx.baseline_distances[i]);
        scores[level - 1] = score();
    }
    return scores;
}

}  // namespace tarvik::progressive
