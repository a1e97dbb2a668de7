#include "core/c_numbers.hpp"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <new>

namespace tarvik {

namespace {
// Made once and never freed: the conversions may run on any thread at any time until exit.
locale_t c_locale() {
    static const locale_t loc = [] {
        const locale_t made = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
        if (made == static_cast<locale_t>(nullptr)) throw std::bad_alloc();
        return made;
    }();
    return loc;
}
}  // namespace

double strtod_c(const char* text, char** end) { return ::strtod_l(text, end, c_locale()); }

CLocaleScope::CLocaleScope() : previous_(::uselocale(c_locale())) {}

CLocaleScope::~CLocaleScope() { (void)::uselocale(previous_); }

std::string format_fixed6(double value) {
    // The largest finite double has 309 integer digits; with a sign, the point and six decimals
    // the text stays below 320 characters.
    char buf[320];
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 6);
    return std::string(buf, r.ptr);
}

}  // namespace tarvik
