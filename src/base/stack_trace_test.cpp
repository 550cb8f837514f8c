/*
 * Pins down which of the two values decides and what it decides, passing them as arguments so that
 * the process environment plays no part.
 */
#include "base/stack_trace.hpp"

#include <gtest/gtest.h>

namespace tovrel {
namespace {

TEST(StackTraceSwitch, SpecificVariableDecidesWhenValid) {
    struct Case {
        const char* specific;
        const char* general;
        bool want;
    };
    // Only the exact text "0" switches off, so "00" is on; "\xff" is skipped, which leaves the
    // second value to decide.
    const Case cases[] = {
        {nullptr, nullptr, false}, {nullptr, "1", true},  {nullptr, "full", true}, {nullptr, "0", false},
        {nullptr, "", true},       {"0", "1", false},     {"1", "0", true},        {"\xff", "1", true},
        {"\xff", nullptr, false},  {"00", nullptr, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(stack_trace_switch(c.specific, c.general), c.want)
            << (c.specific ? c.specific : "(unset)") << " / " << (c.general ? c.general : "(unset)");
    }
}

}  // namespace
}  // namespace tovrel
