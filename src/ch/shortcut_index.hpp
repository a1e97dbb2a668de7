#pragma once
// For every arc of the graph, the hierarchy shortcuts whose full expansion runs over it: when the
// arc fails, exactly those shortcuts stop standing for a usable path.
#include <cstdint>
#include <ranges>
#include <span>
#include <utility>
#include <unordered_map>
#include <vector>

#include "ch/contraction.hpp"

namespace tarvik {

// Middle node that splits the hierarchy pair (x, y) through arc_middle, or INVALID_NODE when the
// pair is an arc of the graph. A middle not ranked below both ends cannot come from contraction
// (a damaged record); it is taken as a graph arc so that every expansion ends.
std::uint32_t split_middle(const ContractionResult& ch, std::uint32_t x, std::uint32_t y);

class ShortcutIndex {
public:
    // Expands every shortcut of `ch` (an arc_middle entry with a middle node). Keeps a reference:
    // the hierarchy must outlive the index.
    explicit ShortcutIndex(const ContractionResult& ch);

    // Keys of the shortcuts over arc u -> v in ascending order, each as often as its expansion
    // reaches the arc; empty when none covers it. A view, valid while the index lives: the lists
    // hold each shortcut's position in the hierarchy's arc_middle map (half the size of a key),
    // which the view reads as its key.
    auto shortcuts_using(std::uint32_t u, std::uint32_t v) const {
        return std::views::transform(shortcut_positions(u, v),
                                     [map = &ch_.arc_middle](std::uint32_t at) { return map->key_at(at); });
    }

    // Distinct graph arcs covered by at least one shortcut.
    std::uint64_t size() const { return covered_; }

    const ContractionResult& hierarchy() const { return ch_; }

private:
    std::span<const std::uint32_t> shortcut_positions(std::uint32_t u, std::uint32_t v) const;

    using Stack = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    // Calls visit(x, y) for every graph arc the expansion of (a, b) reaches, in path order.
    template <class Visit>
    void expand(std::uint32_t a, std::uint32_t b, Stack& stack, Visit&& visit) const;

    const ContractionResult& ch_;
    // Lists by hierarchy-arc slot (find_arc_slot): the graph arcs a shortcut expands to are arcs
    // of the hierarchy too, so their slots number them densely without hashing.
    std::vector<std::uint64_t> offsets_;    // slot count + 1
    std::vector<std::uint32_t> shortcuts_;  // the lists, one after the other
    // Arcs an expansion reaches that the arrays do not hold (only a hand-made record has them).
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> stray_;
    std::uint64_t covered_ = 0;
};

}  // namespace tarvik
