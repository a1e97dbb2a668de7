#pragma once
// Decimal numbers in text, read and written as the C locale does whatever locale the process runs
// under. Every text format the library reads or writes puts a '.' before the fraction, while a
// host program may switch the process to a locale whose separator is ',' (Python's
// locale.setlocale(locale.LC_ALL, "") under de_DE, fr_FR and most of Europe): the plain C
// conversions would then stop at the '.', and "%f" would print a ','.
#include <string>

namespace tarvik {

// std::strtod's rules exactly (white space, sign, decimal and hexadecimal notation, inf and nan,
// errno ERANGE on overflow and underflow), with '.' as the decimal point.
double strtod_c(const char* text, char** end);

// What printf's "%f" gives under the C locale: fixed notation with six decimals.
std::string format_fixed6(double value);

}  // namespace tarvik
