/*
 * Pins the exact bytes of a log line and of its timestamp. The layout tests go through the helper
 * line(), which appends to a string that already holds text and so also shows whether append_line
 * leaves earlier content alone. The timestamp test calls append_timestamp directly with seconds on
 * both sides of calendar boundaries.
 */
#include "log/line_format.hpp"

#include <gtest/gtest.h>

namespace tovrel::log {
namespace {

constexpr std::int64_t k_2024_03_05_140709 = 1'709'647'629;

std::string line(Level level, std::string_view message, bool colour = false,
                 std::int64_t seconds = k_2024_03_05_140709) {
    // The five characters of "kept|" stand for earlier content and are cut off again on success.
    // On failure the whole string is returned, so a partly appended line would show.
    std::string out = "kept|";
    if (!append_line(out, {level, "tovrel", message}, seconds, colour)) {
        return "(not written: " + out + ")";
    }
    return out.substr(5);
}

TEST(LineLayout, HeaderPaddingAndIndent) {
    EXPECT_EQ(line(Level::Error, "invalid digit found in string"),
              "[2024-03-05T14:07:09Z ERROR tovrel] invalid digit found in string\n");
    // Level names of four letters are padded to five, which keeps the targets aligned.
    EXPECT_EQ(line(Level::Warn, "w"), "[2024-03-05T14:07:09Z WARN  tovrel] w\n");
    EXPECT_EQ(line(Level::Info, "i"), "[2024-03-05T14:07:09Z INFO  tovrel] i\n");
    EXPECT_EQ(line(Level::Trace, "t"), "[2024-03-05T14:07:09Z TRACE tovrel] t\n");
    // Each line after the first is indented by four spaces, empty ones too, so a message ending in
    // a line feed closes with a line of four spaces.
    EXPECT_EQ(line(Level::Error, "a\n\nb"), "[2024-03-05T14:07:09Z ERROR tovrel] a\n    \n    b\n");
    EXPECT_EQ(line(Level::Error, "ends\n"), "[2024-03-05T14:07:09Z ERROR tovrel] ends\n    \n");
}

TEST(LineLayout, ColourSequences) {
    const std::string bracket = "\x1b[0m\x1b[38;5;8m";
    const std::string reset = "\x1b[0m";
    EXPECT_EQ(line(Level::Error, "m\nn", true), bracket + "[" + reset + "2024-03-05T14:07:09Z " + reset +
                                                    "\x1b[1m\x1b[31mERROR" + reset + " tovrel" + bracket +
                                                    "]" + reset + " m\n    n\n");
    // The padding of WARN lies inside the coloured part, before the reset. Only Error is bold as
    // well.
    EXPECT_EQ(line(Level::Warn, "m", true), bracket + "[" + reset + "2024-03-05T14:07:09Z " + reset +
                                                "\x1b[33mWARN " + reset + " tovrel" + bracket + "]" + reset +
                                                " m\n");
    for (auto [level, code] : {std::pair{Level::Info, "32"}, {Level::Debug, "34"}, {Level::Trace, "36"}}) {
        EXPECT_NE(line(level, "m", true).find(reset + "\x1b[" + code + "m"), std::string::npos) << code;
    }
}

TEST(Timestamp, CalendarAndLimits) {
    struct Case {
        std::int64_t seconds;
        const char* want;  // null: no timestamp can be formed
    };
    // Seconds before 1970 need division that rounds down: -1 is second 86,399 of the day before,
    // whereas C++ division would give day 0 and remainder -1.
    const Case cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        // The first seconds of an hour and of a day, and an hour's last minute.
        {3600, "1970-01-01T01:00:00Z"},
        {1'709'647'205, "2024-03-05T14:00:05Z"},
        {1'709'650'740, "2024-03-05T14:59:00Z"},
        {1'709'683'200, "2024-03-06T00:00:00Z"},
        // 2000 is a leap year (divisible by 400), 2100 is not (by 100 only), 2400 is.
        {951'782'400, "2000-02-29T00:00:00Z"},
        {951'868'800, "2000-03-01T00:00:00Z"},
        {4'107'542'399, "2100-02-28T23:59:59Z"},
        {4'107'542'400, "2100-03-01T00:00:00Z"},
        {13'574'606'400, "2400-02-29T12:00:00Z"},
        // The 31st of the months whose day falls at the edges of the shifted-month arithmetic.
        {1'769'903'999, "2026-01-31T23:59:59Z"},
        {1'774'915'200, "2026-03-31T00:00:00Z"},
        {1'756'641'600, "2025-08-31T12:00:00Z"},
        {-1, "1969-12-31T23:59:59Z"},
        {-62'167'219'200, "0000-01-01T00:00:00Z"},
        {-62'167'219'201, nullptr},
        {253'402'300'799, "9999-12-31T23:59:59Z"},
        {253'402'300'800, nullptr},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(append_timestamp(out, c.seconds), c.want != nullptr) << c.seconds;
        EXPECT_EQ(out, c.want ? c.want : "") << c.seconds;
    }
}

TEST(LineLayout, NothingAppendedWhenTheTimestampFails) {
    // One second past the year 9999. Colour is on because its sequences come before the time in a
    // line, so writing them too early would show after "kept|".
    EXPECT_EQ(line(Level::Error, "m", true, 253'402'300'800), "(not written: kept|)");
}

}  // namespace
}  // namespace tovrel::log
