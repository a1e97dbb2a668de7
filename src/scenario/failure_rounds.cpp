#include "scenario/failure_rounds.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include "core/disjoint_sets.hpp"
#include "core/random.hpp"

namespace tarvik {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Stage of a round already checked to be NaN-free and in range.
std::uint32_t stage_of(double round) { return round <= 0.0 ? 0u : static_cast<std::uint32_t>(round); }

}  // namespace

std::vector<double> failure_sequence_from_probabilities(const std::vector<double>& p, std::int32_t limit,
                                                        std::int32_t stages, std::uint64_t seed,
                                                        bool exposure_order) {
    const std::size_t n = p.size();
    std::vector<std::size_t> cand;
    if (exposure_order) {
        for (std::size_t i = 0; i < n; ++i)
            if (p[i] > 0.0) cand.push_back(i);
    } else {
        rng::Engine gen(seed);
        // One draw for every index, so each index's realisation depends only on its position.
        for (std::size_t i = 0; i < n; ++i) {
            const double u = rng::canonical(gen);
            if (p[i] > 0.0 && p[i] > u) cand.push_back(i);
        }
    }
    std::stable_sort(cand.begin(), cand.end(), [&](std::size_t a, std::size_t b) { return p[a] > p[b]; });
    if (limit >= 0 && static_cast<std::size_t>(limit) < cand.size()) cand.resize(static_cast<std::size_t>(limit));
    std::vector<double> out(n, kNaN);
    const auto k = static_cast<std::int64_t>(cand.size());
    for (std::int64_t i = 0; i < k; ++i)
        out[cand[static_cast<std::size_t>(i)]] =
            stages < 1 ? static_cast<double>(i + 1) : static_cast<double>(i * stages / k + 1);
    return out;
}

std::vector<double> edge_failure_round(const ArrayGraph& graph,
                                       const std::vector<std::pair<std::uint32_t, std::uint32_t>>& removal_sequence) {
    const std::uint32_t n = graph.node_count();
    const std::uint32_t m = graph.edge_count();
    std::vector<double> out(m, kNaN);
    if (m == 0) return out;
    // Edge indices grouped by (source, target), CSR order within a group; per key the group's
    // [next, end) range acts as its first-in-first-out queue.
    std::vector<std::uint32_t> order(m);
    std::unordered_map<std::uint64_t, std::pair<std::uint32_t, std::uint32_t>> queue;
    queue.reserve(m);
    for (std::uint32_t u = 0; u < n; ++u) {
        const std::uint32_t begin = graph.offsets[u], end = graph.offsets[u + 1];
        for (std::uint32_t e = begin; e < end; ++e) order[e] = e;
        std::stable_sort(order.begin() + begin, order.begin() + end,
                         [&](std::uint32_t a, std::uint32_t b) { return graph.targets[a] < graph.targets[b]; });
        for (std::uint32_t i = begin; i < end;) {
            std::uint32_t j = i + 1;
            const std::uint32_t v = graph.targets[order[i]];
            while (j < end && graph.targets[order[j]] == v) ++j;
            queue.emplace(edge_key(u, v), std::make_pair(i, j));
            i = j;
        }
    }
    double position = 0.0;
    for (const auto& [a, b] : removal_sequence) {
        position += 1.0;
        const auto it = queue.find(edge_key(a, b));
        if (it == queue.end() || it->second.first == it->second.second) continue;
        out[order[it->second.first++]] = position;
    }
    return out;
}

