#pragma once
// Per-edge tag table of a loaded road graph: one text column per tag key, aligned with the graph's
// CSR edge order.
#include <string>
#include <string_view>
#include <vector>

namespace tarvik {

struct EdgeMetadata {
    // Distinct keys carried by at least one edge, ascending by byte-wise comparison.
    std::vector<std::string> keys;
    // columns[k][i]: value of keys[k] on CSR edge i; empty where the edge lacks the tag.
    std::vector<std::vector<std::string>> columns;

    bool has(std::string_view key) const;
    // The key's column, or a shared empty column when no edge carries the key.
    const std::vector<std::string>& get(std::string_view key) const;
};

}  // namespace tarvik
