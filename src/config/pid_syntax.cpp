/*
 * Reads a signed 32-bit number in one pass from left to right and stops at the first character
 * that settles an error; display then maps the error's kind to fixed text.
 */
#include "config/pid_syntax.hpp"

#include <limits>

namespace tovrel::config {

std::string ParseIntError::display() const {
    switch (kind) {
        case Kind::Empty:
            return "cannot parse integer from empty string";
        case Kind::InvalidDigit:
            return "invalid digit found in string";
        case Kind::PosOverflow:
            return "number too large to fit in target type";
        case Kind::NegOverflow:
            return "number too small to fit in target type";
    }
    return "invalid digit found in string";
}

tl::expected<std::int32_t, ParseIntError> parse_pid(std::string_view text) {
    using Kind = ParseIntError::Kind;
    if (text.empty()) {
        return tl::unexpected(ParseIntError{Kind::Empty});
    }
    const bool negative = text.front() == '-';
    if (text.front() == '+' || negative) {
        text.remove_prefix(1);
        // A lone sign is InvalidDigit; Empty is kept for text without a single character.
        if (text.empty()) {
            return tl::unexpected(ParseIntError{Kind::InvalidDigit});
        }
    }
    // Accumulated in 64 bits, checked against the 32-bit range after every digit.
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return tl::unexpected(ParseIntError{Kind::InvalidDigit});
        }
        const int digit = c - '0';
        // Negative values are built downwards, so -2147483648 is reached without passing through
        // 2147483648, which would fail the upper check. The value was within 32 bits before this
        // step, so the 64-bit product cannot overflow.
        value = negative ? value * 10 - digit : value * 10 + digit;
        if (value > std::numeric_limits<std::int32_t>::max()) {
            return tl::unexpected(ParseIntError{Kind::PosOverflow});
        }
        if (value < std::numeric_limits<std::int32_t>::min()) {
            return tl::unexpected(ParseIntError{Kind::NegOverflow});
        }
    }
    return static_cast<std::int32_t>(value);
}

}  // namespace tovrel::config
