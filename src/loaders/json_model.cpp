/*
 * Wraps the JSON library's parsing and number conversion so that callers get uniform, strict
 * errors. Parse and read failures become runtime_error with the caller's wording, while values of
 * the wrong type raise the library's own type_error.
 */
#include "loaders/json_model.hpp"

#include <cmath>
#include <stdexcept>

#include "core/c_numbers.hpp"
#include "core/io.hpp"
#include "loaders/local_file.hpp"

namespace tarvik::json_model {

namespace {

[[noreturn]] void throw_not_number(const json& v) {
    throw json::type_error::create(302, std::string("type must be number, but is ") + v.type_name(), &v);
}

}  // namespace

json parse_first_value(std::istream& in, const std::string& message_prefix, const std::string& read_failure_message) {
    json doc;
    try {
        const CLocaleScope c_numbers;
        in >> doc;
    } catch (const json::parse_error& e) {
        throw std::runtime_error(utf8_for_message(message_prefix + e.what()));
    } catch (const io::ReadError&) {
        throw std::runtime_error(utf8_for_message(read_failure_message));
    }
    return doc;
}

double number(const json& v) {
    if (!v.is_number()) throw_not_number(v);
    return v.get<double>();
}

std::optional<std::int64_t> truncated_int64(const json& v) {
    // This test must come first: the library's is_number_integer is also true for unsigned values,
    // and reading a large one as signed would wrap.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    const double d = number(v);
    // -2^63 is exact as a double; 2^63 is the first value beyond the range. NaN fails both tests.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
    // The cast drops the fraction, so 7.9 gives 7 and -7.9 gives -7.
    return static_cast<std::int64_t>(d);
}

void throw_not_object(const json& v) {
    throw json::type_error::create(302, std::string("type must be object, but is ") + v.type_name(), &v);
}

}  // namespace tarvik::json_model
