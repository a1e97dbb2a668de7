#include "area/location_fragility.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "area/incremental_sssp.hpp"
#include "area/location_scoring.hpp"
#include "ch/contraction.hpp"
#include "ch/graph_match.hpp"
#include "ch/query.hpp"
#include "core/count_bounds.hpp"
#include "core/graph.hpp"
#include "core/random.hpp"
#include "core/subgraph.hpp"
#include "core/team_size.hpp"
#include "fragility/parallel.hpp"
#include "metrics/betweenness.hpp"
#include "structure/simplification.hpp"

namespace tarvik {

namespace {

constexpr const char* kFn = "location_fragility";
// The octagon's inner radius is 1.1 cos(22.5 deg), about 1.016 radii, so it holds the whole circle.
constexpr double kAreaFactor = 1.1;
constexpr double kMetersPerDegree = 111320.0;
constexpr std::uint32_t kSimplifyAbove = 500;
// A contraction that leaves this few nodes has eaten the area; the raw subgraph is used instead.
constexpr std::uint32_t kMinSimplifiedNodes = 9;
constexpr double kSpRelativeTolerance = 1e-6;
constexpr std::uint32_t kSerialRuns = 2;
constexpr std::size_t kSerialCandidates = 8;
// Monte Carlo runs are scored in batches so that memory grows with the runs done, not requested.
constexpr std::uint32_t kRunBatch = 1024;

using KeySet = BlockedEdgeSet;

// What every strategy reads; fixed once the area is prepared.
struct Area {
    std::shared_ptr<ArrayGraph> working;
    LocalGraph local;
    std::uint32_t centre = 0;
    std::vector<std::uint32_t> samples, bins;
    std::uint32_t bin_count = 1;
    std::vector<SpEdge> sp;
    std::uint32_t k_max = 0;
    std::vector<std::vector<double>> baseline;  // one row: distances from the centre, nothing removed

