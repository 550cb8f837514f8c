/*
 * Checks the two steps of the colour decision separately: the reading of the style word, then a
 * table of choice, terminal, TERM and NO_COLOR. No test touches the real environment or terminal.
 */
#include "log/colour.hpp"

#include <gtest/gtest.h>

namespace tovrel::log {
namespace {

TEST(ColourChoice, OnlyExactWordsCount) {
    EXPECT_EQ(parse_colour_choice("always"), ColourChoice::Always);
    EXPECT_EQ(parse_colour_choice("never"), ColourChoice::Never);
    // Near misses in letter case, trailing space and length all fall back to Auto, as does a byte
    // that is not valid UTF-8.
    for (const char* other : {"auto", "ALWAYS", "Never", "", "always ", "never ", "nevermind", "\xff"}) {
        EXPECT_EQ(parse_colour_choice(other), ColourChoice::Auto) << other;
    }
    EXPECT_EQ(parse_colour_choice(nullptr), ColourChoice::Auto);
}

TEST(ColourDecision, AutoNeedsTerminalTermAndNoNoColor) {
    struct Case {
        ColourChoice choice;
        bool terminal;
        const char* term;
        const char* no_color;
        bool want;
    };
    // The first two rows set the other inputs against the explicit choice, which still wins. The
    // Auto rows each vary one input of the coloured "xterm" row; "Dumb" and an empty TERM keep
    // colour because just the exact word "dumb" refuses it.
    const Case cases[] = {
        {ColourChoice::Always, false, nullptr, "1", true},
        {ColourChoice::Never, true, "xterm", nullptr, false},
        {ColourChoice::Auto, true, "xterm", nullptr, true},
        {ColourChoice::Auto, true, "Dumb", nullptr, true},
        {ColourChoice::Auto, true, "", nullptr, true},
        {ColourChoice::Auto, false, "xterm", nullptr, false},
        {ColourChoice::Auto, true, nullptr, nullptr, false},
        {ColourChoice::Auto, true, "dumb", nullptr, false},
        {ColourChoice::Auto, true, "xterm", "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decide_colour(c.choice, c.terminal, c.term, c.no_color), c.want)
            << static_cast<int>(c.choice) << " " << c.terminal << " " << (c.term ? c.term : "(unset)");
    }
}

}  // namespace
}  // namespace tovrel::log
