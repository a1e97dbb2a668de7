#include "ch/blocked_query.hpp"
#include "ch/shortcut_index.hpp"
#include "hook.hpp"

using namespace tarvik;

TARVIK_HOOK(ch_shortcut_index) {
    // Every list of the index as {arc key: [shortcut keys]}, probed through shortcuts_using.
    m.def("shortcut_index_lists", [](const ShortcutIndex& idx, const std::vector<std::uint64_t>& arcs) {
        py::dict out;
        for (const std::uint64_t k : arcs) {
            const auto view = idx.shortcuts_using(static_cast<std::uint32_t>(k >> 32),
                                                  static_cast<std::uint32_t>(k & 0xFFFFFFFFu));
            if (!view.empty()) out[py::int_(k)] = std::vector<std::uint64_t>(view.begin(), view.end());
        }
        return out;
    });
}

TARVIK_HOOK(ch_blocked_arc_test) {
    // Runs one blocked query, then compares, for every hierarchy arc, the query's usability test
    // with the expansion walk. Returns (arcs compared, arcs blocked, disagreements).
    m.def("compare_blocked_tests", [](const ContractionResult& ch, const ShortcutIndex& idx, const ArrayGraph& g,
                                      std::uint32_t s, std::uint32_t t, const BlockedPairs& blocked) {
        BlockedCHQuery bq(ch, idx, g);
        bq.distance_blocking(s, t, blocked);
        BlockedArcSet set;
        set.insert_all(blocked, ch.num_nodes);
        std::size_t compared = 0, hit = 0, differ = 0;
        auto check = [&](std::uint32_t u, std::uint32_t v, std::uint32_t mid) {
            const bool walk = unpacks_blocked_edge(ch, u, v, mid, set);
            ++compared;
            hit += walk;
            differ += walk == bq.hierarchy_arc_usable(u, v, mid);
        };
        for (std::uint32_t u = 0; u < ch.num_nodes; ++u) {
            for (std::uint32_t i = ch.up_offsets[u]; i < ch.up_offsets[u + 1]; ++i) check(u, ch.up_targets[i], ch.up_middle[i]);
            for (std::uint32_t i = ch.down_offsets[u]; i < ch.down_offsets[u + 1]; ++i)
                check(ch.down_targets[i], u, ch.down_middle[i]);
        }
        return py::make_tuple(compared, hit, differ);
    });
}
