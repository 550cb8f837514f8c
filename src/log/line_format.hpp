// The layout of one log line: "[2024-03-05T14:07:09Z ERROR tovrel] message", with the
// continuation indent inside the message and optional colour sequences.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "log/level.hpp"

namespace tovrel::log {

// The UTC timestamp of `seconds` since 1970, NUL-terminated, formed without allocating;
// nothing outside the years 0000 to 9999.
std::optional<std::array<char, 21>> timestamp_text(std::int64_t seconds);

// Appends the UTC timestamp of `seconds` since 1970 ("2024-03-05T14:07:09Z"). Returns
// false, appending nothing, outside the years 0000 to 9999.
bool append_timestamp(std::string& out, std::int64_t seconds);

// What a line shows besides its time.
struct LineContent {
    Level level;
    std::string_view target;
    std::string_view message;
};

// Appends the whole line with its final line feed. Returns false, appending nothing,
// when the timestamp cannot be formed.
bool append_line(std::string& out, const LineContent& content, std::int64_t seconds, bool colour);

}  // namespace tovrel::log
