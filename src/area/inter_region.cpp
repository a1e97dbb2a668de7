/*
 * Measures how travel time between the central nodes of two neighbouring regions degrades as arcs
 * across their border are removed. A contraction hierarchy gives the intact distance for each
 * pair. Each random run then blocks up to k_max border arcs at once and restores them one by one,
 * reading the repaired distance after every step, so one full search serves a whole removal curve.
 * The levels are finally condensed into means, spreads, disconnection shares and two curve
 * averages.
 */
#include "area/inter_region.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "area/incremental_sssp.hpp"
#include "ch/contraction.hpp"
#include "ch/query.hpp"
#include "core/count_bounds.hpp"
#include "core/random.hpp"

namespace tarvik {

namespace {

// Per-level room reserved up front; more runs grow the lists as values arrive.
constexpr std::uint32_t kReserveRuns = 1024;

bool reached(double d) { return std::isfinite(d) && d < UNREACHABLE; }

// Takes the first matching arc in row order, not the lightest, and gives 0.0 when x has no arc to
// y. That is enough here because the restore relaxes with the weights held in its own graph.
double first_arc_weight(const ArrayGraph& g, std::uint32_t x, std::uint32_t y) {
    const auto targets = g.outgoing_targets(x);
    const auto weights = g.outgoing_weights(x);
    for (std::size_t i = 0; i < targets.size(); ++i)
        if (targets[i] == y) return weights[i];
    return 0.0;
}

// Unreached runs count only towards disconnected_frac, so the huge sentinel never enters the mean.
// For values 10, 14 and UNREACHABLE the fraction is 1/3, the mean 12 and the deviation sqrt(8 /
// 1), about 2.83. With no reached run the mean stays 0.
void summarise(InterRegionLevel& level) {
    const auto& values = level.run_values;
    if (values.empty()) return;
    double sum = 0.0;
    std::size_t n = 0;
    for (const double v : values) {
        if (!reached(v)) continue;
        sum += v;
        ++n;
    }
    level.disconnected_frac = static_cast<double>(values.size() - n) / static_cast<double>(values.size());
    if (n == 0) return;
    level.mean_seconds = sum / static_cast<double>(n);
    if (n < 2) return;
    double squares = 0.0;
    for (const double v : values)
        if (reached(v)) squares += (v - level.mean_seconds) * (v - level.mean_seconds);
    level.std_seconds = std::sqrt(squares / static_cast<double>(n - 1));
}

}  // namespace

InterRegionFragilityResult inter_region_fragility(const ReducedGraph& reduced, const InterRegionFragilityConfig& config) {
    check_count_bound("inter_region_fragility", "monte_carlo_runs", config.monte_carlo_runs, kMaxMonteCarloRuns);
    InterRegionFragilityResult out;
    if (!reduced.valid()) return out;
    const ArrayGraph& g = *reduced.graph;
    // Must come before the hierarchy is built, since the searches assume non-negative weights.
    for (const double w : g.weights)
        if (w < 0.0) throw std::invalid_argument("inter_region_fragility: negative edge weight");

    const ContractionResult ch = build_ch(g, CHBuildConfig{}, {});
    CHQuery query(ch);
    const LocalGraph local = build_local_graph(g);

    // The pair map has no order of its own; results follow the ascending pair key.
    std::vector<const std::pair<const RegionPair, ArcList>*> entries;
    entries.reserve(reduced.crossing_edges.size());
    for (const auto& entry : reduced.crossing_edges) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(), [](const auto* p, const auto* q) {
        return p->first.region_a != q->first.region_a ? p->first.region_a < q->first.region_a
                                                      : p->first.region_b < q->first.region_b;
    });

    for (const auto* entry : entries) {
        const ArcList& arcs = entry->second;
        if (arcs.empty()) continue;
        // The first arc fixes the direction: distances run from its tail's region to its head's
        // region.
        const auto [a, b] = arcs.front();
        const std::string& region_a = reduced.node_region[a];
        const std::string& region_b = reduced.node_region[b];
        if (region_a.empty() || region_b.empty()) continue;
        const auto s_it = reduced.central_of.find(region_a);
        const auto t_it = reduced.central_of.find(region_b);
        if (s_it == reduced.central_of.end() || t_it == reduced.central_of.end()) continue;
        const std::uint32_t s = s_it->second, t = t_it->second;

        InterRegionPairResult pair;
        pair.source_region = region_a;
        pair.target_region = region_b;
        pair.shared_border_edges = static_cast<std::uint32_t>(arcs.size());
        const double baseline = query.distance(s, t);
        // Written as a negation so that NaN is skipped along with infinity.
        if (!(baseline <= std::numeric_limits<double>::max())) continue;
        pair.baseline_seconds = baseline;
        const std::uint32_t k_used = std::min(config.k_max, pair.shared_border_edges);
        pair.k_used = k_used;
        pair.curve.resize(std::size_t{k_used} + 1);
        for (std::uint32_t j = 0; j <= k_used; ++j) {
            pair.curve[j].k = k_used - j;
            pair.curve[j].run_values.reserve(std::min(config.monte_carlo_runs, kReserveRuns));
        }

        for (std::uint32_t run = 0; run < config.monte_carlo_runs; ++run) {
            // Reseeding per run makes the removal order independent of earlier runs and pairs.
            rng::Engine gen(config.seed + run);
            ArcList order = arcs;
            rng::shuffle(order, gen);
            BlockedEdgeSet removed;
            for (std::uint32_t i = 0; i < k_used; ++i) removed.insert(undirected_key(order[i].first, order[i].second));
            IncrementalSSSP search(local, {s}, removed);
            pair.curve[0].run_values.push_back(search.dist[0][t]);
            // Restores in reverse, so after order[i] returns, the first i entries are still
            // counted as removed. With k_used = 3, i = 2 fills curve[1], whose k is 2, and i = 0
            // fills curve[3], whose k is 0.
            for (std::uint32_t i = k_used; i-- > 0;) {
                const auto [x, y] = order[i];
                search.restore_edge(x, y, first_arc_weight(g, x, y));
                pair.curve[k_used - i].run_values.push_back(search.dist[0][t]);
            }
        }

        double inflation = 0.0, disconnection = 0.0;
        for (InterRegionLevel& level : pair.curve) {
            summarise(level);
            // A mean of 150 against a baseline of 100 adds 0.5. Levels where no run arrived add
            // nothing here but still count in the divisor below.
            if (level.mean_seconds > 0.0 && baseline > 0.0) inflation += level.mean_seconds / baseline - 1.0;
            disconnection += level.disconnected_frac;
        }
        const auto levels = static_cast<double>(pair.curve.size());
        pair.auc_inflation = baseline > 0.0 ? inflation / levels : 0.0;
        pair.auc_disconnection = disconnection / levels;
        out.pairs.push_back(std::move(pair));
    }
    return out;
}

}  // namespace tarvik
