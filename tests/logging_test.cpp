// The logger as the binary sets it up from TOVREL_LOG, TOVREL_LOG_STYLE, TERM,
// NO_COLOR and the stack-trace variables.
#include <gtest/gtest.h>
#include <sys/stat.h>
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "support/expected_text.hpp"
#include "support/tool_run.hpp"

namespace tovrel::test {
namespace {

const std::string k_bad_pid_line = "[<time> ERROR tovrel] invalid digit found in string\n";
const std::string k_colour_bad_pid_line =
    "\x1b[0m\x1b[38;5;8m[\x1b[0m<time> \x1b[0m\x1b[1m\x1b[31mERROR\x1b[0m tovrel\x1b[0m\x1b[38;5;8m]\x1b[0m "
    "invalid digit found in string\n";

// A failing run (PID=abc) with extra variables; its standard error, timestamps masked.
std::string bad_pid_run(std::vector<std::string> env, StderrTo to = StderrTo::Pipe) {
    env.emplace_back("PID=abc");
    const ToolOutcome out = run_tool({.env = env, .stderr_to = to});
    EXPECT_EQ(out.exit_status, 0);
    return mask_timestamps(out.stderr_text);
}

TEST(LogFilter, CannotSilenceTheToolsOwnLines) {
    for (const char* filter :
         {"off", "error", "tovrel=off", "tovrel=error", "tov=off,off", "", "tovrel", " , "}) {
        EXPECT_EQ(bad_pid_run({std::string("TOVREL_LOG=") + filter}), k_bad_pid_line) << filter;
    }
}

TEST(LogFilter, MessagePatternKeepsOrDropsTheLine) {
    struct Case {
        const char* filter;
        bool kept;
    };
    const Case cases[] = {{"/xyz", false}, {"tovrel/xyz", false},  {"/digit", true},
                          {"/", true},     {"off/^invalid", true}, {"/^digit", false}};
    for (const Case& c : cases) {
        EXPECT_EQ(bad_pid_run({std::string("TOVREL_LOG=") + c.filter}), c.kept ? k_bad_pid_line : "")
            << c.filter;
    }
}

TEST(LogFilter, SetUpWarningsComeFirst) {
    struct Case {
        const char* filter;
        std::string warnings;
    };
    const Case cases[] = {
        {"a/b/c", "warning: invalid logging spec 'a/b/c', ignoring it (too many '/'s)\n"},
        {"a/b/xyz", "warning: invalid logging spec 'a/b/xyz', ignoring it (too many '/'s)\n"},
        {"x=loud", "warning: invalid logging spec 'loud', ignoring it\n"},
        {"x=y=z", "warning: invalid logging spec 'x=y=z', ignoring it\n"},
        {" a = Loud ,b=c=d",
         "warning: invalid logging spec 'Loud', ignoring it\n"
         "warning: invalid logging spec 'b=c=d', ignoring it\n"},
        {"/(", "warning: invalid regex filter - missing closing parenthesis at offset 1\n"},
        {"x=1/[",
         "warning: invalid logging spec '1', ignoring it\n"
         "warning: invalid regex filter - missing terminating ] for character class at offset 1\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bad_pid_run({std::string("TOVREL_LOG=") + c.filter}), c.warnings + k_bad_pid_line)
            << c.filter;
    }
}

TEST(LogLine, StampedWithTheTimeInUtc) {
    // Every other test masks the stamp; here it must name the second, in UTC, in which
    // the record was written: between the run's start and its end, both in whole seconds.
    const auto seconds_now = [] {
        return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()).time_since_epoch();
    };
    const auto started = seconds_now();
    const ToolOutcome out = run_tool({.env = {"PID=abc"}});
    const auto ended = seconds_now();
    ASSERT_EQ(mask_timestamps(out.stderr_text), k_bad_pid_line);
    std::tm stamp{};
    std::istringstream text(out.stderr_text.substr(1, 20));
    text >> std::get_time(&stamp, "%Y-%m-%dT%H:%M:%SZ");
    ASSERT_FALSE(text.fail()) << out.stderr_text;
    const std::chrono::seconds stamped{::timegm(&stamp)};
    EXPECT_GE(stamped, started) << out.stderr_text;
    EXPECT_LE(stamped, ended) << out.stderr_text;
}

TEST(LogFilter, ValueThatIsNotUtf8IsIgnored) {
    EXPECT_EQ(bad_pid_run({"TOVREL_LOG=/xyz\xff"}), k_bad_pid_line);
}

TEST(LogStyle, ChosenFromTheVariablesAndWhereTheLinesGo) {
    // Each input of the choice reaches it from the binary's own environment and standard
    // error: the style variable, whether standard error is a terminal, TERM and NO_COLOR.
    // Which words count, and how, is the unit tables' (src/log/colour_test.cpp).
    struct Case {
        std::vector<std::string> env;
        StderrTo to;
        bool colour;
    };
    const Case cases[] = {
        {{"TOVREL_LOG_STYLE=always", "TERM=xterm"}, StderrTo::Pipe, true},
        {{"TOVREL_LOG_STYLE=auto", "TERM=xterm"}, StderrTo::Pipe, false},
        {{"TERM=xterm"}, StderrTo::Terminal, true},
        {{"TERM=xterm", "NO_COLOR=1"}, StderrTo::Terminal, false},
        {{"TERM=xterm", "TOVREL_LOG_STYLE=never"}, StderrTo::Terminal, false},
        {{}, StderrTo::Terminal, false},
    };
    for (const Case& c : cases) {
        std::string label = c.to == StderrTo::Terminal ? "a terminal:" : "a pipe:";
        for (const std::string& variable : c.env) {
            label += " " + variable;
        }
        EXPECT_EQ(bad_pid_run(c.env, c.to), c.colour ? k_colour_bad_pid_line : k_bad_pid_line) << label;
    }
}

// Whether `path`, the object of a frame, is a file here. macOS 11 and later hold the
// system's libraries in the dynamic linker's shared cache only, not on disk. Under an
// emulator given a root with -L (qemu's), the tool's libraries are that root's, at the
// paths it sees.
bool object_exists(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        return true;
    }
#if defined(__APPLE__)
    if (_dyld_shared_cache_contains_path(path.c_str())) {
        return true;
    }
#endif
    const std::vector<std::string>& words = emulator();
    const auto root = std::ranges::find(words, "-L");
    return root != words.end() && root + 1 != words.end() && ::stat((*(root + 1) + path).c_str(), &info) == 0;
}

TEST(StackTrace, SwitchedByTheTwoVariables) {
    struct Case {
        std::vector<std::string> env;
        bool traced;
    };
    const Case cases[] = {
        {{}, false},
        {{"TOVREL_BACKTRACE=full"}, true},
        {{"TOVREL_BACKTRACE=0"}, false},
        {{"TOVREL_REPORT_BACKTRACE=0", "TOVREL_BACKTRACE=1"}, false},
        {{"TOVREL_REPORT_BACKTRACE=1", "TOVREL_BACKTRACE=0"}, true},
        {{"TOVREL_REPORT_BACKTRACE=\xff", "TOVREL_BACKTRACE=1"}, true},
    };
    for (const Case& c : cases) {
        const std::string err = bad_pid_run(c.env);
        const std::string label = c.env.empty() ? "(none)" : c.env.front();
        if (!c.traced) {
            EXPECT_EQ(err, k_bad_pid_line) << label;
            continue;
        }
        const std::string head =
            "[<time> ERROR tovrel] invalid digit found in string\n    \n    Stack backtrace:\n";
        ASSERT_TRUE(err.starts_with(head)) << label << "\n" << err;
        // The trace starts at the function that made the report, not in the machinery
        // that captured it.
        EXPECT_TRUE(err.substr(head.size()).starts_with("       0: tovrel::config::read_launch_config()\n"))
            << err;
        EXPECT_TRUE(err.ends_with("\n")) << err;
        EXPECT_FALSE(err.ends_with(" \n")) << err;
        // Each frame names its function or, where that is unknown, its object alone: no
        // offset and no address from the system's own rendering.
        std::istringstream frames(err.substr(head.size()));
        int index = 0;
        for (std::string line; std::getline(frames, line); ++index) {
            const std::string number = std::to_string(index) + ": ";
            const std::size_t at = line.find(number);
            ASSERT_NE(at, std::string::npos) << line;
            const std::string name = line.substr(at + number.size());
            EXPECT_FALSE(name.empty()) << line;
            EXPECT_EQ(name.find("+0x"), std::string::npos) << line;
            EXPECT_EQ(name.find("[0x"), std::string::npos) << line;
            // A frame named by its object names it by the path the system gave, whole.
            if (name.find('/') != std::string::npos) {
                EXPECT_TRUE(object_exists(name)) << line;
            }
        }
        EXPECT_GT(index, 1) << err;
    }
}

}  // namespace
}  // namespace tovrel::test
