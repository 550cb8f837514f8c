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
        {"a\xffz", "a" + fffd + "z"},
        {"\xe2\x82z", fffd + "z"},             // one truncated sequence, one replacement
        {"\xf0\x9f\x98", fffd},                // truncated at the end
        {"\xc0\xaf", fffd + fffd},             // overlong lead is never valid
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
        {"del\x7f", "del\\u{7f}"},
        {"csi\xc2\x9b", "csi\\u{9b}"},  // a C1 control, which some terminals obey
        // Only controls: a backslash, a non-breaking space and a format character stay.
        {"back\\slash \xc2\xa0 \xe2\x80\x8b", "back\\slash \xc2\xa0 \xe2\x80\x8b"},
        {"bad\xff", "bad\xef\xbf\xbd"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(display_path(c.bytes), c.want);
    }
}

TEST(Utf8, EncodesEveryLength) {
    for (char32_t c : {U'\u0041', U'\u00e9', U'\u20ac', U'\U0001F600', U'\U0010FFFF'}) {
        std::string encoded;
        append_utf8(encoded, c);
        const Utf8Step step = decode_utf8(encoded);
        EXPECT_TRUE(step.valid);
        EXPECT_EQ(step.code_point, c);
        EXPECT_EQ(step.length, encoded.size());
    }
}

}  // namespace
}  // namespace tovrel
