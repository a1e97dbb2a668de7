/*
 * Cuts text into views without copying characters, so the text must outlive the pieces.
 */
#include "loaders/text_lines.hpp"

namespace tarvik {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

void split_tokens(std::string_view line, std::vector<std::string_view>& out) {
    out.clear();
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_blank(line[i])) ++i;
        const std::size_t start = i;
        while (i < line.size() && !is_blank(line[i])) ++i;
        // Trailing blanks cause one last pass with an empty run, which is dropped here.
        if (i > start) out.push_back(line.substr(start, i - start));
    }
}

void split_at(std::string_view text, char separator, std::vector<std::string_view>& out) {
    out.clear();
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) {
            out.push_back(text.substr(start));
            return;
        }
        out.push_back(text.substr(start, end - start));
        // After a trailing separator start equals the size, which find and substr accept: "a,"
        // split at ',' gives "a" and "".
        start = end + 1;
    }
}

}  // namespace tarvik
