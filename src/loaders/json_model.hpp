#pragma once
// Reading values out of JSON model files (power grids). Included by the model loaders' sources
// only, so the JSON library stays out of the binding files.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <istream>
#include <optional>
#include <string>

namespace tarvik::json_model {

using json = nlohmann::json;

// One JSON value from the start of the stream; text after it is never examined. Numbers read as in
// the C locale whatever the process's locale (CLocaleScope). A parse error becomes
// runtime_error(message_prefix + the library's message); a read the system fails (io::ReadError)
// runtime_error(read_failure_message).
json parse_first_value(std::istream& in, const std::string& message_prefix, const std::string& read_failure_message);

// The member `key` of an object, or null when absent or when `obj` is not an object.
inline const json* member(const json& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// The value as a double. Anything but a number, a boolean included (which the library's own
// conversion would quietly turn into 0 or 1), raises the library's type error.
double number(const json& v);

// A number truncated toward zero, or nothing when it lies outside the signed 64-bit range (a
// huge floating-point value, or an unsigned one above the largest signed value): converting such
// a value would be undefined or wrap around to an unrelated id. Non-numbers as `number`.
std::optional<std::int64_t> truncated_int64(const json& v);

// The library's type error for a value that should have been an object.
[[noreturn]] void throw_not_object(const json& v);

}  // namespace tarvik::json_model
