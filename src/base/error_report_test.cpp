/*
 * Checks the layout of report texts and the two ways to make an ErrorReport. The layout tests pass
 * message, causes and trace straight to report_text, so their results don't depend on whether
 * stack capture is on.
 */
#include "base/error_report.hpp"

#include <gtest/gtest.h>

#include "base/os_error.hpp"

namespace tovrel {
namespace {

struct TextError {
    std::string text;
    std::string display() const { return text; }
};

TEST(ReportText, CauseSections) {
    struct Case {
        std::vector<std::string> causes;
        std::string want;
    };
    // A lone cause gets no number and a four-space indent; several are numbered from 0, and their
    // further lines are indented seven spaces, the width of "    0: ".
    const Case cases[] = {
        {{}, "top"},
        {{"one"}, "top\n\nCaused by:\n    one"},
        {{"b", "c", "d"}, "top\n\nCaused by:\n    0: b\n    1: c\n    2: d"},
        {{"two\nlines"}, "top\n\nCaused by:\n    two\n    lines"},
        {{"x", "two\nlines"}, "top\n\nCaused by:\n    0: x\n    1: two\n       lines"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(report_text("top", c.causes, std::nullopt), c.want);
    }
}

TEST(ReportText, NumbersAlignInFiveColumns) {
    // Eleven causes give the indices 0 to 10, the last being the first with two digits.
    const std::vector<std::string> causes(11, "c");
    const std::string text = report_text("top", causes, std::nullopt);
    EXPECT_NE(text.find("\n    9: c\n   10: c"), std::string::npos) << text;
}

TEST(ReportText, StackTraceSection) {
    EXPECT_EQ(report_text("top", std::vector<std::string>{"a"}, "   0: f\n   1: g"),
              "top\n\nCaused by:\n    a\n\nStack backtrace:\n   0: f\n   1: g");
}

TEST(ErrorReport, MadeAloneOrWrapped) {
    const ErrorReport alone = ErrorReport::from(TextError{"bare"});
    EXPECT_EQ(alone.message(), "bare");
    EXPECT_TRUE(alone.causes().empty());

    const ErrorReport wrapped = ErrorReport::wrap("context", OsError{EACCES});
    EXPECT_EQ(wrapped.message(), "context");
    // The expected text comes from display() because the system's wording may differ.
    EXPECT_EQ(wrapped.causes(), std::vector<std::string>{OsError{EACCES}.display()});
}

}  // namespace
}  // namespace tovrel
