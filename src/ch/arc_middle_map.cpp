#include "ch/arc_middle_map.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <stdexcept>

namespace tarvik {

ArcMiddleMap::const_iterator ArcMiddleMap::find(std::uint64_t key) const {
    const auto it = std::lower_bound(keys_.begin(), keys_.end(), key);
    if (it == keys_.end() || *it != key) return end();
    return {this, static_cast<std::size_t>(it - keys_.begin())};
}

void ArcMiddleMap::finish() {
    // Files this library writes hold the entries in key order already.
    if (std::adjacent_find(keys_.begin(), keys_.end(), std::greater_equal<>{}) == keys_.end()) return;
    // Counts come from a u32 field or from u32 arc slots, so a u32 sequence number tells the
    // appended entries of one key apart.
    if (keys_.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("arc middle map: more than 4294967295 entries");
    struct Item {
        std::uint64_t key;
        std::uint32_t middle, seq;
    };
    std::vector<Item> items(keys_.size());
    for (std::size_t i = 0; i < items.size(); ++i)
        items[i] = {keys_[i], middles_[i], static_cast<std::uint32_t>(i)};
    clear();
    std::sort(items.begin(), items.end(),
              [](const Item& a, const Item& b) { return a.key < b.key || (a.key == b.key && a.seq < b.seq); });
    std::size_t distinct = 0;
    for (std::size_t i = 0; i < items.size(); ++i) distinct += i + 1 == items.size() || items[i + 1].key != items[i].key;
    reserve(distinct);
    for (std::size_t i = 0; i < items.size(); ++i)
        if (i + 1 == items.size() || items[i + 1].key != items[i].key) append(items[i].key, items[i].middle);
}

}  // namespace tarvik
