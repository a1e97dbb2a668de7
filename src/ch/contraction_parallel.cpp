#include <algorithm>
#include <chrono>
#include <cstddef>
#include <thread>

#include "ch/builder.hpp"
#include "ch/work_team.hpp"

namespace tarvik::ch_detail {

ContractionResult build_ch_parallel(const ArrayGraph& g, const CHBuildConfig& cfg,
                                    const ContractionProgress& progress, unsigned worker_override,
                                    ParallelBuildPhases* phases) {
    ParallelBuildPhases unused;
    ParallelBuildPhases& time = phases ? *phases : unused;
    auto clock = std::chrono::steady_clock::now();
    // Adds the time since the last mark to `phase`.
    const auto mark = [&](double& phase) {
        const auto now = std::chrono::steady_clock::now();
        phase += std::chrono::duration<double>(now - clock).count();
        clock = now;
    };
    const unsigned hardware = worker_override ? worker_override : std::thread::hardware_concurrency();
    const std::uint32_t workers = hardware == 0 ? 1u : hardware;

    ContractionBuilder b;
    init_builder_state(b, g);
    const std::uint32_t n = b.n;
    std::uint32_t batch = cfg.batch_size;
    if (batch == 0) batch = std::max<std::uint32_t>(1, n / (4 * workers));

    // One workspace per team member; member 0 is the calling thread.
    WorkTeam team(n > 1 ? workers : 1);
    std::vector<WitnessWorkspace> ws;
    ws.reserve(team.size());
    for (std::uint32_t j = 0; j < team.size(); ++j) ws.emplace_back(n);
    std::vector<std::uint32_t> deleted(n, 0), level_counter(n, 0), level(n, 0), order;
    order.reserve(n);
    std::vector<double> priority(n);
    mark(time.setup);
    // Every priority and every search reads only the adjacency, which no member changes while a
    // loop runs, and writes only its own slot: the results do not depend on the team size.
    team.run(n, 256, [&](std::size_t v, std::uint32_t member) {
        priority[v] = node_priority(b, ws[member], static_cast<std::uint32_t>(v), 0, 0, cfg);
    });
    mark(time.priorities_run);

    // Late passes handle a few hundred nodes of the dense remainder, some of them far costlier
    // than the rest: hand out small grains there so no member waits on another's long chunk.
    const auto grain = [&](std::size_t count) {
        return std::clamp<std::size_t>(count / (std::size_t{16} * team.size()), 1, 32);
    };
    std::vector<HeapItem> candidates;
    std::vector<std::uint32_t> selected, refresh;
    std::vector<std::uint8_t> in_pass(n, 0);
    std::vector<std::uint32_t> blocked(n, 0), marked(n, 0);  // pass number that set the flag
    std::vector<std::vector<ShortcutArc>> results;
    std::uint32_t rank = 0, pass = 0;
    // The uncontracted nodes, kept in ascending id order; each pass drops the ones it contracted.
    std::vector<std::uint32_t> alive(n);
    for (std::uint32_t v = 0; v < n; ++v) alive[v] = v;
    while (rank < n) {
        ++pass;
        std::erase_if(alive, [&](std::uint32_t v) { return b.contracted[v] != 0; });
        candidates.clear();
        for (std::uint32_t v : alive) candidates.push_back({priority[v], v});
        // Ascending priority, equal priorities by node id (the priority travels with the id, so
        // comparisons read contiguous memory). Under this total order sorting only the
        // front that the walk below reaches (and the rest only if it gets there) gives the same
        // sequence as sorting everything; a pass walks a few times its batch size, and the
        // early passes have over 200 000 candidates.
        const auto by_priority = [](const HeapItem& a, const HeapItem& c) {
            return a.key < c.key || (a.key == c.key && a.node < c.node);
        };
        std::size_t sorted_end = std::min<std::size_t>(candidates.size(), std::size_t{4} * batch + 64);
        if (sorted_end < candidates.size())
            std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(sorted_end),
                             candidates.end(), by_priority);
        std::sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(sorted_end), by_priority);

        selected.clear();
        for (std::size_t c = 0; c < candidates.size(); ++c) {
            if (selected.size() >= batch) break;
            if (c == sorted_end) {
                std::sort(candidates.begin() + static_cast<std::ptrdiff_t>(c), candidates.end(), by_priority);
                sorted_end = candidates.size();
            }
            const std::uint32_t v = candidates[c].node;
            if (blocked[v] == pass) continue;
            selected.push_back(v);
            for (const ArcEntry& e : b.live_out(v))
                if (!b.contracted[e.node]) blocked[e.node] = pass;
            for (const ArcEntry& e : b.live_in(v))
                if (!b.contracted[e.node]) blocked[e.node] = pass;
        }
        if (selected.empty()) break;
        ++time.passes;
        mark(time.select);

        // A witness must not pass through another node of the pass: each would be contracted
        // trusting a path through the other, and a pair of such nodes whose witnesses cross
        // leaves no path at all (whole-number road weights make such ties common).
        for (std::uint32_t v : selected) in_pass[v] = 1;
        results.assign(selected.size(), {});
        team.run(selected.size(), grain(selected.size()), [&](std::size_t i, std::uint32_t member) {
            results[i] = find_shortcuts(b, ws[member], selected[i], cfg, in_pass.data());
        });
        for (std::uint32_t v : selected) in_pass[v] = 0;
        mark(time.searches_run);

        for (std::size_t i = 0; i < selected.size(); ++i) {
            const std::uint32_t v = selected[i];
            b.contracted[v] = 1;
            level[v] = rank;
            order.push_back(v);
            ++rank;
            for (const ShortcutArc& s : results[i]) add_or_lower_shortcut(b, s.from, s.to, s.weight, v);
            update_neighbors(b, v, level[v], deleted, level_counter);
        }

        refresh.clear();
        for (std::uint32_t v : selected) {
            for (const ArcEntry& e : b.live_out(v))
                if (!b.contracted[e.node] && marked[e.node] != pass) {
                    marked[e.node] = pass;
                    refresh.push_back(e.node);
                }
            for (const ArcEntry& e : b.live_in(v))
                if (!b.contracted[e.node] && marked[e.node] != pass) {
                    marked[e.node] = pass;
                    refresh.push_back(e.node);
                }
        }
        mark(time.contract);
        team.run(refresh.size(), grain(refresh.size()), [&](std::size_t i, std::uint32_t member) {
            const std::uint32_t y = refresh[i];
            priority[y] = node_priority(b, ws[member], y, deleted[y], level_counter[y], cfg);
        });
        mark(time.refresh_run);

        if (progress) progress(static_cast<int>(std::uint64_t{100} * rank / n));
    }
    std::vector<WitnessWorkspace>().swap(ws);  // the assembly needs the memory more
    ContractionResult r = assemble_contraction_result(b, n, level, order, &team);
    mark(time.assembly);
    return r;
}

}  // namespace tarvik::ch_detail
