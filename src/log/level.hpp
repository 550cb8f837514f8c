// Log levels and the level filters of directives.
#pragma once

#include <optional>
#include <string_view>

namespace tovrel::log {

// A record's level; the value is its rank. A record passes a filter whose rank is at
// least its own.
enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// A directive's filter: Off (rank 0) lets nothing through.
enum class LevelFilter { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

constexpr bool passes(Level level, LevelFilter filter) {
    return static_cast<int>(level) <= static_cast<int>(filter);
}

// The name shown in a line: "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

// Parses a directive's level name in any ASCII letter case ("off", "Warn", ...);
// nothing for any other text.
std::optional<LevelFilter> parse_level_filter(std::string_view text);

}  // namespace tovrel::log
