#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace tovrel {
namespace {

TEST(Utf8, DisplayReplacesEachMaximalIllFormedSubpart) {
    struct Case {
        std::string bytes;
        std::string want;
    };
    const std::string fffd = "\xef\xbf\xbd";
    const Case cases[] = {
        {"plain", "plain"},
        {"\xc3\xa9\xf0\x9f\x98\x80", "\xc3\xa9\xf0\x9f\x98\x80"},
        // The first and last scalar value of each length, and those around the
        // surrogates: each is one valid character (Devanagari and Thai start at U+0900).
        {"\x7f\xc2\x80\xdf\xbf", "\x7f\xc2\x80\xdf\xbf"},
        {"\xe0\xa0\x80\xe0\xbf\xbf", "\xe0\xa0\x80\xe0\xbf\xbf"},
        {"\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf", "\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf"},
        {"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
        {"a\xffz", "a" + fffd + "z"},
        {"\xe2\x82z", fffd + "z"},             // one truncated sequence, one replacement
        {"\xf0\x9f\x98", fffd},                // truncated at the end
        {"\xc0\xaf", fffd + fffd},             // overlong lead is never valid
        {"\xe0\x80\xaf", fffd + fffd + fffd},  // overlong three-byte form: E0 needs A0 to BF
        {"\xed\xa0\x80", fffd + fffd + fffd},  // surrogate: ED is followed by A0, out of range
        {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"\x80\x80", fffd + fffd},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(display_utf8(c.bytes), c.want);
        EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.want);
    }
}

TEST(Utf8, DisplayPathEscapesControlCharacters) {
    struct Case {
        std::string bytes;
        std::string want;
    };
    const Case cases[] = {
        {"x\r\x1b[2K[fake] INFO\x1b[8m", "x\\r\\u{1b}[2K[fake] INFO\\u{1b}[8m"},
        {"a\tb\nc", "a\\tb\\nc"},
        {std::string("nul\0end", 7), "nul\\u{0}end"},
        {"\x1f~del\x7f", "\\u{1f}~del\\u{7f}"},
        {"csi\xc2\x9b", "csi\\u{9b}"},  // a C1 control, which some terminals obey
        // The first and the last C1 control (APC, which some terminals act on); the
        // character right after them, a non-breaking space, stays.
        {"\xc2\x80pad", "\\u{80}pad"},
        {"apc\xc2\x9f\xc2\xa0", "apc\\u{9f}\xc2\xa0"},
        // Line and paragraph separators, and each bidirectional formatting character.
        {"a\xe2\x80\xa8z\xe2\x80\xa9", "a\\u{2028}z\\u{2029}"},
        {"\xd8\x9c\xe2\x80\x8e\xe2\x80\x8f", "\\u{61c}\\u{200e}\\u{200f}"},
        {"\xe2\x80\xaa\xe2\x80\xae"
         "exe.png",
         "\\u{202a}\\u{202e}exe.png"},
        {"\xe2\x81\xa6\xe2\x81\xa9", "\\u{2066}\\u{2069}"},
        // Nothing else: a backslash, a non-breaking space, a zero-width space, a joiner
        // (emoji, Indic scripts), a combining accent (macOS names are decomposed) and
        // U+2065, between the isolates, stay.
        {"back\\slash \xc2\xa0 \xe2\x80\x8b", "back\\slash \xc2\xa0 \xe2\x80\x8b"},
        {"\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb Cafe\xcc\x81 \xe2\x81\xa5",
         "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb Cafe\xcc\x81 \xe2\x81\xa5"},
        {"bad\xff", "bad\xef\xbf\xbd"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(display_path(c.bytes), c.want);
    }
}

TEST(Utf8, EncodesAndDecodesEachLengthToItsEnds) {
    struct Case {
        char32_t code_point;
        std::string bytes;
    };
    const Case cases[] = {
        {U'\u0000', std::string(1, '\0')},
        {U'\u007F', "\x7f"},
        {U'\u0080', "\xc2\x80"},
        {U'\u07FF', "\xdf\xbf"},
        {U'\u0800', "\xe0\xa0\x80"},
        {U'\u0FFF', "\xe0\xbf\xbf"},
        {U'\u20AC', "\xe2\x82\xac"},
        {U'\uD7FF', "\xed\x9f\xbf"},
        {U'\uE000', "\xee\x80\x80"},
        {U'\uFFFF', "\xef\xbf\xbf"},
        {U'\U00010000', "\xf0\x90\x80\x80"},
        {U'\U0001F600', "\xf0\x9f\x98\x80"},
        {U'\U0010FFFF', "\xf4\x8f\xbf\xbf"},
    };
    for (const Case& c : cases) {
        const auto label = static_cast<unsigned>(c.code_point);
        std::string encoded;
        append_utf8(encoded, c.code_point);
        EXPECT_EQ(encoded, c.bytes) << std::hex << label;
        const Utf8Step step = decode_utf8(c.bytes);
        EXPECT_TRUE(step.valid) << std::hex << label;
        EXPECT_EQ(step.code_point, c.code_point) << std::hex << label;
        EXPECT_EQ(step.length, c.bytes.size()) << std::hex << label;
    }
}

}  // namespace
}  // namespace tovrel
