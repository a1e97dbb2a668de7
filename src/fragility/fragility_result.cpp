#include "fragility/fragility_result.hpp"

namespace tarvik {

std::uint64_t FragilityResult::bottleneck_index() const {
    const auto& e = edge_fragilities;
    if (e.size() < 2) return 0;
    // Ties keep the earlier entry. A NaN ratio (0 / 0 on a zero-length route) is not comparable,
    // so it never becomes the bottleneck, nor blocks a later entry from becoming it.
    std::uint64_t best = 0;
    double max = e[0].fragility_ratio;
    for (std::size_t i = 1; i < e.size(); ++i) {
        const double r = e[i].fragility_ratio;
        if (r > max || (max != max && r == r)) {
            best = i;
            max = r;
        }
    }
    return best;
}

const EdgeFragility* FragilityResult::bottleneck() const {
    if (edge_fragilities.empty()) return nullptr;
    return &edge_fragilities[bottleneck_index()];
}

}  // namespace tarvik
