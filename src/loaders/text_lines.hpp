#pragma once
// Pieces shared by the text-file loaders: splitting lines into views, and hash maps keyed by text
// that can be searched with a view (no string built per lookup).
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarvik {

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

// Runs of characters other than space, tab, line feed, vertical tab, form feed and carriage
// return, as views into `line`; `out` is cleared first.
void split_tokens(std::string_view line, std::vector<std::string_view>& out);

// The pieces between separators (n separators give n + 1 pieces, empty ones included).
void split_at(std::string_view text, char separator, std::vector<std::string_view>& out);

}  // namespace tarvik