    double risk(std::span<const double> dist) const {
        return score_location(dist, baseline[0], samples, bins, bin_count).risk;
    }
    // Distances from the centre with `keys` blocked. Same row as a fresh incremental search would
    // hold, without copying the local graph for every candidate.
    std::vector<double> blocked_row(const KeySet& keys) const { return IncrementalSSSP::sssp(local, centre, keys); }
};

bool below_unreachable(double d) { return d < UNREACHABLE; }

// Nearest node to `p` among those with a coordinate; ties go to the lowest id.
std::uint32_t nearest_node(const ArrayGraph& graph, Coord p) {
    std::uint32_t best = INVALID_NODE;
    double best_d = 0.0;
    for (std::uint32_t u = 0; u < graph.node_count(); ++u) {
        const auto c = graph.node_coordinate(u);
        if (!c) continue;
        const double d = haversine_meters(p, *c);
        if (best == INVALID_NODE || d < best_d) {
            best = u;
            best_d = d;
        }
    }
    return best;
}

Polygon area_octagon(Coord center, double radius_meters) {
    const double r = kAreaFactor * radius_meters;
    const double dlat = r / kMetersPerDegree;
    const double dlon = r / (kMetersPerDegree * std::cos(center.lat * std::numbers::pi / 180.0));
    Polygon poly;
    for (int i = 0; i < 8; ++i) {
        const double a = i * (2.0 * std::numbers::pi * 0.125);
        poly.vertices.push_back({center.lat + std::cos(a) * dlat, center.lon + std::sin(a) * dlon});
    }
    poly.vertices.push_back(poly.vertices.front());
    return poly;
}

void check_weights(const ArrayGraph& g) {
    for (double w : g.weights)
        if (w < 0.0) throw std::invalid_argument(std::string(kFn) + ": negative edge weight");
}

std::vector<LocationKLevel> make_levels(std::uint32_t k_max) {
    std::vector<LocationKLevel> levels(static_cast<std::size_t>(k_max) + 1);
    for (std::uint32_t i = 0; i <= k_max; ++i) levels[i].k = k_max - i;
    return levels;
}

void set_single(LocationKLevel& level, double risk) {
    level.mean_isolation_risk = risk;
    level.run_values = {risk};
}

void summarise_runs(LocationKLevel& level) {
    const std::size_t n = level.run_values.size();
    if (n == 0) return;
    std::vector<double> v = level.run_values;
    std::sort(v.begin(), v.end());
    double sum = 0.0;
    for (double x : v) sum += x;
    const double mean = sum / static_cast<double>(n);
    double sq = 0.0;
    for (double x : v) sq += (x - mean) * (x - mean);
    level.mean_isolation_risk = mean;
    level.std_isolation_risk = n >= 2 ? std::sqrt(sq / static_cast<double>(n - 1)) : 0.0;
    level.p50 = v[n / 2];
    level.p90 = v[std::min<std::size_t>(9 * n / 10, n - 1)];
}

KeySet keys_of(std::span<const SpEdge> edges) {
    KeySet keys;
    for (const SpEdge& e : edges) keys.insert(undirected_key(e.u, e.v));
    return keys;
}

std::vector<SpEdge> shuffled(const std::vector<SpEdge>& sp, std::uint64_t seed) {
    rng::Engine gen(seed);
    std::vector<SpEdge> order = sp;
    rng::shuffle(order, gen);
    return order;
}

void run_monte_carlo(const Area& a, const LocationFragilityConfig& cfg, LocationFragilityResult& r) {
    const std::uint32_t runs = cfg.monte_carlo_runs;
    r.curve = make_levels(a.k_max);
    for (auto& level : r.curve) level.run_values.reserve(std::min(runs, kRunBatch));
    // Each run writes its own slot and the slots are appended in run order, so the values and
    // their order do not depend on the thread count.
    std::vector<std::vector<double>> slots;
    for (std::uint32_t first = 0; first < runs; first += std::min(kRunBatch, runs - first)) {
        const std::uint32_t n = std::min(kRunBatch, runs - first);
        slots.assign(n, {});
        RegionErrors errors;
        const auto count = static_cast<std::int64_t>(n);
        // A run restores k_max edges, each followed by a scan of the area.
        const int threads =
            team_size(static_cast<std::uint64_t>(n) * (a.k_max + 1) * a.local.node_count, n);
        team_for(runs > kSerialRuns ? threads : 1, count, [&](std::int64_t i) {
            if (errors.failed()) return;
            const std::uint64_t run = first + static_cast<std::uint64_t>(i);
            try {
                const std::vector<SpEdge> order = shuffled(a.sp, cfg.seed + run);
                slots[static_cast<std::size_t>(i)] =
                    score_removal_order(a.local, a.centre, order, a.k_max, a.samples, a.bins, a.bin_count, a.baseline);
            } catch (...) {
                errors.record(run);
            }
        });
        errors.rethrow_if_any();
        for (const auto& risks : slots)
            for (std::size_t i = 0; i < r.curve.size(); ++i) r.curve[i].run_values.push_back(risks[i]);
    }
    for (auto& level : r.curve) summarise_runs(level);
}

std::vector<double> betweenness_of(const Area& a, const LocationFragilityConfig& cfg) {
    BetweennessConfig bc;
    bc.sample_sources = cfg.betweenness_samples;
    bc.range_limit = 0.0;
    bc.seed = cfg.seed;
    bc.deterministic = false;
    const BetweennessResult scores = edge_betweenness(*a.working, bc);
    const ArrayGraph& g = *a.working;
    // A pair joined by parallel arcs scores the sum of their scores: the paths use whichever arc is
    // shortest, and that one need not come first in the row.
    std::vector<double> out(a.sp.size(), 0.0);
    for (std::size_t i = 0; i < a.sp.size(); ++i) {
        const auto targets = g.outgoing_targets(a.sp[i].u);
        for (std::size_t j = 0; j < targets.size(); ++j) {
            const std::size_t idx = g.offsets[a.sp[i].u] + j;
            if (targets[j] == a.sp[i].v && idx < scores.edge_scores.size()) out[i] += scores.edge_scores[idx];
        }
    }
    return out;
}

void run_greedy_betweenness(const Area& a, const LocationFragilityConfig& cfg, LocationFragilityResult& r) {
    const std::vector<double> score = betweenness_of(a, cfg);
    std::vector<std::size_t> idx(a.sp.size());
    std::iota(idx.begin(), idx.end(), std::size_t{0});
    // Stable: equal scores keep the order in which the edges were found.
    std::stable_sort(idx.begin(), idx.end(), [&](std::size_t x, std::size_t y) { return score[x] > score[y]; });
    std::vector<SpEdge> order;
    for (std::uint32_t i = 0; i < a.k_max; ++i) {
        order.push_back(a.sp[idx[i]]);
        r.removal_sequence.emplace_back(order.back().orig_u, order.back().orig_v);
    }
    const std::vector<double> risks =
        score_removal_order(a.local, a.centre, order, a.k_max, a.samples, a.bins, a.bin_count, a.baseline);
    r.curve = make_levels(a.k_max);
    for (std::size_t i = 0; i < risks.size(); ++i) set_single(r.curve[i], risks[i]);
}

// One shortest-path parent per node of a removal state, and whether a sample hangs below it. Removing
// an edge whose arcs are not the parent arc of a node with a sample below leaves every sample's
// distance exactly as it is: the parent chain of each such sample survives with the same sums, and
// removing arcs never lowers a distance. The greedy rounds use this to skip most full searches.
class SampleTree {
public:
    explicit SampleTree(const Area& a) : is_sample_(a.local.node_count, 0), in_offsets_(a.local.node_count + 1, 0) {
        for (std::uint32_t s : a.samples) is_sample_[s] = 1;
        for (const auto& arcs : a.local.adj)
            for (const LocalGraph::Edge& e : arcs) ++in_offsets_[e.to + 1];
        for (std::size_t v = 0; v < a.local.node_count; ++v) in_offsets_[v + 1] += in_offsets_[v];
        in_arcs_.resize(in_offsets_.back());
        std::vector<std::uint32_t> fill(in_offsets_.begin(), in_offsets_.end() - 1);
        for (std::uint32_t u = 0; u < a.local.node_count; ++u)
            for (const LocalGraph::Edge& e : a.local.adj[u]) in_arcs_[fill[e.to]++] = {u, e.weight};
    }

