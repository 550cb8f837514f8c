// The PID number syntax against a small model of its own: the same value, or the same
// one of the four errors.
#include "config/pid_syntax.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

using tovrel::config::ParseIntError;

namespace {

// Model: the first character that is not a digit ends the digits; the digits before it
// decide an overflow (compared as text, leading zeros dropped), otherwise that
// character makes the value invalid.
tl::expected<std::int32_t, ParseIntError::Kind> model(const std::string& text) {
    using Kind = ParseIntError::Kind;
    if (text.empty()) {
        return tl::unexpected(Kind::Empty);
    }
    const bool negative = text[0] == '-';
    const std::size_t first = (text[0] == '+' || negative) ? 1 : 0;
    if (first == text.size()) {
        return tl::unexpected(Kind::InvalidDigit);
    }
    std::size_t end = first;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
        ++end;
    }
    std::string digits = text.substr(first, end - first);
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
    const std::string limit = negative ? "2147483648" : "2147483647";
    if (digits.size() > limit.size() || (digits.size() == limit.size() && digits > limit)) {
        return tl::unexpected(negative ? Kind::NegOverflow : Kind::PosOverflow);
    }
    if (end != text.size()) {
        return tl::unexpected(Kind::InvalidDigit);
    }
    const long long value = digits.empty() ? 0 : std::stoll(digits);
    return static_cast<std::int32_t>(negative ? -value : value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto got = tovrel::config::parse_pid(text);
    const auto want = model(text);
    if (got.has_value() != want.has_value() || (got && *got != *want) ||
        (!got && got.error().kind != want.error())) {
        std::abort();
    }
    return 0;
}
