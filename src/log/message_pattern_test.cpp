#include "log/message_pattern.hpp"

#include <gtest/gtest.h>

namespace tovrel::log {
namespace {

TEST(MessagePattern, SearchesAnywhereWithUnicodeProperties) {
    const auto pattern = MessagePattern::compile(R"(rem\w+\s\p{L}+)");
    ASSERT_TRUE(pattern.has_value());
    EXPECT_TRUE(pattern->matches("x\n\nCaused by:\n    couldn't remove é/b"));
    EXPECT_TRUE(pattern->matches("remové über"));
    EXPECT_FALSE(pattern->matches("couldn't read varnok-mods"));
    EXPECT_TRUE(MessagePattern::compile("")->matches("anything"));
}

TEST(MessagePattern, CompileErrorCarriesPcreMessageAndOffset) {
    const auto pattern = MessagePattern::compile("ab(");
    ASSERT_FALSE(pattern.has_value());
    EXPECT_EQ(pattern.error(), "missing closing parenthesis at offset 3");
}

TEST(MessagePattern, SearchThatHitsItsLimitCountsAsMatch) {
    // Nested quantifiers on a subject that almost matches backtrack exponentially: with
    // PCRE2 10.42's interpreter, 18 a's and a b take 655,360 steps to fail, 20 take
    // 2,621,440. The limit of one million lets the first search end as no match and stops
    // the second, which then counts as a match; a limit outside the two fails one of them.
    const auto pattern = MessagePattern::compile("^(a+)+$");
    ASSERT_TRUE(pattern.has_value());
    EXPECT_FALSE(pattern->matches(std::string(18, 'a') + "b"));
    EXPECT_TRUE(pattern->matches(std::string(20, 'a') + "b"));
    EXPECT_FALSE(pattern->matches("b"));

    // One group repeated once per character nests two backtracking frames per character:
    // the depth limit of 10,000 stops a 6,000-character line, which would end as no match
    // (the line feed stops `$`) in about 4 MB without it, and lets 4,000 end as no match.
    const auto per_character = MessagePattern::compile("^(.)*$");
    ASSERT_TRUE(per_character.has_value());
    EXPECT_TRUE(per_character->matches(std::string(6'000, 'a') + "\nb"));
    EXPECT_FALSE(per_character->matches(std::string(4'000, 'a') + "\nb"));

    // 2,001 groups make each backtracking frame some 32 KB, so the frames the groups and a
    // 1,000-character line need pass the heap limit of 20,000 KiB long before the depth
    // limit; without it the search takes some 160 MB and ends as no match. Twenty groups
    // stay far inside the limit.
    const auto groups = [](int count) {
        std::string pattern = "^";
        for (int group = 0; group < count; ++group) {
            pattern += "()";
        }
        return MessagePattern::compile(pattern + "(.)*$");
    };
    const auto wide_frames = groups(2'000);
    ASSERT_TRUE(wide_frames.has_value());
    EXPECT_TRUE(wide_frames->matches(std::string(1'000, 'a') + "\nb"));
    const auto narrow_frames = groups(20);
    ASSERT_TRUE(narrow_frames.has_value());
    EXPECT_FALSE(narrow_frames->matches(std::string(1'000, 'a') + "\nb"));
}

}  // namespace
}  // namespace tovrel::log
