/*
 * Builds one log line in the caller's string: a bracketed header with time, padded level and
 * target, then the message with its continuation lines indented. The time is worked out by plain
 * integer arithmetic from the seconds, without the C library's calendar functions. A time outside
 * the supported years makes append_line restore the string to its former length.
 */
#include "log/line_format.hpp"

#include <span>

namespace tovrel::log {

namespace {

constexpr std::int64_t k_seconds_per_day = 86'400;
constexpr std::int64_t k_first_second = -62'167'219'200;  // 0000-01-01T00:00:00Z
constexpr std::int64_t k_last_second = 253'402'300'799;   // 9999-12-31T23:59:59Z

constexpr std::string_view k_reset = "\x1b[0m";
constexpr std::string_view k_bracket_style = "\x1b[0m\x1b[38;5;8m";

struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Days since 1970-01-01 to a date of the proleptic Gregorian calendar (H. Hinnant's
// civil_from_days).
CivilDate civil_from_days(std::int64_t days) {
    // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last, so it does
    // not disturb the month arithmetic. For 1970-01-01 this gives day 719468, which is era 4, year
    // 369 of the era and day 306 of that year.
    days += 719'468;
    // Integer division truncates towards zero, so negative days are lowered first to round down:
    // day -1 falls in era -1, as its day 146096.
    const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
    const auto day_of_era = static_cast<unsigned>(days - era * 146'097);
    const unsigned year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
    const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Months count from March as 0. Day 306 gives month 10, which the lines below turn into
    // January, day 1.
    const unsigned shifted_month = (5 * day_of_year + 2) / 153;
    const unsigned day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
    const unsigned month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
    // January and February belong to the March-based year before, so they add one: 369 + 1600 + 1
    // is 1970.
    const std::int64_t year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

std::string_view level_style(Level level) {
    switch (level) {
        case Level::Error:
            return "\x1b[0m\x1b[1m\x1b[31m";
        case Level::Warn:
            return "\x1b[0m\x1b[33m";
        case Level::Info:
            return "\x1b[0m\x1b[32m";
        case Level::Debug:
            return "\x1b[0m\x1b[34m";
        case Level::Trace:
            return "\x1b[0m\x1b[36m";
    }
    return k_reset;
}

void append_styled(std::string& out, std::string_view style, std::string_view text, bool colour) {
    if (colour) {
        out += style;
    }
    out += text;
    if (colour) {
        out += k_reset;
    }
}

// Writes `value` (not negative, and with no more digits than `field` has room for) into
// `field` in decimal, with leading zeros.
void put_digits(std::span<char> field, std::int64_t value) {
    // Fills from the right, so unused places on the left become zeros: 7 in two places is "07".
    for (std::size_t i = field.size(); i > 0; --i) {
        field[i - 1] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

}  // namespace

std::optional<std::array<char, 21>> timestamp_text(std::int64_t seconds) {
    if (seconds < k_first_second || seconds > k_last_second) {
        return std::nullopt;
    }
    std::int64_t days = seconds / k_seconds_per_day;
    std::int64_t second_of_day = seconds % k_seconds_per_day;
    // The remainder is negative before 1970. Second -1 becomes second 86399 of day -1, which is
    // 23:59:59 on 1969-12-31.
    if (second_of_day < 0) {
        second_of_day += k_seconds_per_day;
        --days;
    }
    const CivilDate date = civil_from_days(days);
    // "YYYY-MM-DDTHH:MM:SSZ": every field has its fixed width within the range above.
    std::array<char, 21> text{};
    const std::span<char> all(text);
    put_digits(all.subspan(0, 4), date.year);
    text[4] = '-';
    put_digits(all.subspan(5, 2), date.month);
    text[7] = '-';
    put_digits(all.subspan(8, 2), date.day);
    text[10] = 'T';
    put_digits(all.subspan(11, 2), second_of_day / 3600);
    text[13] = ':';
    put_digits(all.subspan(14, 2), second_of_day / 60 % 60);
    text[16] = ':';
    put_digits(all.subspan(17, 2), second_of_day % 60);
    // The last element, index 20, keeps the zero it was initialised with and terminates the text.
    text[19] = 'Z';
    return text;
}

bool append_timestamp(std::string& out, std::int64_t seconds) {
    const auto text = timestamp_text(seconds);
    if (!text) {
        return false;
    }
    out += text->data();
    return true;
}

bool append_line(std::string& out, const LineContent& content, std::int64_t seconds, bool colour) {
    const std::size_t start = out.size();
    append_styled(out, k_bracket_style, "[", colour);
    if (!append_timestamp(out, seconds)) {
        // The opening bracket is already in the string by now, so it is cut back to what the
        // caller had.
        out.resize(start);
        return false;
    }
    out += ' ';
    std::string name(level_name(content.level));
    // Pads to the longest name before styling, so "WARN" takes as much room as "ERROR" and colour
    // sequences do not count towards the width.
    name.resize(5, ' ');
    append_styled(out, level_style(content.level), name, colour);
    out += ' ';
    out += content.target;
    append_styled(out, k_bracket_style, "]", colour);
    out += ' ';
    for (char c : content.message) {
        out += c;
        if (c == '\n') {
            // The indent follows every line feed, even a final one: "ends\n" becomes "ends", then
            // a line of four spaces.
            out += "    ";
        }
    }
    out += '\n';
    return true;
}

}  // namespace tovrel::log
