#include "ch/shortcut_index.hpp"

namespace tarvik {

std::uint32_t split_middle(const ContractionResult& ch, std::uint32_t x, std::uint32_t y) {
    const auto it = ch.arc_middle.find(edge_key(x, y));
    if (it == ch.arc_middle.end() || it->second == INVALID_NODE) return INVALID_NODE;
    return ranked_below(ch, it->second, x, y) ? it->second : INVALID_NODE;
}

ShortcutIndex::ShortcutIndex(const ContractionResult& ch) : ch_(ch) {
    for (const auto& [key, middle] : ch_.arc_middle) {
        if (middle == INVALID_NODE) continue;
        expand_shortcut(key, static_cast<std::uint32_t>(key >> 32), static_cast<std::uint32_t>(key & 0xFFFFFFFFu));
    }
    stack_.clear();
    stack_.shrink_to_fit();
}

void ShortcutIndex::expand_shortcut(std::uint64_t shortcut, std::uint32_t a, std::uint32_t b) {
    // Explicit stack: nesting is as deep as the hierarchy is tall, too deep for recursion on
    // large road graphs. Every split goes to a lower rank, so the walk ends.
    stack_.clear();
    stack_.emplace_back(a, b);
    while (!stack_.empty()) {
        const auto [x, y] = stack_.back();
        stack_.pop_back();
        const std::uint32_t g = split_middle(ch_, x, y);
        if (g != INVALID_NODE) {
            stack_.emplace_back(x, g);
            stack_.emplace_back(g, y);  // popped first: the second half is expanded first
        } else {
            edge_to_shortcuts_[edge_key(x, y)].push_back(shortcut);
        }
    }
}

std::span<const std::uint64_t> ShortcutIndex::shortcuts_using(std::uint32_t u, std::uint32_t v) const {
    const auto it = edge_to_shortcuts_.find(edge_key(u, v));
    if (it == edge_to_shortcuts_.end()) return {};
    return it->second;
}

}  // namespace tarvik
