#pragma once
// Text from files (tag values, names, parser messages quoting file bytes) may hold bytes that are
// not UTF-8. Python cannot take such text: a str result raises UnicodeDecodeError on access, and an
// error message is lost on its way into the exception. Loaders store text through valid_utf8.
#include <string>
#include <string_view>

namespace tarvik {

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or code points above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD, one replacement per maximal ill-formed
// subpart, as Python's bytes.decode("utf-8", "replace") does. Valid text comes back unchanged.
std::string valid_utf8(std::string_view s);

}  // namespace tarvik
