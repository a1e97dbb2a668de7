#include "loaders/local_file.hpp"

#include <sys/stat.h>

#include <cctype>

#include "core/io.hpp"
#include "core/utf8.hpp"

namespace tarvik {

bool is_local_path(const std::string& path) {
    if (path.empty() || path == "-") return false;
    const auto colon = path.find(':');
    if (colon == std::string::npos) return true;
    std::string scheme = path.substr(0, colon);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme != "http" && scheme != "https" && scheme != "ftp" && scheme != "file";
}

bool is_local_regular_file(const std::string& path) {
    io::check_path(path);
    if (!is_local_path(path)) return false;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::ifstream open_local_file(const std::string& path) {
    std::ifstream in;
    if (is_local_regular_file(path)) in.open(path, std::ios::binary);
    return in;
}

std::string utf8_for_message(std::string_view text) { return valid_utf8(text); }

}  // namespace tarvik
