#include "ch/arc_middle_map.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <utility>

namespace tarvik {

ArcMiddleMap::const_iterator ArcMiddleMap::find(std::uint64_t key) const {
    const auto it = std::lower_bound(keys_.begin(), keys_.end(), key);
    if (it == keys_.end() || *it != key) return end();
    return {this, static_cast<std::size_t>(it - keys_.begin())};
}

void ArcMiddleMap::finish() {
    // Files this library writes hold the entries in key order already.
    if (std::adjacent_find(keys_.begin(), keys_.end(), std::greater_equal<>{}) == keys_.end()) return;
    constexpr int kDigits = 4;
    constexpr std::size_t kBuckets = std::size_t{1} << 16;
    if (keys_.size() < kBuckets) {
        // Fewer entries than one pass has buckets: a stable comparison sort orders them as the
        // passes below would, without their table of 2 MiB (a small hierarchy's cost follows it).
        std::vector<std::uint32_t> order(keys_.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
        std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return keys_[a] < keys_[b]; });
        std::vector<std::uint64_t> keys(keys_.size());
        std::vector<std::uint32_t> middles(keys_.size());
        for (std::size_t i = 0; i < order.size(); ++i) {
            keys[i] = keys_[order[i]];
            middles[i] = middles_[order[i]];
        }
        keys_.swap(keys);
        middles_.swap(middles);
        keep_last_of_equal_keys();
        return;
    }
    // Least significant digit first, 16 bits at a time, each pass a stable counting sort: entries
    // of one key stay in the order they were appended, whatever the keys (a file's are arbitrary),
    // in linear time. Node ids fill few bits of either half of a key, so the passes over digits
    // that all keys share are left out.
    const auto digit = [](std::uint64_t key, int d) { return static_cast<std::size_t>((key >> (16 * d)) & 0xFFFF); };
    std::vector<std::array<std::size_t, kDigits>> count(kBuckets, std::array<std::size_t, kDigits>{});
    for (const std::uint64_t key : keys_)
        for (int d = 0; d < kDigits; ++d) ++count[digit(key, d)][d];
    std::vector<std::uint64_t> keys(keys_.size());
    std::vector<std::uint32_t> middles(keys_.size());
    for (int d = 0; d < kDigits; ++d) {
        if (count[digit(keys_[0], d)][d] == keys_.size()) continue;
        std::size_t at = 0;
        for (auto& c : count) at += std::exchange(c[d], at);
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            const std::size_t to = count[digit(keys_[i], d)][d]++;
            keys[to] = keys_[i];
            middles[to] = middles_[i];
        }
        keys_.swap(keys);
        middles_.swap(middles);
    }
    keep_last_of_equal_keys();
}

void ArcMiddleMap::keep_last_of_equal_keys() {
    // Of each run of equal keys the last entry stays.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        if (i + 1 < keys_.size() && keys_[i + 1] == keys_[i]) continue;
        keys_[kept] = keys_[i];
        middles_[kept] = middles_[i];
        ++kept;
    }
    keys_.resize(kept);
    middles_.resize(kept);
}

}  // namespace tarvik