NetworkDisruption network_disruption(const ArrayGraph& graph, const std::vector<double>& failure_round) {
    const std::uint32_t n = graph.node_count();
    const std::uint32_t m = graph.edge_count();
    if (failure_round.size() != m)
        throw std::invalid_argument("network_disruption: failure_round length must equal the edge count");
    std::uint32_t R = 0;
    for (const double r : failure_round) {
        if (std::isnan(r)) continue;
        if (!(r > -1.0 && r < 2147483648.0))
            throw std::invalid_argument("network_disruption: failure round out of range (must be NaN or in (-1, 2^31))");
        R = std::max(R, stage_of(r));
    }
    if (R > std::max(m, kMaxDisruptionStagesFloor))
        throw std::invalid_argument("network_disruption: failure round too large");

    NetworkDisruption res;
    res.stranded_round.assign(m, kNaN);
    res.severed_fraction.assign(static_cast<std::size_t>(R) + 1, 0.0);
    if (m == 0) return res;

    const std::vector<std::uint32_t> source = edge_sources(graph);
    const std::vector<std::uint32_t>& target = graph.targets;

    std::vector<std::uint32_t> degree(n, 0);
    for (std::uint32_t e = 0; e < m; ++e) {
        ++degree[source[e]];
        ++degree[target[e]];
    }
    const auto hub = static_cast<std::uint32_t>(std::max_element(degree.begin(), degree.end()) - degree.begin());

    std::vector<std::uint8_t> in_hub_component(n, 0);
    {
        DisjointSets intact(n);
        for (std::uint32_t e = 0; e < m; ++e) {
            const std::uint32_t a = intact.find(source[e]), b = intact.find(target[e]);
            if (a != b) intact.link(a, b);
        }
        const std::uint32_t hub_root = intact.find(hub);
        for (std::uint32_t v = 0; v < n; ++v) in_hub_component[v] = intact.find(v) == hub_root;
    }

    // Reverse sweep: edges come back stage by stage, from the highest down. A node stays cut off
    // from the hub until the merge that joins its component to the hub's; its stranded stage is
    // the stage of that merge (it was still cut off at that stage), or 0 if it never rejoins. Each
    // component keeps a circular member list, walked once when it joins the hub's component, so
    // the whole sweep costs one pass over the edges and nodes plus one step per stage.
    DisjointSets dsu(n);
    dsu.set_flag(hub);
    std::vector<std::uint32_t> next_member(n);
    for (std::uint32_t v = 0; v < n; ++v) next_member[v] = v;
    std::vector<double> node_stranded(n, kNaN);
    double H = static_cast<double>(n);
    const double n2 = static_cast<double>(n) * static_cast<double>(n);

    auto merge = [&](std::uint32_t u, std::uint32_t v, std::uint32_t stage, bool mark) {
        std::uint32_t a = dsu.find(u), b = dsu.find(v);
        if (a == b) return;
        const double sa = dsu.size(a), sb = dsu.size(b);
        H += 2.0 * sa * sb;  // (a + b)^2 replaces a^2 + b^2
        if (mark && dsu.flag(a) != dsu.flag(b)) {
            const std::uint32_t joining = dsu.flag(a) ? b : a;
            std::uint32_t w = joining;
            do {
                node_stranded[w] = stage;
                w = next_member[w];
            } while (w != joining);
        }
        std::swap(next_member[a], next_member[b]);  // concatenates the two circular lists
        dsu.link(a, b);
    };

    // Stage lists as one array grouped by stage (CSR order within a stage).
    std::vector<std::uint32_t> stage_begin(static_cast<std::size_t>(R) + 2, 0);
    for (std::uint32_t e = 0; e < m; ++e) {
        if (std::isnan(failure_round[e])) merge(source[e], target[e], 0, false);
        else ++stage_begin[static_cast<std::size_t>(stage_of(failure_round[e])) + 1];
    }
    for (std::size_t s = 1; s < stage_begin.size(); ++s) stage_begin[s] += stage_begin[s - 1];
    std::vector<std::uint32_t> by_stage(stage_begin.back());
    {
        std::vector<std::uint32_t> cursor(stage_begin.begin(), stage_begin.end() - 1);
        for (std::uint32_t e = 0; e < m; ++e)
            if (!std::isnan(failure_round[e])) by_stage[cursor[stage_of(failure_round[e])]++] = e;
    }

    for (std::uint32_t s = R;; --s) {
        res.severed_fraction[s] = 1.0 - H / n2;
        if (s == 0) break;
        for (std::uint32_t i = stage_begin[s]; i < stage_begin[s + 1]; ++i)
            merge(source[by_stage[i]], target[by_stage[i]], s, true);
    }
    // Still cut off after the last sweep step: stranded from stage 0 on.
    for (std::uint32_t v = 0; v < n; ++v)
        if (in_hub_component[v] && !dsu.flag(dsu.find(v))) node_stranded[v] = 0.0;

    for (std::uint32_t e = 0; e < m; ++e) {
        const double ks = node_stranded[source[e]], kt = node_stranded[target[e]];
        const double k = std::isnan(ks) ? kt : (std::isnan(kt) ? ks : std::min(ks, kt));
        if (std::isnan(k)) continue;
        const double r = failure_round[e];
        if (std::isnan(r) || r > k) res.stranded_round[e] = k;
    }
    return res;
}

}  // namespace tarvik
