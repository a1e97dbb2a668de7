#include <algorithm>
#include <exception>
#include <thread>

#include "ch/builder.hpp"

namespace tarvik::ch_detail {

namespace {

// Runs the shortcut searches of one pass. Workers only read the adjacency; each writes the slots
// of its own position range. A failure in a worker is kept and rethrown on the calling thread
// after every started worker has been joined, so it never ends the process.
void search_pass(const ContractionBuilder& b, std::vector<WitnessWorkspace>& worker_ws, WitnessWorkspace& main_ws,
                 const std::vector<std::uint32_t>& selected, std::vector<std::vector<ShortcutArc>>& results,
                 const CHBuildConfig& cfg, std::uint32_t workers) {
    const std::size_t k = selected.size();
    if (workers <= 1 || k <= workers) {
        for (std::size_t i = 0; i < k; ++i) results[i] = find_shortcuts(b, main_ws, selected[i], cfg);
        return;
    }
    while (worker_ws.size() < workers) worker_ws.emplace_back(b.n);
    const std::size_t chunk = (k + workers - 1) / workers;
    std::vector<std::exception_ptr> errors(workers);
    std::vector<std::thread> threads;
    threads.reserve(workers);
    auto shortcut_worker = [&](std::uint32_t j, std::size_t first, std::size_t end) {
        try {
            for (std::size_t i = first; i < end; ++i) results[i] = find_shortcuts(b, worker_ws[j], selected[i], cfg);
        } catch (...) {
            errors[j] = std::current_exception();
        }
    };
    std::exception_ptr start_error;
    for (std::uint32_t j = 0; j < workers; ++j) {
        const std::size_t first = j * chunk;
        const std::size_t end = std::min(first + chunk, k);
        if (first >= end) break;
        try {
            threads.emplace_back(shortcut_worker, j, first, end);
        } catch (...) {
            start_error = std::current_exception();
            break;
        }
    }
    for (std::thread& t : threads) t.join();
    if (start_error) std::rethrow_exception(start_error);
    for (const std::exception_ptr& e : errors)
        if (e) std::rethrow_exception(e);
}

}  // namespace

ContractionResult build_ch_parallel(const ArrayGraph& g, const CHBuildConfig& cfg,
                                    const ContractionProgress& progress, unsigned worker_override) {
    const unsigned hardware = worker_override ? worker_override : std::thread::hardware_concurrency();
    const std::uint32_t workers = hardware == 0 ? 1u : hardware;

    ContractionBuilder b;
    init_builder_state(b, g);
    const std::uint32_t n = b.n;
    std::uint32_t batch = cfg.batch_size;
    if (batch == 0) batch = std::max<std::uint32_t>(1, n / (4 * workers));

    WitnessWorkspace main_ws(n);
    std::vector<WitnessWorkspace> worker_ws;  // created on the first pass that starts workers
    std::vector<std::uint32_t> deleted(n, 0), level_counter(n, 0), level(n, 0), order;
    order.reserve(n);
    std::vector<double> priority(n);
    for (std::uint32_t v = 0; v < n; ++v) priority[v] = node_priority(b, main_ws, v, 0, 0, cfg);

    std::vector<std::uint32_t> candidates, selected, refresh;
    std::vector<std::uint32_t> blocked(n, 0), marked(n, 0);  // pass number that set the flag
    std::vector<std::vector<ShortcutArc>> results;
    std::uint32_t rank = 0, pass = 0;
    while (rank < n) {
        ++pass;
        candidates.clear();
        for (std::uint32_t v = 0; v < n; ++v)
            if (!b.contracted[v]) candidates.push_back(v);
        std::sort(candidates.begin(), candidates.end(),
                  [&](std::uint32_t a, std::uint32_t c) { return priority[a] < priority[c]; });

        selected.clear();
        for (std::uint32_t v : candidates) {
            if (selected.size() >= batch) break;
            if (blocked[v] == pass) continue;
            selected.push_back(v);
            for (const ArcEntry& e : b.live_out(v))
                if (!b.contracted[e.node]) blocked[e.node] = pass;
            for (const ArcEntry& e : b.live_in(v))
                if (!b.contracted[e.node]) blocked[e.node] = pass;
        }
        if (selected.empty()) break;

        results.assign(selected.size(), {});
        search_pass(b, worker_ws, main_ws, selected, results, cfg, workers);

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
        std::sort(refresh.begin(), refresh.end());
        for (std::uint32_t y : refresh) priority[y] = node_priority(b, main_ws, y, deleted[y], level_counter[y], cfg);

        if (progress) progress(static_cast<int>(std::uint64_t{100} * rank / n));
    }
    return assemble_contraction_result(b, n, level, order);
}

}  // namespace tarvik::ch_detail
