#include "ch/shortcut_index.hpp"

#include <algorithm>
#include <atomic>

#include "core/team_size.hpp"

namespace tarvik {

namespace {

constexpr std::uint32_t kNoSlot = 0xFFFFFFFFu;
// Below this many shortcuts the index is built on one thread.
constexpr std::int64_t kSerialShortcuts = 4096;

}  // namespace

std::uint32_t split_middle(const ContractionResult& ch, std::uint32_t x, std::uint32_t y) {
    std::uint32_t m = INVALID_NODE;
    if (!find_arc_middle(ch, x, y, m)) {
        const auto it = ch.arc_middle.find(edge_key(x, y));
        if (it == ch.arc_middle.end()) return INVALID_NODE;
        m = it->second;
    }
    if (m == INVALID_NODE) return INVALID_NODE;
    return ranked_below(ch, m, x, y) ? m : INVALID_NODE;
}

template <class Visit>
void ShortcutIndex::expand(std::uint32_t a, std::uint32_t b, Stack& stack, Visit&& visit) const {
    // Explicit stack: nesting is as deep as the hierarchy is tall, too deep for recursion on
    // large road graphs. Every split goes to a lower rank, so the walk ends.
    stack.clear();
    stack.emplace_back(a, b);
    while (!stack.empty()) {
        const auto [x, y] = stack.back();
        stack.pop_back();
        const std::uint32_t g = split_middle(ch_, x, y);
        if (g != INVALID_NODE) {
            stack.emplace_back(g, y);
            stack.emplace_back(x, g);  // popped first: the walk runs in path order
        } else {
            visit(x, y);
        }
    }
}

ShortcutIndex::ShortcutIndex(const ContractionResult& ch) : ch_(ch) {
    // Shortcuts are the map's entries with a middle, named by their position in it.
    const auto& map = ch.arc_middle;
    const auto entries = static_cast<std::int64_t>(map.size());
    std::int64_t count = 0;
    for (std::uint32_t at = 0; at < map.size(); ++at) count += map.middle_at(at) != INVALID_NODE;
    const std::size_t slots = ch.up_targets.size() + ch.down_targets.size();
    offsets_.assign(slots + 1, 0);

    // Counting pass, then a filling pass over the same expansions, so the lists land in one array.
    // Both passes only read the hierarchy; the counts and cursors are updated atomically, and every
    // list is sorted at the end, so the index does not depend on the thread count.
    // Where the record keeps the halves of every shortcut, the walk goes from slot to slot and
    // reaches the graph arcs as slots; otherwise it looks each pair up.
    const auto* halves = ch.arc_halves.empty() ? nullptr : ch.arc_halves.data();
    constexpr std::uint32_t leaf = ContractionResult::LEAF_HALF;
    auto each_leaf = [&](auto&& visit) {
#pragma omp parallel num_threads(max_team_threads()) if (count > kSerialShortcuts)
        {
            Stack local;
#pragma omp for schedule(dynamic, 256)
            for (std::int64_t i = 0; i < entries; ++i) {
                const auto at = static_cast<std::uint32_t>(i);
                if (map.middle_at(at) == INVALID_NODE) continue;
                const std::uint64_t key = map.key_at(at);
                const auto a = static_cast<std::uint32_t>(key >> 32), b = static_cast<std::uint32_t>(key);
                const std::uint32_t top = halves ? find_arc_slot(ch_, a, b) : kNoSlot;
                if (top == kNoSlot) {
                    expand(a, b, local, [&](std::uint32_t x, std::uint32_t y) { visit(at, find_arc_slot(ch_, x, y)); });
                    continue;
                }
                local.clear();
                local.emplace_back(halves[top].middle == INVALID_NODE ? top | leaf : top, 0);
                while (!local.empty()) {
                    const std::uint32_t half = local.back().first;
                    local.pop_back();
                    if (half & leaf) {
                        visit(at, half & ~leaf);
                        continue;
                    }
                    local.emplace_back(halves[half].second, 0);
                    local.emplace_back(halves[half].first, 0);
                }
            }
        }
    };
    std::atomic<bool> strays{false};
    each_leaf([&](std::uint32_t, std::uint32_t slot) {
        if (slot == kNoSlot)
            strays.store(true, std::memory_order_relaxed);
        else
            std::atomic_ref<std::uint64_t>(offsets_[slot + 1]).fetch_add(1, std::memory_order_relaxed);
    });
    if (strays.load()) {  // arcs missing from the arrays: only a hand-made record has them
        Stack stack;
        for (std::uint32_t at = 0; at < map.size(); ++at) {
            if (map.middle_at(at) == INVALID_NODE) continue;
            const std::uint64_t key = map.key_at(at);
            expand(static_cast<std::uint32_t>(key >> 32), static_cast<std::uint32_t>(key), stack,
                   [&](std::uint32_t x, std::uint32_t y) {
                       if (find_arc_slot(ch_, x, y) == kNoSlot) stray_[edge_key(x, y)].push_back(at);
                   });
        }
    }
    for (std::size_t i = 0; i < slots; ++i) {
        covered_ += offsets_[i + 1] != 0;
        offsets_[i + 1] += offsets_[i];
    }
    covered_ += stray_.size();
    shortcuts_.resize(offsets_[slots]);
    // Each list's start serves as its fill cursor and ends at the next list's start; shifting the
    // array by one entry then restores the starts.
    each_leaf([&](std::uint32_t at, std::uint32_t slot) {
        if (slot == kNoSlot) return;
        shortcuts_[std::atomic_ref<std::uint64_t>(offsets_[slot]).fetch_add(1, std::memory_order_relaxed)] = at;
    });
    std::copy_backward(offsets_.begin(), offsets_.end() - 1, offsets_.end());
    offsets_[0] = 0;
#pragma omp parallel for schedule(dynamic, 1024) num_threads(max_team_threads()) if (count > kSerialShortcuts)
    for (std::int64_t slot = 0; slot < static_cast<std::int64_t>(slots); ++slot)
        std::sort(shortcuts_.begin() + static_cast<std::ptrdiff_t>(offsets_[slot]),
                  shortcuts_.begin() + static_cast<std::ptrdiff_t>(offsets_[slot + 1]));
}

std::span<const std::uint32_t> ShortcutIndex::shortcut_positions(std::uint32_t u, std::uint32_t v) const {
    const std::uint32_t slot = find_arc_slot(ch_, u, v);
    if (slot != kNoSlot) return {shortcuts_.data() + offsets_[slot], shortcuts_.data() + offsets_[slot + 1]};
    if (stray_.empty()) return {};
    const auto it = stray_.find(edge_key(u, v));
    if (it == stray_.end()) return {};
    return it->second;
}

}  // namespace tarvik
