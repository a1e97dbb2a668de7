// Degradation estimate and the simplify_graph entry point (the stages live in simplify.cpp).
#include <algorithm>
#include <limits>
#include <queue>
#include <stdexcept>

#include "ch/contraction.hpp"
#include "ch/graph_match.hpp"
#include "ch/query.hpp"
#include "core/count_bounds.hpp"
#include "core/random.hpp"
#include "structure/bridges.hpp"
#include "structure/simplification.hpp"

namespace tarvik {

namespace {

// Access trips longer than this (in the graph's weight unit) do not count as reaching a kept node.
constexpr double kAccessLimit = 600.0;
// The stretch list grows past this instead of trusting a caller's sample count for its reservation.
constexpr std::size_t kStretchReserveCap = 1u << 16;

// The defaults mean that no kept node was found. node is an id in the simplified graph, not in the
// input.
struct Access {
    std::uint32_t node = INVALID_NODE;
    double distance = INF_DISTANCE;
};

// Nearest kept node along outgoing arcs, never looking at distance kAccessLimit or beyond.
Access nearest_kept_node(std::uint32_t u, const ArrayGraph& graph,
                         const std::unordered_map<std::uint32_t, std::uint32_t>& original_to_new) {
    if (auto it = original_to_new.find(u); it != original_to_new.end()) return {it->second, 0.0};
    std::unordered_map<std::uint32_t, double> dist{{u, 0.0}};
    using Entry = std::pair<double, std::uint32_t>;
    auto by_distance = [](const Entry& a, const Entry& b) { return a.first > b.first; };
    std::priority_queue<Entry, std::vector<Entry>, decltype(by_distance)> heap(by_distance);
    heap.push({0.0, u});
    while (!heap.empty()) {
        const auto [d, c] = heap.top();
        heap.pop();
        // A node is pushed again when a shorter way to it appears, so an outdated entry can
        // surface later and is passed over here.
        if (d > dist[c]) continue;
        if (d > kAccessLimit) break;
        // Tested when popped, not when pushed, because only then is the distance final. With kept
        // x at 50 and kept z reached over y at 10 + 20, x is pushed first but z is returned with
        // 30.
        if (auto it = original_to_new.find(c); it != original_to_new.end()) return {it->second, d};
        const auto ts = graph.outgoing_targets(c);
        const auto ws = graph.outgoing_weights(c);
        for (std::size_t i = 0; i < ts.size(); ++i) {
            // A negative arc could circle below the limit forever.
            if (ws[i] < 0.0) throw std::invalid_argument("simplify_graph: negative edge weight");
            const double g = d + ws[i];
            // The negated test also drops a NaN sum. A trip of exactly 600 is already too long.
            if (!(g < kAccessLimit)) continue;
            auto [it, fresh] = dist.try_emplace(ts[i], g);
            if (fresh || g < it->second) {
                it->second = g;
                heap.push({g, ts[i]});
            }
        }
    }
    return {};
}

}  // namespace

// Draws random pairs that the input connects and compares their distance there with the trip
// through the simplified graph plus the access legs at both ends. Each sampled pair ends up in
// exactly one of pairs_connected_after and pairs_disconnected. The bridge count that follows does
// not depend on the sampling.
DegradationReport estimate_degradation(const ArrayGraph& input, const ContractionResult& ch,
                                       const ArrayGraph& simplified, const std::vector<std::uint32_t>& /*new_to_original*/,
                                       const std::unordered_map<std::uint32_t, std::uint32_t>& original_to_new,
                                       std::uint32_t samples, std::uint64_t seed) {
    DegradationReport report;
    // The given hierarchy answers queries in input ids; the simplified graph has its own ids and
    // needs its own hierarchy.
    const ContractionResult simplified_ch = build_ch(simplified);
    const CHQuery before(ch), after(simplified_ch);
    rng::Engine gen(seed);
    const std::uint32_t n = input.node_count();

    std::vector<double> stretches;
    stretches.reserve(std::min<std::size_t>(samples, kStretchReserveCap));
    if (samples != 0 && n != 0) {
        const std::uint64_t attempt_limit = 3ull * samples;  // 64-bit: a u32 product would wrap
        // Draws with s == t or with no route in the input use up an attempt without counting as a
        // sample, so the limit is what ends the loop when such pairs dominate. 1000 samples allow
        // at most 3000 attempts; a one-node graph uses them all and samples nothing.
        for (std::uint64_t attempt = 0; attempt < attempt_limit; ++attempt) {
            if (report.od_pairs_sampled >= samples) break;
            const auto s = static_cast<std::uint32_t>(rng::uniform_below(gen, n));
            const auto t = static_cast<std::uint32_t>(rng::uniform_below(gen, n));
            if (s == t) continue;
            const double d0 = before.distance(s, t);
            // Written as a negation so that infinity and NaN both count as unreachable.
            if (!(d0 <= std::numeric_limits<double>::max())) continue;
            ++report.pairs_connected_before;
            const Access from = nearest_kept_node(s, input, original_to_new);
            const Access to = nearest_kept_node(t, input, original_to_new);
            ++report.od_pairs_sampled;
            if (from.node == INVALID_NODE || to.node == INVALID_NODE ||
                !(from.distance <= std::numeric_limits<double>::max()) ||
                !(to.distance <= std::numeric_limits<double>::max())) {
                ++report.pairs_disconnected;
                continue;
            }
            const double d1 = after.distance(from.node, to.node);
            if (!(d1 <= std::numeric_limits<double>::max())) {
                ++report.pairs_disconnected;
                continue;
            }
            ++report.pairs_connected_after;
            // With d0 = 100, d1 = 110 and access legs of 5 and 0, the stretch is 115 / 100 = 1.15.
            double stretch = ((d1 + from.distance) + to.distance) / d0;
            // Raises values below 1 and also a NaN from 0 / 0, which would break the ordering that
            // the sort relies on.
            if (!(stretch >= 1.0)) stretch = 1.0;
            stretches.push_back(stretch);
        }
    }
    if (!stretches.empty()) {
        std::sort(stretches.begin(), stretches.end());
        const std::size_t k = stretches.size();
        // For 200 values the picks are indices 100, 180, 190 and 198. With an even count the
        // median is the upper of the two middle values.
        report.median_stretch = stretches[k / 2];
        report.p90_stretch = stretches[std::min(9 * k / 10, k - 1)];
        report.p95_stretch = stretches[std::min(95 * k / 100, k - 1)];
        report.p99_stretch = stretches[std::min(99 * k / 100, k - 1)];
        report.max_stretch = stretches[k - 1];
        double sum = 0.0;
        for (double v : stretches) sum += v;
        report.mean_stretch = sum / static_cast<double>(k);
    }
    report.connectivity_ratio = report.pairs_connected_before
                                    ? static_cast<double>(report.pairs_connected_after) / report.pairs_connected_before
                                    : 0.0;

    const BridgeResult bridges = find_bridges(input);
    report.original_bridges = static_cast<std::uint32_t>(bridges.bridges.size());
    // A bridge counts as preserved when both ends survive and the simplified graph has an arc from
    // the new id of u to the new id of v. With no bridges in the input both counts are 0, which
    // reports all as preserved.
    for (const auto& [u, v] : bridges.bridges) {
        const auto iu = original_to_new.find(u), iv = original_to_new.find(v);
        if (iu == original_to_new.end() || iv == original_to_new.end()) continue;
        const auto ts = simplified.outgoing_targets(iu->second);
        if (std::find(ts.begin(), ts.end(), iv->second) != ts.end()) ++report.preserved_bridges;
    }
    report.all_bridges_preserved = report.preserved_bridges == report.original_bridges;
    return report;
}

SimplificationResult simplify_graph(const ArrayGraph& graph, const ContractionResult* ch,
                                    const ShortcutIndex* /*shortcut_index: accepted, never read*/,
                                    SimplificationConfig config) {
    // The pruning stage reads levels by input id and the estimate queries input ids.
    if (ch && ch->num_nodes != graph.node_count())
        throw std::invalid_argument("simplify_graph: hierarchy has " + std::to_string(ch->num_nodes) +
                                    " nodes but the graph has " + std::to_string(graph.node_count()) +
                                    " nodes; the hierarchy does not match graph");
    if (ch) check_hierarchy_matches("simplify_graph", *ch, graph);
    if (config.estimate_degradation && ch)
        check_count_bound("simplify_graph", "degradation_samples", config.degradation_samples, kMaxDegradationSamples);
    // Without a hierarchy there is no pruning and no estimate, and the report holds only the stage
    // records.
    SimplificationResult out = simplify_stages(graph, ch ? &ch->level : nullptr, config);
    if (config.estimate_degradation && ch) {
        // The estimate returns a fresh report with an empty stage list, so the stages are set
        // aside first and put back after the assignment.
        auto stages = std::move(out.degradation.stages);
        out.degradation = estimate_degradation(graph, *ch, *out.graph, out.new_to_original, out.original_to_new,
                                               config.degradation_samples, config.seed);
        out.degradation.stages = std::move(stages);
    }
    return out;
}

}  // namespace tarvik