    // `row`: distances from `centre` with `removed` blocked. Returns false when some reached node
    // has no parent strictly closer to the centre (ties over zero-weight arcs): no pruning then.
    bool build(std::uint32_t centre, const std::vector<double>& row, const KeySet& removed) {
        const std::size_t n = row.size();
        parent_.assign(n, INVALID_NODE);
        below_.assign(is_sample_.begin(), is_sample_.end());
        order_.clear();
        for (std::uint32_t x = 0; x < n; ++x) {
            if (!below_unreachable(row[x])) continue;
            order_.push_back(x);
            if (x == centre) continue;
            for (std::uint32_t i = in_offsets_[x]; i < in_offsets_[x + 1]; ++i) {
                const auto [p, w] = in_arcs_[i];
                if (row[p] < row[x] && row[p] + w == row[x] && !removed.count(undirected_key(p, x))) {
                    parent_[x] = p;
                    break;
                }
            }
            if (parent_[x] == INVALID_NODE) return false;
        }
        // Children are strictly farther than their parents, so the farthest nodes pass their flag up first.
        std::sort(order_.begin(), order_.end(), [&](std::uint32_t x, std::uint32_t y) { return row[x] > row[y]; });
        for (std::uint32_t x : order_)
            if (below_[x] && parent_[x] != INVALID_NODE) below_[parent_[x]] = 1;
        return true;
    }

