#include "core/utf8.hpp"

#include <cstddef>
#include <cstdint>

namespace tarvik {

namespace {

// Length of the well-formed sequence starting at s[i], or 0 when none does; `consumed` is then the
// length of the maximal subpart that a replacement stands for (at least 1).
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& consumed) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t b0 = byte(i);
    consumed = 1;
    if (b0 < 0x80) return 1;
    std::size_t len;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;  // overlong
        if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;  // overlong
        if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= s.size()) return 0;
        const std::uint8_t b = byte(i + k);
        if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
        consumed = k + 1;
    }
    return len;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    std::size_t consumed = 0;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t len = sequence_at(s, i, consumed);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string valid_utf8(std::string_view s) {
    if (is_valid_utf8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    std::size_t consumed = 0;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t len = sequence_at(s, i, consumed);
        if (len) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            i += consumed;
        }
    }
    return out;
}

}  // namespace tarvik
