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
}

}  // namespace
}  // namespace tovrel::log
