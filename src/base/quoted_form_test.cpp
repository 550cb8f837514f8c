#include "base/quoted_form.hpp"

#include <gtest/gtest.h>

namespace tovrel {
namespace {

TEST(QuotedForm, EscapesAndInvalidBytes) {
    struct Case {
        std::string bytes;
        std::string want;
    };
    const Case cases[] = {
        {"12\xff", R"("12\xFF")"},
        {"a\\b\"c'd", R"("a\\b\"c\'d")"},
        {"\t\r\n", R"("\t\r\n")"},
        {"a b", R"("a b")"},
        {"\x01\x7f", R"("\u{1}\u{7f}")"},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},  // é is printed as it is
        {"\xc2\xa0", R"("\u{a0}")"},         // NO-BREAK SPACE, Zs
        {"\xe2\x80\x8b", R"("\u{200b}")"},   // ZERO WIDTH SPACE, Cf
        {"\xe2\x80\xa8", R"("\u{2028}")"},   // LINE SEPARATOR, Zl
        {"\xee\x80\x80", R"("\u{e000}")"},   // private use, Co
        {"\xcd\xb8", R"("\u{378}")"},        // unassigned, Cn
        {"e\xcc\x81", R"("e\u{301}")"},      // COMBINING ACUTE ACCENT, Grapheme_Extend
        {"\xe2\x80\x8c", R"("\u{200c}")"},   // ZWNJ: Cf and Grapheme_Extend
        {"\xf0\x9f\x91\x8b\xf0\x9f\x8f\xbd", "\"\xf0\x9f\x91\x8b\xf0\x9f\x8f\xbd\""},  // emoji modifier kept
        {"\xe2\x82", R"("\xE2\x82")"},                  // truncated sequence: each byte alone
        {"\xc0\xaf", R"("\xC0\xAF")"},                  // overlong
        {"\xed\xa0\x80", R"("\xED\xA0\x80")"},          // surrogate
        {"\xf4\x90\x80\x80", R"("\xF4\x90\x80\x80")"},  // above U+10FFFF
        {"\x80z", R"("\x80z")"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quoted_form(c.bytes), c.want) << c.want;
    }
}

TEST(QuotedForm, GraphemeExtendBoundaryAroundEmojiModifiers) {
    EXPECT_TRUE(needs_unicode_escape(U'\u0301'));
    EXPECT_TRUE(needs_unicode_escape(U'\U000E0020'));  // TAG SPACE: Cf and Grapheme_Extend
    EXPECT_TRUE(needs_unicode_escape(U'\u200D'));      // ZERO WIDTH JOINER
    for (char32_t c = 0x1F3FB; c <= 0x1F3FF; ++c) {
        EXPECT_FALSE(needs_unicode_escape(c)) << std::hex << static_cast<unsigned>(c);
    }
    EXPECT_FALSE(needs_unicode_escape(U'a'));
    EXPECT_FALSE(needs_unicode_escape(U' '));
}

}  // namespace
}  // namespace tovrel