    // Whether removing every arc between a and b can move a sample.
    bool may_move_samples(std::uint32_t a, std::uint32_t b) const {
        return (parent_[b] == a && below_[b]) || (parent_[a] == b && below_[a]);
    }

private:
    std::vector<char> is_sample_;
    std::vector<std::uint32_t> in_offsets_;
    std::vector<std::pair<std::uint32_t, double>> in_arcs_;  // (tail, weight) grouped by head
    std::vector<std::uint32_t> parent_;
    std::vector<char> below_;
    std::vector<std::uint32_t> order_;
};

void run_greedy_fragility(const Area& a, LocationFragilityResult& r) {
    std::vector<SpEdge> candidates = a.sp;
    KeySet removed;
    r.curve = make_levels(a.k_max);
    SampleTree tree(a);
    std::vector<double> risk;
    std::vector<std::size_t> todo;
    for (std::uint32_t round = 1; round <= a.k_max; ++round) {
        const std::vector<double> row = a.blocked_row(removed);
        const double current = a.risk(row);
        const bool prune = tree.build(a.centre, row, removed);
        // Candidates that cannot move a sample keep the current risk; only the others are searched.
        risk.assign(candidates.size(), current);
        todo.clear();
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            const SpEdge& e = candidates[i];
            if (removed.count(undirected_key(e.u, e.v))) continue;
            if (!prune || tree.may_move_samples(e.u, e.v)) todo.push_back(i);
        }
        RegionErrors errors;
        const auto count = static_cast<std::int64_t>(todo.size());
        // Each candidate runs one search over the area (its nodes and about as many arcs again).
        const int threads = team_size(2 * static_cast<std::uint64_t>(todo.size()) * a.local.node_count, todo.size());
        team_for(
            todo.size() > kSerialCandidates ? threads : 1, count,
            [&] {
                std::optional<KeySet> keys;
                try {
                    keys.emplace(removed);
                } catch (...) {
                    errors.record(0);
                }
                return keys;
            },
            [&](std::optional<KeySet>& keys, std::int64_t j) {
                if (!keys || errors.failed()) return;
                const std::size_t i = todo[static_cast<std::size_t>(j)];
                const std::uint64_t key = undirected_key(candidates[i].u, candidates[i].v);
                try {
                    keys->insert(key);
                    risk[i] = a.risk(a.blocked_row(*keys));
                    keys->erase(key);
                } catch (...) {
                    errors.record(static_cast<std::uint64_t>(i));
                }
            });
        errors.rethrow_if_any();
        // The first candidate of highest risk wins whatever the thread count.
        std::size_t best = 0;
        double best_risk = -1.0;
        for (std::size_t i = 0; i < risk.size(); ++i)
            if (risk[i] > best_risk) {
                best_risk = risk[i];
                best = i;
            }
        const SpEdge chosen = candidates[best];
        removed.insert(undirected_key(chosen.u, chosen.v));
        r.removal_sequence.emplace_back(chosen.orig_u, chosen.orig_v);
        set_single(r.curve[a.k_max - round], best_risk);
        candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(best));
    }
    set_single(r.curve[a.k_max], a.risk(a.baseline[0]));
}

void directional_profile(const Area& a, const LocationFragilityConfig& cfg, LocationFragilityResult& r) {
    KeySet keys;
    if (cfg.strategy == SelectionStrategy::MONTE_CARLO) {
        const std::vector<SpEdge> order = shuffled(a.sp, cfg.seed);  // run 0 at its deepest level
        keys = keys_of(std::span<const SpEdge>(order).first(a.k_max));
    } else {
        std::unordered_set<std::uint64_t> removed;
        for (const auto& [u, v] : r.removal_sequence) removed.insert(edge_key(u, v));
        for (const SpEdge& e : a.sp)
            if (removed.count(edge_key(e.orig_u, e.orig_v))) keys.insert(undirected_key(e.u, e.v));
    }
    const LocationScore s = score_location(a.blocked_row(keys), a.baseline[0], a.samples, a.bins, a.bin_count);
    r.directional_coverage = 1.0 - s.uncovered_fraction;
    r.directional_fragility = s.bin_excess_stretch;
    double total = 0.0;
    for (double x : s.bin_excess_stretch) total += x;
    double asym = 0.0;
    if (total > 0.0)
        for (double x : s.bin_excess_stretch) asym += (x / total) * (x / total);
    r.directional_asymmetry = asym;
}

}  // namespace

