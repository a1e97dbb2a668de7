/*
 * Both parsers pass their text to one helper, which converts a terminated copy and judges the
 * outcome, and store a result only once it is accepted.
 */
#include "loaders/text_fields.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

#include "core/c_numbers.hpp"

namespace tarvik {

namespace {

// The conversions need a terminated text; short fields (the usual case) stay on the stack.
template <class Convert>
bool convert_prefix(std::string_view text, Convert convert) {
    char small[64];
    std::string large;
    const char* p;
    // Strictly less, to leave room for the terminator: 63 characters still fit, 64 go to the
    // string.
    if (text.size() < sizeof small) {
        text.copy(small, text.size());
        small[text.size()] = '\0';
        p = small;
    } else {
        large.assign(text);
        p = large.c_str();
    }
    char* end = nullptr;
    // A successful conversion leaves errno as it was, so an ERANGE from earlier work would
    // otherwise reject a good number.
    errno = 0;
    convert(p, &end);
    return end != p && errno != ERANGE;
}

}  // namespace

bool parse_double_prefix(std::string_view text, double& out) {
    double v = 0.0;
    if (!convert_prefix(text, [&](const char* p, char** end) { v = strtod_c(p, end); }) || !std::isfinite(v))
        return false;
    out = v;
    return true;
}

bool parse_int64_prefix(std::string_view text, std::int64_t& out) {
    long long v = 0;
    if (!convert_prefix(text, [&](const char* p, char** end) { v = std::strtoll(p, end, 10); })) return false;
    out = static_cast<std::int64_t>(v);
    return true;
}

}  // namespace tarvik
