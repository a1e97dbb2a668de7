#pragma once
// For every arc of the graph, the hierarchy shortcuts whose full expansion runs over it: when the
// arc fails, exactly those shortcuts stop standing for a usable path.
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "ch/contraction.hpp"

namespace tarvik {

// Middle node that splits the hierarchy pair (x, y) through arc_middle, or INVALID_NODE when the
// pair is an arc of the graph. A middle not ranked below both ends cannot come from contraction
// (a damaged record); it is taken as a graph arc so that every expansion ends.
std::uint32_t split_middle(const ContractionResult& ch, std::uint32_t x, std::uint32_t y);

// Whether `m` may split (x, y): a node ranked below both ends.
inline bool ranked_below(const ContractionResult& ch, std::uint32_t m, std::uint32_t x, std::uint32_t y) {
    const auto n = static_cast<std::uint32_t>(ch.level.size());
    return m < n && x < n && y < n && ch.level[m] < ch.level[x] && ch.level[m] < ch.level[y];
}

class ShortcutIndex {
public:
    // Expands every shortcut of `ch` (an arc_middle entry with a middle node). Keeps a reference:
    // the hierarchy must outlive the index.
    explicit ShortcutIndex(const ContractionResult& ch);

    // Appends `shortcut` to the list of every graph arc the expansion of (a, b) reaches, once per
    // time it is reached.
    void expand_shortcut(std::uint64_t shortcut, std::uint32_t a, std::uint32_t b);

    // Keys of the shortcuts over arc u -> v; empty when none covers it. Valid while the index lives.
    std::span<const std::uint64_t> shortcuts_using(std::uint32_t u, std::uint32_t v) const;

    // Distinct graph arcs covered by at least one shortcut.
    std::uint64_t size() const { return edge_to_shortcuts_.size(); }

    const ContractionResult& hierarchy() const { return ch_; }

private:
    const ContractionResult& ch_;
    std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> edge_to_shortcuts_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> stack_;  // reused by every expansion
};

}  // namespace tarvik