void check_location_config(const char* fn, const LocationFragilityConfig& config) {
    if (config.angular_bins == 0) throw std::invalid_argument(std::string(fn) + ": angular_bins must be at least 1");
    check_count_bound(fn, "angular_bins", config.angular_bins, kMaxAngularBins);
    check_count_bound(fn, "monte_carlo_runs", config.monte_carlo_runs, kMaxMonteCarloRuns);
    if (!std::isfinite(config.removal_fraction))
        throw std::invalid_argument(std::string(fn) + ": removal_fraction must be finite");
    if (!std::isfinite(config.radius_meters))
        throw std::invalid_argument(std::string(fn) + ": radius_meters must be finite");
}

std::uint32_t location_removal_count(std::uint32_t total, float fraction) {
    const float x = static_cast<float>(total) * fraction;
    const double up = std::ceil(static_cast<double>(x));
    std::uint32_t k;
    if (!(up < static_cast<double>(total)) || up <= -1.0)  // also NaN; a negative count removes everything
        k = total;
    else
        k = up > 0.0 ? static_cast<std::uint32_t>(up) : 0;
    return k == 0 ? 1 : k;
}

std::uint32_t direction_bin(Coord from, Coord p, std::uint32_t bins) {
    const double phi1 = from.lat * std::numbers::pi / 180.0, lam1 = from.lon * std::numbers::pi / 180.0;
    const double phi2 = p.lat * std::numbers::pi / 180.0, lam2 = p.lon * std::numbers::pi / 180.0;
    double theta = std::atan2(std::sin(lam2 - lam1) * std::cos(phi2),
                              std::cos(phi1) * std::sin(phi2) - std::sin(phi1) * std::cos(phi2) * std::cos(lam2 - lam1));
    if (theta < 0.0) theta += 2.0 * std::numbers::pi;
    const double q = theta / (2.0 * std::numbers::pi / bins);
    if (!(q >= 0.0 && q < static_cast<double>(bins) + 1.0)) return 0;  // non-finite coordinates
    return static_cast<std::uint32_t>(q) % bins;
}

