// The binary's frame: what a run with bad launch parameters writes, and that nothing
// but standard error and the exit status ever changes.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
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
    // A device that is always full (Linux's /dev/full), a pipe whose reader is gone (the
    // tool ignores SIGPIPE), a file past the size limit after the first bytes of the text
    // (the tool ignores SIGXFSZ), and a pipe that is full and never read: each says so on
    // standard error with status 1.
    struct Case {
        const char* what;
        ToolRun run;
        int error;
    };
    const Case cases[] = {
        {"a full device", {.stdout_file = "/dev/full"}, ENOSPC},
        {"a closed pipe", {.stdout_reader_gone = true}, EPIPE},
        {"a file past its size limit", {.file_size_limit = 100}, EFBIG},
        // Waited for a moment, then given up on: the descriptor took nothing in time.
        {"a full non-blocking pipe never read", {.stdout_full = true}, EAGAIN},
    };
    Scratch folder;
    std::string skipped;
    for (const char* arg : {"--version", "--help"}) {
        for (Case c : cases) {
            if (c.run.stdout_file == "/dev/full" && !writable("/dev/full")) {
                skipped = "the full-device case: this system has no /dev/full";
                continue;
            }
            if (c.run.file_size_limit) {
                if (std::string_view(arg) == "--version") {
                    continue;  // its one line is shorter than the limit
                }
                c.run.stdout_file = (folder / "stdout").string();
            }
            c.run.args = {arg};
            const ToolOutcome out = run_tool(c.run);
            EXPECT_EQ(out.signal, 0) << arg << ", " << c.what;
            EXPECT_EQ(out.exit_status, 1) << arg << ", " << c.what;
            EXPECT_EQ(out.stderr_text,
                      "tovrel: couldn't write to standard output: " + os_error(c.error) + "\n")
                << arg << ", " << c.what;
        }
    }
    if (!skipped.empty()) {
        GTEST_SKIP() << skipped;
    }
}

TEST(Entry, FullNonBlockingStandardErrorWaitsAMoment) {
    // A launcher's own non-blocking pipe, handed down full. Read a moment later, it gets
    // the whole line; never read, the tool gives up on the line within the run's patience
    // (1 s) and ends as always.
    struct Case {
        std::optional<std::chrono::milliseconds> read_after;
        bool line_arrives;
    };
    for (const Case c : {Case{std::chrono::milliseconds(300), true}, Case{std::nullopt, false}}) {
        const auto start = std::chrono::steady_clock::now();
        const ToolOutcome out = run_tool({.env = {"PID=abc"},
                                          .stderr_to = StderrTo::FullPipe,
                                          .timeout = std::chrono::seconds(10),
                                          .full_pipe_read_after = c.read_after});
        const auto took = std::chrono::steady_clock::now() - start;
        const std::string label = c.read_after ? "read after 300 ms" : "never read";
        EXPECT_FALSE(out.timed_out) << label;
        EXPECT_EQ(out.exit_status, 0) << label;
        EXPECT_LT(took, std::chrono::seconds(3)) << label;
        const std::size_t filler_end = out.stderr_text.find_first_not_of('x');
        const std::string written = filler_end == std::string::npos ? "" : out.stderr_text.substr(filler_end);
        EXPECT_EQ(mask_timestamps(written), c.line_arrives ? error_line("invalid digit found in string") : "")
            << label;
    }
}

TEST(Entry, StandardErrorThatTakesNothingCostsTheRunOneSecondInAll) {
    // Eight set-up warnings and the error: nine records for a standard error that takes
    // no byte. Whatever kind it is, the run waits about a second for all of them together
    // (not a second each, and not for ever), then drops the rest and ends as always.
    const std::string malformed = "TOVREL_LOG=a=1,b=2,c=3,d=4,e=5,f=6,g=7,h=8";
    struct Case {
        const char* what;
        StderrTo to;
    };
    const Case cases[] = {
        {"a non-blocking pipe nobody reads", StderrTo::FullPipe},
        {"a blocking pipe nobody reads", StderrTo::FullBlockingPipe},
        {"a terminal whose output is stopped", StderrTo::StoppedTerminal},
    };
    for (const Case& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        const ToolOutcome out =
            run_tool({.env = {"PID=abc", malformed}, .stderr_to = c.to, .timeout = std::chrono::seconds(15)});
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_FALSE(out.timed_out) << c.what;
        EXPECT_EQ(out.signal, 0) << c.what;
        EXPECT_EQ(out.exit_status, 0) << c.what;
        EXPECT_LT(took, std::chrono::milliseconds(3500)) << c.what << ": the writes waited too long";
    }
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
