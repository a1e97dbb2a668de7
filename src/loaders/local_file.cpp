/*
 * Decides from its text whether a path is local and opens it only then; other paths yield a stream
 * that is not open.
 */
#include "loaders/local_file.hpp"

#include <cctype>

#include "core/utf8.hpp"

namespace tarvik {

bool is_local_path(const std::string& path) {
    if (path.empty() || path == "-") return false;
    const auto colon = path.find(':');
    if (colon == std::string::npos) return true;
    std::string scheme = path.substr(0, colon);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Only these four schemes are refused, so a file name with a colon, such as a:b.txt, still
    // counts as local.
    return scheme != "http" && scheme != "https" && scheme != "ftp" && scheme != "file";
}

io::InputFile open_local_file(const std::string& path) {
    io::check_path(path);
    if (!is_local_path(path)) return io::InputFile();
    return io::open_input_file(path);
}

std::string utf8_for_message(std::string_view text) { return valid_utf8(text); }

}  // namespace tarvik
