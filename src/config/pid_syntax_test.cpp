/*
 * Pins down parse_pid with two tables, one of texts that must give a value and one of texts that
 * must give a particular error kind. Both centre on the ends of the signed 32-bit range and on
 * signs.
 */
#include "config/pid_syntax.hpp"

#include <gtest/gtest.h>

namespace tovrel::config {
namespace {

using Kind = ParseIntError::Kind;

TEST(PidSyntax, AcceptedValues) {
    struct Case {
        std::string text;
        std::int32_t want;
    };
    // Leading zeros never count as overflow, however many there are. The lowest value is written
    // as a subtraction because 2147483648 itself does not fit a 32-bit int.
    const Case cases[] = {
        {"0", 0},
        {"-0", 0},
        {"+0", 0},
        {"+7", 7},
        {"-1", -1},
        {std::string(20, '0') + "42", 42},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"+002147483647", 2147483647},
    };
    for (const Case& c : cases) {
        const auto got = parse_pid(c.text);
        // Ends the test on failure, since reading *got without a value is undefined.
        ASSERT_TRUE(got.has_value()) << c.text;
        EXPECT_EQ(*got, c.want) << c.text;
    }
}

TEST(PidSyntax, RejectedValuesAndTheFirstFailingCharacter) {
    struct Case {
        std::string text;
        Kind want;
    };
    // A lone sign is an invalid digit, not empty. Nine 9s still fit, so the "a" after them
    // decides; with eleven, the tenth 9 overflows before the "a" is reached.
    const Case cases[] = {
        {"", Kind::Empty},
        {"+", Kind::InvalidDigit},
        {"-", Kind::InvalidDigit},
        {"--1", Kind::InvalidDigit},
        {"+-1", Kind::InvalidDigit},
        {" 1", Kind::InvalidDigit},
        {"1\n", Kind::InvalidDigit},
        {"1.0", Kind::InvalidDigit},
        {"1_000", Kind::InvalidDigit},
        {"0x10", Kind::InvalidDigit},
        {"1e3", Kind::InvalidDigit},
        {"\xd9\xa3", Kind::InvalidDigit},  // ARABIC-INDIC DIGIT THREE
        {"2147483648", Kind::PosOverflow},
        {"-2147483649", Kind::NegOverflow},
        {std::string(11, '9') + "a", Kind::PosOverflow},
        {std::string("-").append(11, '9').append("a"), Kind::NegOverflow},
        {std::string(9, '9') + "a", Kind::InvalidDigit},
        {"99999999999999999999999", Kind::PosOverflow},
    };
    for (const Case& c : cases) {
        const auto got = parse_pid(c.text);
        ASSERT_FALSE(got.has_value()) << c.text;
        EXPECT_EQ(got.error().kind, c.want) << c.text;
    }
}

}  // namespace
}  // namespace tovrel::config
