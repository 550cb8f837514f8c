// The binary waits silently while the watched process lives, and ends soon after it
// exits; what the launcher's world does meanwhile (signals, resource limits) changes
// neither.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include "support/helpers.hpp"
#include "support/scratch.hpp"
#include "support/tool_run.hpp"

namespace tovrel::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Tree = std::vector<std::string>;

const Tree k_restored = {"mods/", "mods/a=a"};

// Watches a Sleeper of `life` over a base folder that holds only mods.orig/a; `meanwhile`
// gets the tool's process id once it runs. The Sleeper is collected the moment it exits.
struct Watched {
    ToolOutcome out;
    Clock::duration took;
    Tree after;
};

template <typename Meanwhile>
Watched watch(std::chrono::milliseconds life, SleeperThreads threads, Meanwhile meanwhile,
              const std::vector<std::string>& more_env = {}) {
    Scratch base;
    make_folder(base / "mods.orig", {"a"});
    Sleeper sleeper(life, threads);
    std::thread collector([&] { sleeper.wait(); });
    const auto start = Clock::now();
    std::vector<std::string> env = {"PID=" + std::to_string(sleeper.pid()),
                                    "BASE_PATH=" + base.path().string()};
    env.insert(env.end(), more_env.begin(), more_env.end());
    RunningProgram tool = start_tool({.env = env});
    meanwhile(tool.pid());
    Watched watched{tool.finish(), Clock::now() - start, {}};
    collector.join();
    watched.after = tree(base.path());
    return watched;
}

TEST(Watch, WaitsSilentlyUntilTheProcessExits) {
    const Watched w = watch(2500ms, SleeperThreads::One, [](pid_t) {});
    EXPECT_EQ(w.out.exit_status, 0);
    EXPECT_EQ(w.out.stderr_text, "");
    EXPECT_GE(w.took, 2400ms);
    EXPECT_LT(w.took, 8s);
    // The job ran only after the wait.
    EXPECT_EQ(w.after, k_restored);
}

TEST(Watch, MainThreadGoneIsNotTheProcessGone) {
    // A game whose main thread has called pthread_exit while another thread runs on.
    const Watched w = watch(1500ms, SleeperThreads::MainExitsFirst, [](pid_t) {});
    EXPECT_EQ(w.out.stderr_text, "");
    EXPECT_GE(w.took, 1400ms);
    EXPECT_LT(w.took, 8s);
    EXPECT_EQ(w.after, k_restored);
}

TEST(Watch, ItsOwnIdCountsAsGone) {
    // A wrapper that passes its own $$ and then execs the tool hands it its own id.
    Scratch base;
    make_folder(base / "mods.orig", {"a"});
    const auto start = Clock::now();
    const ToolOutcome out =
        run_tool({.env = {"BASE_PATH=" + base.path().string()}, .timeout = 10s, .watch_itself = true});
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_FALSE(out.timed_out);
    EXPECT_EQ(out.stderr_text, "");
    EXPECT_EQ(tree(base.path()), k_restored);
}

TEST(Watch, ExitNoticeIsFinalWhereProcIsHidden) {
    // Where /proc cannot be read, kill() answers for an uncollected zombie as for a live
    // process; the exit notice alone can tell the exit, and the tool must believe it.
    Scratch base;
    make_folder(base / "mods.orig", {"a"});
    Sleeper sleeper(1000ms);  // collected only after 5 s
    const auto start = Clock::now();
    RunningProgram tool =
        start_tool({.env = {"PID=" + std::to_string(sleeper.pid()), "BASE_PATH=" + base.path().string()},
                    .hide_proc = true});
    std::thread collector([&] {
        std::this_thread::sleep_for(5s);
        sleeper.wait();
    });
    const ToolOutcome out = tool.finish();
    const auto took = Clock::now() - start;
    collector.join();
    if (out.exit_status == k_no_hiding) {
        GTEST_SKIP() << "needs root and a mount namespace of its own to hide /proc";
    }
    EXPECT_EQ(out.stderr_text, "");
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 4s) << "the tool waited for the zombie to be collected";
    EXPECT_EQ(tree(base.path()), k_restored);
}

TEST(Watch, SignalsDuringTheWait) {
    struct Case {
        int signal;
        int killed_by;  // 0: the tool goes on and does its job
    };
    // A hang-up of the launcher's terminal is ignored; a polite stop still stops a wait.
    for (const Case c : {Case{SIGHUP, 0}, Case{SIGTERM, SIGTERM}, Case{SIGINT, SIGINT}}) {
        const Watched w = watch(1500ms, SleeperThreads::One, [&](pid_t tool) {
            std::this_thread::sleep_for(300ms);
            ::kill(tool, c.signal);
        });
        EXPECT_EQ(w.out.signal, c.killed_by) << strsignal(c.signal);
        EXPECT_EQ(w.out.stderr_text, "") << strsignal(c.signal);
        const Tree untouched = {"mods.orig/", "mods.orig/a=a"};
        EXPECT_EQ(w.after, c.killed_by == 0 ? k_restored : untouched) << strsignal(c.signal);
        if (c.killed_by == 0) {
            EXPECT_EQ(w.out.exit_status, 0);
            EXPECT_GE(w.took, 1400ms);
        }
    }
}

TEST(Watch, WaitThatFailsDoesNotSpin) {
#if defined(__linux__)
    // With no descriptor allowed, waiting on the exit notice fails at once (poll gives
    // EINVAL) every time; the wait must fall back to its pauses, not busy-loop.
    long used = -1;
    auto starve_and_measure = [&](pid_t tool) {
        std::this_thread::sleep_for(200ms);
        const rlimit none{0, 0};
        ASSERT_EQ(::prlimit(tool, RLIMIT_NOFILE, &none, nullptr), 0) << std::strerror(errno);
        const long before = cpu_ticks(tool);
        std::this_thread::sleep_for(3s);
        used = cpu_ticks(tool) - before;
    };
    // LeakSanitizer needs descriptors of its own at exit.
    const Watched w = watch(3500ms, SleeperThreads::One, starve_and_measure, {"ASAN_OPTIONS=detect_leaks=0"});
    EXPECT_LE(used, 10) << "clock ticks of CPU in 3 s";
    EXPECT_GE(used, 0);
    EXPECT_EQ(w.out.stderr_text, "");
    EXPECT_EQ(w.after, k_restored);
#else
    GTEST_SKIP() << "needs prlimit(2) and /proc to limit and measure the running tool";
#endif
}

}  // namespace
}  // namespace tovrel::test
