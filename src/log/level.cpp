/*
 * Converts between levels and their names by position: the enum values serve as indexes into the
 * name tables, so the order of names and enumerators must stay in step.
 */
#include "log/level.hpp"

#include <algorithm>
#include <array>

namespace tovrel::log {

namespace {

// The index is cast straight to LevelFilter, so "warn" must stay at 2.
constexpr std::array<std::string_view, 6> k_filter_names = {"off", "error", "warn", "info", "debug", "trace"};

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

std::string_view level_name(Level level) {
    constexpr std::array<std::string_view, 5> names = {"ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
    // Level starts at 1 for Error, hence the shift to a zero-based index.
    return names[static_cast<std::size_t>(level) - 1];
}

std::optional<LevelFilter> parse_level_filter(std::string_view text) {
    for (std::size_t rank = 0; rank < k_filter_names.size(); ++rank) {
        if (equal_ignoring_ascii_case(text, k_filter_names[rank])) {
            return static_cast<LevelFilter>(rank);
        }
    }
    return std::nullopt;
}

}  // namespace tovrel::log
