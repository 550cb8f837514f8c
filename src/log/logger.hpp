// The process-wide logger: set up once from the environment (TOVREL_LOG for the filter,
// TOVREL_LOG_STYLE for colour), then writes whole lines to standard error.
#pragma once

#include <source_location>
#include <string_view>

#include "log/level.hpp"

namespace tovrel::log {

// The target of every record the tool writes.
inline constexpr std::string_view k_target = "tovrel";

// Reads the filter and style variables (printing their set-up warnings), adds the
// directive `tovrel` at Info, makes the terminal test and installs the logger. Called
// once, before any record; later calls change nothing.
void init_from_environment();

// Writes one record with the target `tovrel`, or drops it as the filter says. Never
// fails: a line that cannot be written is lost. Before set-up every record is dropped.
void write(Level level, std::string_view message,
           std::source_location where = std::source_location::current());

// Writes "[<time> ERROR tovrel] <message>" to standard error without allocating and
// without the filter or colour, for when memory has run out and the logger cannot be
// relied on. A message too long for its fixed buffer is cut.
void write_error_without_allocating(std::string_view message) noexcept;

inline void error(std::string_view message, std::source_location where = std::source_location::current()) {
    write(Level::Error, message, where);
}

inline void warn(std::string_view message, std::source_location where = std::source_location::current()) {
    write(Level::Warn, message, where);
}

}  // namespace tovrel::log
