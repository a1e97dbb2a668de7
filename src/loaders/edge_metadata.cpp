/*
 * Finds tag columns by linear scan, so lookups don't depend on the keys being sorted.
 */
#include "loaders/edge_metadata.hpp"

namespace tarvik {

bool EdgeMetadata::has(std::string_view key) const {
    for (const auto& k : keys)
        if (k == key) return true;
    return false;
}

const std::vector<std::string>& EdgeMetadata::get(std::string_view key) const {
    // Static, because the returned reference must outlive the call.
    static const std::vector<std::string> empty_column;
    for (std::size_t i = 0; i < keys.size() && i < columns.size(); ++i)
        if (keys[i] == key) return columns[i];
    return empty_column;
}

}  // namespace tarvik
