#pragma once
// Batch route-fragility results as JSON Lines: one compact object per result, in result order.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fragility/fragility_result.hpp"

namespace tarvik {

// Record i takes source and target from od_pairs[i] (0 and 0 past the end of the pair list); pairs
// beyond the results are ignored. The file is written whole beside the target and renamed over
// it, so a failed write keeps an existing file. Raises "Cannot open file for writing: <path>"
// before writing anything, and "Failed to write file: <path>" when a write, the close or the
// rename fails.
void write_fragility_jsonl(const std::vector<FragilityResult>& results,
                           const std::vector<std::pair<std::uint32_t, std::uint32_t>>& od_pairs,
                           const std::string& path);

}  // namespace tarvik
