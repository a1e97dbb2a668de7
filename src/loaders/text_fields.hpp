#pragma once
// Numbers inside text files (CSV tables, ITDK lines), read as the standard conversions read them:
// leading white space skipped, an optional sign, the longest numeric prefix, trailing text ignored;
// the decimal point is '.' whatever the process's locale.
#include <cstdint>
#include <string_view>

namespace tarvik {

// False, with `out` unchanged, for a text without a numeric prefix, a magnitude outside the range
// of a double (too large or too small), or a value that is not finite: "nan" and "inf" read as
// numbers by the standard conversion, but a NaN coordinate would silently poison every distance
// computed from it.
bool parse_double_prefix(std::string_view text, double& out);

// Base 10. False, with `out` unchanged, for a text without a numeric prefix or out of range.
bool parse_int64_prefix(std::string_view text, std::int64_t& out);

}  // namespace tarvik