LocationFragilityResult location_fragility(const ArrayGraph& graph, const ContractionResult& ch,
                                           const LocationFragilityConfig& config) {
    check_location_config(kFn, config);
    check_hierarchy_matches(kFn, ch, graph);
    // The area depends on the configuration alone, so a non-finite one is refused before any search.
    const Polygon area = area_octagon(config.center, config.radius_meters);
    check_finite_polygon(kFn, "area (from center and radius_meters)", area.vertices);
    LocationFragilityResult r;
    r.strategy_used = config.strategy;

    const std::uint32_t w = nearest_node(graph, config.center);
    if (w == INVALID_NODE) return r;

    const SubgraphResult sub = extract_subgraph(graph, area, kFn);
    if (!sub.graph || sub.graph->node_count() <= 2) return r;

    Area a;
    a.working = sub.graph;
    std::vector<std::uint32_t> orig = sub.new_to_original;
    if (sub.graph->node_count() > kSimplifyAbove) {
        const SimplificationResult simple = contract_degree2(*sub.graph, {}, {}, false);
        if (simple.graph && simple.graph->node_count() > kMinSimplifiedNodes) {
            a.working = simple.graph;
            orig.resize(simple.new_to_original.size());
            for (std::size_t k = 0; k < orig.size(); ++k) orig[k] = sub.new_to_original[simple.new_to_original[k]];
        }
    }
    const ArrayGraph& g = *a.working;
    r.subgraph_nodes = g.node_count();
    r.subgraph_edges = g.edge_count();
    check_weights(g);
    const std::uint32_t n = g.node_count();

    a.local = build_local_graph(g);
    a.local.node_ids = orig;

    // Centre: the nearest node itself when it survived the cut, else the local node nearest to it.
    a.centre = INVALID_NODE;
    for (std::uint32_t k = 0; k < n && a.centre == INVALID_NODE; ++k)
        if (orig[k] == w) a.centre = k;
    if (a.centre == INVALID_NODE) {
        const Coord wc = *graph.node_coordinate(w);
        double best = 0.0;
        for (std::uint32_t k = 0; k < n; ++k) {
            const auto c = graph.node_coordinate(orig[k]);
            if (!c) continue;
            const double d = haversine_meters(wc, *c);
            if (a.centre == INVALID_NODE || d < best) {
                a.centre = k;
                best = d;
            }
        }
        if (a.centre == INVALID_NODE) return r;
    }

    // Reach and the shortest-path test use the whole network's distances from w.
    std::vector<double> dist(n);
    {
        const CHQuery q(ch);
        for (std::uint32_t k = 0; k < n; ++k) dist[k] = q.distance(w, orig[k]);
    }
    for (double d : dist) r.reachable_nodes += below_unreachable(d) ? 1 : 0;
    if (r.reachable_nodes <= 1) return r;

    std::vector<std::uint32_t> candidates;
    for (std::uint32_t k = 0; k < n; ++k)
        if (below_unreachable(dist[k]) && k != a.centre) candidates.push_back(k);
    {
        rng::Engine gen(config.seed);
        rng::shuffle(candidates, gen);
    }
    candidates.resize(std::min<std::size_t>(config.sample_count, candidates.size()));
    a.samples = std::move(candidates);
    a.bin_count = config.angular_bins;
    a.bins.reserve(a.samples.size());
    for (std::uint32_t s : a.samples) {
        const auto c = graph.node_coordinate(orig[s]);
        a.bins.push_back(c ? direction_bin(config.center, *c, a.bin_count) : 0);
    }

    for (std::uint32_t m = 0; m < n; ++m) {
        if (!below_unreachable(dist[m])) continue;
        for (const LocalGraph::Edge& e : a.local.adj[m]) {
            if (!below_unreachable(dist[e.to])) continue;
            const double big = std::max(dist[m], dist[e.to]);
            const double tol = big > 1.0 ? kSpRelativeTolerance * big : kSpRelativeTolerance;
            if (std::fabs(dist[m] + e.weight - dist[e.to]) < tol)
                a.sp.push_back(SpEdge{m, e.to, e.weight, orig[m], orig[e.to]});
        }
    }
    r.sp_edges_total = static_cast<std::uint32_t>(a.sp.size());
    if (a.sp.empty()) return r;

    a.k_max = location_removal_count(r.sp_edges_total, config.removal_fraction);
    r.sp_edges_removed = a.k_max;
    a.baseline = IncrementalSSSP(a.local, {a.centre}, {}).baseline_dist;

    switch (config.strategy) {
        case SelectionStrategy::MONTE_CARLO: run_monte_carlo(a, config, r); break;
        case SelectionStrategy::GREEDY_BETWEENNESS: run_greedy_betweenness(a, config, r); break;
        default: run_greedy_fragility(a, r); break;
    }

    r.isolation_risk = r.curve.front().mean_isolation_risk;
    r.baseline_isolation_risk = r.curve.back().mean_isolation_risk;
    double sum = 0.0;
    for (const auto& level : r.curve) sum += level.mean_isolation_risk;
    r.auc_normalized = sum / static_cast<double>(r.curve.size());

    directional_profile(a, config, r);
    return r;
}

}  // namespace tarvik
