#include "loaders/local_file.hpp"

#include <sys/stat.h>

#include <cctype>

namespace tarvik {

namespace {

bool has_url_scheme(const std::string& path) {
    const auto colon = path.find(':');
    if (colon == std::string::npos) return false;
    std::string scheme = path.substr(0, colon);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme == "http" || scheme == "https" || scheme == "ftp" || scheme == "file";
}

}  // namespace

bool is_local_regular_file(const std::string& path) {
    // A NUL byte would silently cut the path short at the system call.
    if (path.empty() || path == "-" || path.find('\0') != std::string::npos || has_url_scheme(path)) return false;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::ifstream open_local_file(const std::string& path) {
    std::ifstream in;
    if (is_local_regular_file(path)) in.open(path, std::ios::binary);
    return in;
}

std::string utf8_for_message(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        std::size_t len = b < 0x80 ? 1 : (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3
                                                                  : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
        if (len > 1 && i + len <= text.size()) {
            const auto b1 = static_cast<unsigned char>(text[i + 1]);
            // Second-byte limits exclude overlong forms, surrogates and values above U+10FFFF.
            const unsigned char lo = b == 0xE0 ? 0xA0 : b == 0xF0 ? 0x90 : 0x80;
            const unsigned char hi = b == 0xED ? 0x9F : b == 0xF4 ? 0x8F : 0xBF;
            bool ok = b1 >= lo && b1 <= hi;
            for (std::size_t k = 2; ok && k < len; ++k) ok = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
            if (!ok) len = 0;
        } else if (len > 1) {
            len = 0;
        }
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
    return out;
}

}  // namespace tarvik
