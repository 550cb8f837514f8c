// The binary's frame: what a run with bad launch parameters writes, and that nothing
// but standard error and the exit status ever changes.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "support/expected_text.hpp"
#include "support/helpers.hpp"
#include "support/scratch.hpp"
#include "support/tool_run.hpp"

namespace tovrel::test {
namespace {

// Each failure reaches standard error as one report, in the form of its kind; the number
// syntax itself is the unit tests' (src/config/pid_syntax_test.cpp).
TEST(LaunchParameters, EachFailureWritesOneReport) {
    const std::string gone = "PID=" + std::to_string(vanished_pid());
    struct Case {
        std::vector<std::string> env;
        std::string report;
    };
    const std::string not_found = "\n\nCaused by:\n    environment variable not found";
    const Case cases[] = {
        {{}, "no pid given" + not_found},
        {{"BASE_PATH=/nowhere"}, "no pid given" + not_found},
        {{"PID=abc"}, "invalid digit found in string"},
        {{"PID=abc", "BASE_PATH=/nowhere"}, "invalid digit found in string"},
        {{"PID="}, "cannot parse integer from empty string"},
        {{"PID=12\xff"},
         "no pid given\n\nCaused by:\n    environment variable was not valid unicode: \"12\\xFF\""},
        {{gone}, "no path given" + not_found},
        {{gone, "BASE_PATH=/a\xc3("},
         "no path given\n\nCaused by:\n    environment variable was not valid unicode: \"/a\\xC3(\""},
        {{gone, "pid=1", "base_path=/x"}, "no path given" + not_found},
    };
    for (const Case& c : cases) {
        const ToolOutcome out = run_tool({.env = c.env});
        const std::string env = c.env.empty() ? "(none)" : c.env.front();
        EXPECT_EQ(out.exit_status, 0) << env;
        EXPECT_EQ(mask_timestamps(out.stderr_text), error_line(c.report)) << env;
    }
}

TEST(LaunchParameters, ArgumentsChangeNothing) {
    const ToolOutcome plain = run_tool({.env = {"PID=x"}});
    const ToolOutcome with_args = run_tool({.env = {"PID=x"}, .args = {"--help", "-v", "PID=1"}});
    EXPECT_EQ(with_args.exit_status, 0);
    EXPECT_EQ(mask_timestamps(with_args.stderr_text), mask_timestamps(plain.stderr_text));
    EXPECT_EQ(mask_timestamps(plain.stderr_text), error_line("invalid digit found in string"));
}

TEST(LaunchParameters, LoneParametersTouchNoFolder) {
    Scratch base;
    make_folder(base / "mods.orig", {"a"});
    make_folder(base / "varnok-mods", {"b"});
    const auto before = tree(base.path());
    const ToolOutcome out = run_tool({.env = {"PID=+", "BASE_PATH=" + base.path().string()}});
    EXPECT_EQ(mask_timestamps(out.stderr_text), error_line("invalid digit found in string"));
    EXPECT_EQ(tree(base.path()), before);
}

TEST(Entry, VersionAndHelpAnswerAloneAndTouchNothing) {
    struct Case {
        std::vector<std::string> args;
        bool answers;  // false: ignored, the run is as without arguments
    };
    const Case cases[] = {
        {{"--version"}, true}, {{"--help"}, true},     {{"--version", "--help"}, false},
        {{"-V"}, false},       {{"--Version"}, false}, {{"version"}, false},
    };
    for (const Case& c : cases) {
        Scratch base;
        make_folder(base / "mods", {"live"});
        make_folder(base / "mods.orig", {"saved"});
        const std::vector<std::string> before = tree(base.path());
        const ToolOutcome out =
            run_tool({.env = {"PID=" + std::to_string(vanished_pid()), "BASE_PATH=" + base.path().string()},
                      .args = c.args});
        const std::string what = c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : "");
        EXPECT_EQ(out.exit_status, 0) << what;
        EXPECT_EQ(out.stderr_text, "") << what;
        if (!c.answers) {
            EXPECT_EQ(out.stdout_text, "") << what;
            EXPECT_EQ(tree(base.path()), (std::vector<std::string>{"mods/", "mods/saved=saved",
                                                                   "varnok-mods/", "varnok-mods/live=live"}))
                << what << ": the job was not done";
            continue;
        }
        EXPECT_EQ(tree(base.path()), before) << what;
        if (c.args.front() == "--version") {
            EXPECT_EQ(out.stdout_text, "tovrel " TOVREL_VERSION "\n");
        } else {
            for (const char* word : {"PID", "BASE_PATH", "exit", "tovrel(1)"}) {
                EXPECT_NE(out.stdout_text.find(word), std::string::npos) << word;
            }
        }
    }
}

TEST(Entry, VersionThatCannotBeWrittenIsAnError) {
    for (const char* arg : {"--version", "--help"}) {
        const ToolOutcome out = run_tool({.args = {arg}, .stdout_file = "/dev/full"});
        EXPECT_EQ(out.exit_status, 1) << arg;
        EXPECT_EQ(out.stderr_text, "tovrel: couldn't write to standard output: " + os_error(ENOSPC) + "\n")
            << arg;
    }
}

TEST(Entry, FullNonBlockingStandardErrorDropsTheLine) {
    // A launcher's non-blocking pipe that is full and never read: the write cannot go on
    // (EAGAIN), so the line is lost and the tool ends as always, rather than retrying.
    const auto start = std::chrono::steady_clock::now();
    const ToolOutcome out =
        run_tool({.env = {"PID=abc"}, .stderr_to = StderrTo::FullPipe, .timeout = std::chrono::seconds(5)});
    EXPECT_FALSE(out.timed_out);
    EXPECT_EQ(out.exit_status, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(Entry, ClosedStandardErrorStillExitsZero) {
    const ToolOutcome out = run_tool({.env = {"PID=abc"}, .stderr_to = StderrTo::ClosedPipe});
    EXPECT_EQ(out.signal, 0) << "killed by SIGPIPE?";
    EXPECT_EQ(out.exit_status, 0);
}

TEST(Entry, SuccessfulRunWritesNothing) {
    Scratch base;
    const ToolOutcome out =
        run_tool({.env = {"PID=" + std::to_string(vanished_pid()), "BASE_PATH=" + base.path().string()}});
    EXPECT_EQ(out.exit_status, 0);
    EXPECT_EQ(out.stderr_text, "");
}

}  // namespace
}  // namespace tovrel::test
