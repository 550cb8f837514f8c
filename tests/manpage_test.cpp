// The manual page renders without a warning.
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/scratch.hpp"
#include "support/tool_run.hpp"

namespace tovrel::test {
namespace {

TEST(ManualPage, RendersWithoutWarnings) {
    const char* const groff = "/usr/bin/groff";
    if (::access(groff, X_OK) != 0) {
        GTEST_SKIP() << "needs groff to render the manual page";
    }
    const ToolOutcome out =
        run_program({groff, "-z", "-w", "all", "-man", TOVREL_MANPAGE}, {"PATH=/usr/bin:/bin"});
    EXPECT_EQ(out.exit_status, 0);
    EXPECT_EQ(out.stderr_text, "");
}

TEST(ManualPage, CarriesTheVersionOfTheBuild) {
    EXPECT_NE(read_file(TOVREL_MANPAGE).find("\"tovrel " TOVREL_VERSION "\" \"User Commands\""),
              std::string::npos);
}

}  // namespace
}  // namespace tovrel::test
