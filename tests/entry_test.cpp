// The binary's frame: what a run with bad launch parameters writes, and that nothing
// but standard error and the exit status ever changes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/expected_text.hpp"
#include "support/helpers.hpp"
#include "support/injection.hpp"
#include "support/scratch.hpp"
#include "support/tool_run.hpp"

namespace tovrel::test {
namespace {

namespace fs = std::filesystem;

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
        {{"PID=2147483648"}, "number too large to fit in target type"},
        {{"PID=-2147483649"}, "number too small to fit in target type"},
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
        {{"--version"}, true},  {{"--help"}, true},   {{"--version", "--help"}, false},   {{"-V"}, false},
        {{"--Version"}, false}, {{"version"}, false}, {{"--help", "-v", "PID=1"}, false},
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

TEST(Entry, AnswerToAFolderInStandardOutputsPlaceIsWrittenToNothing) {
    // A folder handed down as standard output (`tovrel --version 1<folder`) gives way to
    // /dev/null, opened for writing: the answer goes nowhere, and that is no error.
    for (const char* asked : {"--version", "--help"}) {
        Scratch folder;
        const int fd = ::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fd, 0);
        const ToolOutcome out =
            run_tool({.args = {asked}, .handed_down_fd = fd, .handed_down_as = STDOUT_FILENO});
        ::close(fd);
        EXPECT_EQ(out.exit_status, 0) << asked;
        EXPECT_EQ(out.stderr_text, "") << asked;
    }
}

// How long a run as `run` says takes here and now, with standard output and error pipes
// that are read at once: what a row's time is counted beyond, so that a loaded machine's
// slow start is not taken for a wait.
std::chrono::steady_clock::duration unhindered(ToolRun run) {
    run.stderr_to = StderrTo::Pipe;
    run.stdout_file.clear();
    run.stdout_reader_gone = false;
    run.stdout_full = false;
    run.stdout_blocking = false;
    run.file_size_limit.reset();
    run.pipe_room = 0;
    run.page_freed_after.reset();
    run.alarm_blocked = false;
    const auto start = std::chrono::steady_clock::now();
    run_tool(run);
    return std::chrono::steady_clock::now() - start;
}

// A standard output that cannot take --version's or --help's text: a device that is
// always full (Linux's /dev/full), a pipe whose reader is gone (the tool ignores SIGPIPE),
// a file past the size limit after the first bytes of the text (the tool ignores
// SIGXFSZ), and a pipe that is full and never read.
struct UnwritableAnswer {
    std::string what;
    ToolRun run;
    int error;
};

const std::vector<UnwritableAnswer>& unwritable_answers() {
    static const std::vector<UnwritableAnswer> rows = [] {
        struct Case {
            const char* what;
            ToolRun run;
            int error;
        };
        const Case cases[] = {
            {"a full device", {.stdout_file = "/dev/full"}, ENOSPC},
            {"a closed pipe", {.stdout_reader_gone = true}, EPIPE},
            {"a file past its size limit", {.file_size_limit = 100}, EFBIG},
            // Waited for a moment, then given up on: the descriptor took nothing in time, which
            // a blocked write cut short by the alarm says as a full non-blocking one does.
            {"a full non-blocking pipe never read", {.stdout_full = true}, EAGAIN},
            {"a full blocking pipe never read", {.stdout_full = true, .stdout_blocking = true}, EAGAIN},
        };
        std::vector<UnwritableAnswer> out;
        for (const char* arg : {"--version", "--help"}) {
            for (const Case& c : cases) {
                if (c.run.file_size_limit && std::string_view(arg) == "--version") {
                    continue;  // its one line is shorter than the limit
                }
                UnwritableAnswer row{std::string(arg) + ", " + c.what, c.run, c.error};
                row.run.args = {arg};
                row.run.timeout = std::chrono::seconds(10);
                out.push_back(row);
            }
        }
        return out;
    }();
    return rows;
}

// Each says so on standard error with status 1, within standard output's patience (1 s)
// beyond what an answer that can be written takes. Each row a test of its own, so that a
// row that cannot run here skips alone, and the rows' waits run side by side.
class VersionThatCannotBeWritten : public ::testing::TestWithParam<std::size_t> {};

TEST_P(VersionThatCannotBeWritten, IsAnError) {
    UnwritableAnswer row = unwritable_answers().at(GetParam());
    if (row.run.stdout_file == "/dev/full" && !writable("/dev/full")) {
        GTEST_SKIP() << "this system has no /dev/full";
    }
    Scratch folder;
    if (row.run.file_size_limit) {
        row.run.stdout_file = (folder / "stdout").string();
    }
    const auto unhindered_takes = unhindered(row.run);
    const auto start = std::chrono::steady_clock::now();
    const ToolOutcome out = run_tool(row.run);
    // Standard output's patience, then the line on standard error, which takes it.
    EXPECT_LT(std::chrono::steady_clock::now() - start - unhindered_takes, std::chrono::milliseconds(1400));
    EXPECT_EQ(out.signal, 0);
    EXPECT_EQ(out.exit_status, 1);
    EXPECT_EQ(out.stderr_text, "tovrel: couldn't write to standard output: " + os_error(row.error) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Entry, VersionThatCannotBeWritten,
                         ::testing::Range<std::size_t>(0, unwritable_answers().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return parameter_name(unwritable_answers().at(info.param).what);
                         });

TEST(Entry, FullNonBlockingStandardErrorWaitsAMoment) {
    // A launcher's own non-blocking pipe, handed down full. Read a moment later, it gets
    // the whole line; never read, the tool gives up on the line within the run's patience
    // (1 s) and ends as always. The patience is the run's: once a set-up warning has spent
    // it, the error that comes after the wait is dropped too, though the pipe was read to
    // its end before the error came.
    using std::chrono::milliseconds;
    struct Case {
        const char* what;
        std::optional<milliseconds> read_after;
        // A process watched this long over a base folder whose purge fails, after a set-up
        // warning; 0: a PID that does not parse.
        milliseconds life;
        std::string written;
    };
    const Case cases[] = {
        {"read after 300 ms", milliseconds(300), milliseconds(0),
         error_line("invalid digit found in string")},
        {"never read", std::nullopt, milliseconds(0), ""},
        {"read at 1.5 s, between a warning and an error at 2.5 s", milliseconds(1500), milliseconds(2500),
         ""},
    };
    for (const Case& c : cases) {
        Scratch base;
        fs::create_directories(base / "varnok-mods" / "sub");
        const auto watched = c.life.count() > 0 ? std::make_unique<Sleeper>(c.life) : nullptr;
        std::vector<std::string> env = {"PID=abc"};
        if (watched) {
            env = {"PID=" + std::to_string(watched->pid()), "BASE_PATH=" + base.path().string(),
                   "TOVREL_LOG=x=loud"};
        }
        std::thread collector([&] {
            if (watched) {
                watched->wait();
            }
        });
        const auto start = std::chrono::steady_clock::now();
        const ToolOutcome out = run_tool({.env = env,
                                          .stderr_to = StderrTo::FullPipe,
                                          .timeout = std::chrono::seconds(10),
                                          .full_pipe_read_after = c.read_after});
        const auto took = std::chrono::steady_clock::now() - start;
        collector.join();
        EXPECT_FALSE(out.timed_out) << c.what;
        EXPECT_EQ(out.exit_status, 0) << c.what;
        EXPECT_LT(took, c.life + std::chrono::seconds(3)) << c.what;
        const std::size_t filler_end = out.stderr_text.find_first_not_of('x');
        const std::string written = filler_end == std::string::npos ? "" : out.stderr_text.substr(filler_end);
        EXPECT_EQ(mask_timestamps(written), c.written) << c.what;
    }
}

// A standard error that takes no byte, or too few, of eight set-up warnings of 5,000
// bytes each.
struct StderrThatTakesNothing {
    const char* what;
    ToolRun run;
    std::vector<Injection> injections;  // by the fault library
};

const std::vector<StderrThatTakesNothing>& stderr_that_takes_nothing() {
    using std::chrono::milliseconds;
    static const std::vector<StderrThatTakesNothing> rows = {
        {"a non-blocking pipe nobody reads", {.stderr_to = StderrTo::FullPipe}},
        {"a blocking pipe nobody reads", {.stderr_to = StderrTo::FullBlockingPipe}},
        {"a terminal whose output is stopped", {.stderr_to = StderrTo::StoppedTerminal}},
        {"a blocking pipe nobody reads, SIGALRM handed down blocked",
         {.stderr_to = StderrTo::FullBlockingPipe, .alarm_blocked = true}},
        {"a blocking pipe with a page of room", {.stderr_to = StderrTo::FullBlockingPipe, .pipe_room = 4096}},
        {"a blocking pipe of which a page is read 500 ms in",
         {.stderr_to = StderrTo::FullBlockingPipe, .page_freed_after = milliseconds(500)}},
        // A page of room and a page read 700 ms in: the first record is written whole,
        // the second blocks, and waits only for what is left of the run's second.
        {"a non-blocking pipe with a page of room, of which a page is read 700 ms in",
         {.stderr_to = StderrTo::FullPipe, .pipe_room = 4096, .page_freed_after = milliseconds(700)}},
        {"a blocking pipe with a page of room, of which a page is read 700 ms in",
         {.stderr_to = StderrTo::FullBlockingPipe, .pipe_room = 4096, .page_freed_after = milliseconds(700)}},
        {"a blocking pipe nobody reads, the first write held for 1.1 s",
         {.stderr_to = StderrTo::FullBlockingPipe},
         {{.call = calls::log_write, .delay = milliseconds(1100), .when = 1}}},
    };
    return rows;
}

// Whatever kind of standard error takes nothing, the run waits about a second for all of
// the records together (not a second each, and not for ever), then drops the rest and
// ends as always. Each write is cut short by an alarm that rings at the deadline and then
// on until the write has noticed: a write that wrote part of a record and then blocks, or
// one that began only after the first ring (held by the fault library), still ends. The
// second is counted beyond what the same run takes here with a standard error that takes
// everything. Each row a test of its own, so that a row that cannot run here skips alone,
// and the rows' seconds run side by side.
class StandardErrorThatTakesNothing : public ::testing::TestWithParam<std::size_t> {};

TEST_P(StandardErrorThatTakesNothing, CostsTheRunOneSecondInAll) {
    using std::chrono::milliseconds;
    const StderrThatTakesNothing& c = stderr_that_takes_nothing().at(GetParam());
    const std::vector<Injector> can_inject = injectors();
    if (!c.injections.empty() && std::ranges::find(can_inject, Injector::Library) == can_inject.end()) {
        GTEST_SKIP() << "needs the fault library";
    }
    std::string malformed = "TOVREL_LOG=";
    for (const char name : std::string_view("abcdefgh")) {
        malformed += std::string(1, name) + "=" + std::string(5000, '1') + (name == 'h' ? "" : ",");
    }
    Scratch base;
    ToolRun how = c.run;
    how.env = {malformed, "PID=" + std::to_string(vanished_pid()), "BASE_PATH=" + base.path().string()};
    how.timeout = std::chrono::seconds(15);
    const auto unhindered_takes = unhindered(how);
    const auto start = std::chrono::steady_clock::now();
    ToolOutcome out;
    if (c.injections.empty()) {
        out = run_tool(how);
    } else {
        // strace's hold cannot show this: the ring that comes while it holds the call is
        // pending when the call begins, and cuts it short at once.
        how.env = {malformed};
        const InjectedOutcome injected =
            InjectedRun(Injector::Library, base.path(), c.injections, vanished_pid(), how).finish();
        out = injected.tool;
        EXPECT_EQ(injected.fired.at(0), 1) << "the write was not held";
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(out.timed_out);
    EXPECT_EQ(out.signal, 0);
    EXPECT_EQ(out.exit_status, 0);
    EXPECT_GE(took, milliseconds(950)) << "the writes did not wait";
    EXPECT_LT(took - unhindered_takes, milliseconds(1400)) << "the writes waited too long";
}

INSTANTIATE_TEST_SUITE_P(Entry, StandardErrorThatTakesNothing,
                         ::testing::Range<std::size_t>(0, stderr_that_takes_nothing().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return parameter_name(stderr_that_takes_nothing().at(info.param).what);
                         });

}  // namespace
}  // namespace tovrel::test
