#pragma once
// Splitting the lines of text-file loaders into views.
#include <string_view>
#include <vector>

namespace tarvik {

// Runs of characters other than space, tab, line feed, vertical tab, form feed and carriage
// return, as views into `line`; `out` is cleared first.
void split_tokens(std::string_view line, std::vector<std::string_view>& out);

// The pieces between separators (n separators give n + 1 pieces, empty ones included).
void split_at(std::string_view text, char separator, std::vector<std::string_view>& out);

}  // namespace tarvik
