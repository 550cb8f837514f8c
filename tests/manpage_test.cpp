// The manual page renders without a warning, by every renderer that is here: groff
// (Linux), mandoc (macOS, the BSDs, and Linux where it is installed), and uses nothing
// that an older groff lacks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "support/scratch.hpp"
#include "support/tool_run.hpp"

namespace tovrel::test {
namespace {

TEST(ManualPage, RendersWithoutWarnings) {
    struct Renderer {
        std::vector<std::string> argv;  // its path first; the page comes last
    };
    const Renderer renderers[] = {
        {{"/usr/bin/groff", "-z", "-w", "all", "-man"}},
        {{"/usr/bin/mandoc", "-T", "lint", "-W", "warning"}},
    };
    int rendered = 0;
    for (const Renderer& renderer : renderers) {
        if (::access(renderer.argv.front().c_str(), X_OK) != 0) {
            continue;
        }
        std::vector<std::string> argv = renderer.argv;
        argv.emplace_back(TOVREL_MANPAGE);
        const ToolOutcome out = run_program(argv, {"PATH=/usr/bin:/bin"});
        EXPECT_EQ(out.exit_status, 0) << argv.front();
        EXPECT_EQ(out.stderr_text, "") << argv.front();
        EXPECT_EQ(out.stdout_text, "") << argv.front();  // where mandoc lists what it found
        ++rendered;
    }
    if (rendered == 0) {
        GTEST_SKIP() << "needs groff or mandoc to render the manual page";
    }
}

// The groff 1.19 of macOS 11 and 12 has no .EX/.EE: an example set with them runs
// together with the text there. .nf/.fi serve every renderer.
TEST(ManualPage, UsesNoMacroThatTheGroffOfOlderMacsLacks) {
    std::istringstream page(read_file(TOVREL_MANPAGE));
    for (std::string line; std::getline(page, line);) {
        for (const std::string macro : {".EX", ".EE"}) {
            EXPECT_FALSE(line == macro || line.starts_with(macro + " ")) << line;
        }
    }
}

TEST(ManualPage, CarriesTheVersionThatTheToolTells) {
    // The page's heading names the version that `tovrel --version` prints.
    std::string line = run_tool({.args = {"--version"}}).stdout_text;
    ASSERT_TRUE(line.starts_with("tovrel ") && line.ends_with("\n")) << line;
    line.pop_back();
    EXPECT_NE(read_file(TOVREL_MANPAGE).find("\"" + line + "\" \"User Commands\""), std::string::npos)
        << line;
}

}  // namespace
}  // namespace tovrel::test
