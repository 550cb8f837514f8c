// The number syntax of PID: an optional sign and decimal digits, nothing trimmed,
// within the signed 32-bit range.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace tovrel::config {

struct ParseIntError {
    enum class Kind { Empty, InvalidDigit, PosOverflow, NegOverflow };
    Kind kind;

    // "cannot parse integer from empty string", "invalid digit found in string",
    // "number too large to fit in target type" or "number too small to fit in target type".
    std::string display() const;
};

// The value of `text`; the first character that is not a digit, or that takes the
// value out of range, decides the error.
tl::expected<std::int32_t, ParseIntError> parse_pid(std::string_view text);

}  // namespace tovrel::config
