#pragma once
// Decimal numbers in text, read and written as the C locale does whatever locale the process runs
// under. Every text format the library reads or writes puts a '.' before the fraction, while a
// host program may switch the process to a locale whose separator is ',' (Python's
// locale.setlocale(locale.LC_ALL, "") under de_DE, fr_FR and most of Europe): the plain C
// conversions would then stop at the '.', and "%f" would print a ','.
#include <locale.h>

#include <string>

namespace tarvik {

// std::strtod's rules exactly (white space, sign, decimal and hexadecimal notation, inf and nan,
// errno ERANGE on overflow and underflow), with '.' as the decimal point.
double strtod_c(const char* text, char** end);

// What printf's "%f" gives under the C locale: fixed notation with six decimals.
std::string format_fixed6(double value);

// While it lives, the calling thread runs under the C locale (uselocale), so that code which follows
// the locale reads numbers as the C locale does: the JSON library's number lexer takes the decimal
// point from localeconv() and converts with strtod, which under a multi-byte point (U+066B under
// ps_AF.UTF-8) would cut 52.3604 to 52. Other threads keep theirs; the thread's own locale comes
// back on destruction. Costs two calls, no allocation.
class CLocaleScope {
public:
    CLocaleScope();
    ~CLocaleScope();
    CLocaleScope(const CLocaleScope&) = delete;
    CLocaleScope& operator=(const CLocaleScope&) = delete;

private:
    locale_t previous_;
};

}  // namespace tarvik
