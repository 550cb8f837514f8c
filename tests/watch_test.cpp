// The binary waits silently while the watched process lives, and ends soon after it
// exits; what the launcher's world does meanwhile (signals, resource limits) changes
// neither.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "support/helpers.hpp"
#include "support/injection.hpp"
#include "support/scratch.hpp"
#include "support/tool_run.hpp"

namespace tovrel::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Tree = std::vector<std::string>;

const Tree k_restored = {"mods/", "mods/a=a"};

// What the tool watches: a Sleeper of `life`, over a base folder that holds only
// mods.orig/a. A Sleeper whose main thread exits first is watched only once it is in that
// state, so the tool's first probe meets it there.
struct Watching {
    std::chrono::milliseconds life;
    SleeperThreads threads = SleeperThreads::One;
    std::vector<std::string> env;                          // beside PID and BASE_PATH
    bool unprivileged = false;                             // the tool runs as tool_user()
    std::vector<Injection> injections;                     // faults injected into the tool, if any
    bool proc_calls_it_a_zombie = false;                   // see ToolRun
    std::optional<std::chrono::milliseconds> alarm_every;  // see ToolRun
    std::vector<int> blocked_signals;                      // see ToolRun
    std::vector<int> ignored_signals;                      // see ToolRun
};

struct Watched {
    ToolOutcome out;
    Clock::duration took;  // from the Sleeper's start to the tool's end
    Tree after;
    bool skipped = false;          // faults were asked for and nothing here can inject them
    Clock::duration after_exit{};  // from the Sleeper's exit to the tool's end
};

// Why `how` cannot be watched here, if it cannot.
std::optional<std::string> cannot_watch(const Watching& how) {
    if (!how.injections.empty() && !preferred_injector()) {
        return k_no_injector;
    }
    if (how.unprivileged && (::geteuid() != 0 || !permissions_bind_tool())) {
        return "needs root, to watch a process of root's as another user (\"nobody\")";
    }
    if (how.unprivileged && !sees_waits_of_other_users()) {
        return "needs CAP_SYS_PTRACE, to see in /proc the wait of a tool run as another user";
    }
#if !defined(__linux__)
    if (how.threads == SleeperThreads::MainExitsFirst) {
        return "needs /proc to see the main thread gone before the tool starts";
    }
#endif
    if (how.proc_calls_it_a_zombie && (::geteuid() != 0 || k_sanitized || emulated())) {
        return "needs root and a mount namespace of its own for a /proc of its making, and a tool that "
               "runs without the real one (neither a sanitizer build nor one under an emulator)";
    }
    return std::nullopt;
}

const Tree k_untouched = {"mods.orig/", "mods.orig/a=a"};

// `meanwhile` gets the tool's process id once it runs. The Sleeper is collected the
// moment it exits. Once the tool sits in its wait, and while the Sleeper still runs, no
// folder may have moved: a tool that did its job before or during the wait fails here,
// as does a fault asked for that never fired.
template <typename Meanwhile>
Watched watch(const Watching& how, Meanwhile meanwhile) {
    if (!how.injections.empty() && (how.unprivileged || !how.env.empty())) {
        // An injected run takes the tool's environment and user as the harness makes them.
        throw std::logic_error("faults are injected only into a plain run of the tool");
    }
    const std::optional<Injector> injector = preferred_injector();
    if (!how.injections.empty() && !injector) {
        return {.out = {}, .took = {}, .after = {}, .skipped = true};
    }
    Scratch base;
    make_folder(base / "mods.orig", {"a"});
    // For an unprivileged tool: a folder moves only with the right to write in it and in
    // the folder that holds it.
    give_to_tool_user(base.path());
    give_to_tool_user(base / "mods.orig");
    Sleeper sleeper(how.life, how.threads);
    const auto start = Clock::now();
    if (how.threads == SleeperThreads::MainExitsFirst && !wait_until_main_thread_gone(sleeper.pid(), 5s)) {
        ADD_FAILURE() << "the main thread of the watched process never left";
    }
    Clock::time_point exited;
    std::thread collector([&] {
        sleeper.wait();
        exited = Clock::now();
    });
    std::vector<std::string> env = {"PID=" + std::to_string(sleeper.pid()),
                                    "BASE_PATH=" + base.path().string()};
    env.insert(env.end(), how.env.begin(), how.env.end());
    // Once the tool sits in its wait, the folders are looked at; then `meanwhile`.
    const auto look_then_meanwhile = [&](pid_t tool_pid) {
        if (tool_pid <= 0 || !wait_until_in_its_wait(tool_pid, 5s)) {
            ADD_FAILURE() << "the tool never sat in its wait";
        }
        const Tree while_waiting = tree(base.path());
        if (sleeper.running()) {
            EXPECT_EQ(while_waiting, k_untouched) << "a folder moved while the watched process ran";
        } else {
            ADD_FAILURE() << "the watched process ended before the tool was seen waiting";
        }
        meanwhile(tool_pid);
    };
    ToolOutcome out;
    if (how.injections.empty()) {
        RunningProgram tool = start_tool({.env = env,
                                          .unprivileged = how.unprivileged,
                                          .alarm_every = how.alarm_every,
                                          .blocked_signals = how.blocked_signals,
                                          .ignored_signals = how.ignored_signals,
                                          .proc_calls_it_a_zombie = how.proc_calls_it_a_zombie});
        look_then_meanwhile(tool.pid());
        out = tool.finish();
    } else if (injector) {
        InjectedRun tool(*injector, base.path(), how.injections, sleeper.pid());
        look_then_meanwhile(tool.tool_pid());
        const InjectedOutcome injected = tool.finish();
        out = injected.tool;
        for (std::size_t i = 0; i < how.injections.size(); ++i) {
            EXPECT_GT(injected.fired.at(i), 0) << "fault " << i << " never fired";
        }
    }
    const auto ended = Clock::now();
    Watched watched{out, ended - start, {}};
    collector.join();
    watched.after_exit = ended - exited;
    watched.after = tree(base.path());
    return watched;
}

// A row of the table below: a process that is there although something may say otherwise.
struct GoneRow {
    const char* what;
    Watching how;
};

const std::vector<GoneRow>& gone_rows() {
    const auto refused = [](const char* error) {
        return std::vector<Injection>{{.call = calls::probe, .error = error}};
    };
    static const std::vector<GoneRow> rows = {
        {"a process that exits", {.life = 2500ms}},
        // A game whose main thread has called pthread_exit while another thread runs on.
        {"its main thread gone first", {.life = 1500ms, .threads = SleeperThreads::MainExitsFirst}},
        // The same where no exit notice can be armed (a kernel before 5.3, a filter that
        // refuses pidfd_open): /proc's thread count alone tells that the process lives on.
        {"its main thread gone first, the notice refused",
         {.life = 1500ms,
          .threads = SleeperThreads::MainExitsFirst,
          .injections = {{.call = calls::exit_notice, .error = "ENOSYS"}}}},
        // A game run by another user: kill() answers EPERM.
        {"a process the tool may not signal", {.life = 1500ms, .unprivileged = true}},
        {"each probe refused with EPERM", {.life = 1500ms, .injections = refused("EPERM")}},
        {"each probe refused with EACCES", {.life = 1500ms, .injections = refused("EACCES")}},
        {"each probe refused with ENOSYS", {.life = 1500ms, .injections = refused("ENOSYS")}},
        {"each probe refused with EINVAL", {.life = 1500ms, .injections = refused("EINVAL")}},
        {"the notice refused with ESRCH",
         {.life = 3500ms, .injections = {{.call = calls::exit_notice, .error = "ESRCH", .when = 1}}}},
    };
    return rows;
}

// The tool waits silently while the process lives, and ends soon after it exits, with its
// job done only then; each row shows a process that is there although something may say
// otherwise. A probe refused in a way that says nothing of the process counts it there,
// and the exit notice tells when it has gone. A notice that cannot be armed because the
// process is on its way out (ESRCH) brings quick probes for a moment; a process that
// lives on beyond them is still waited for. Each row a test of its own, so that a row that
// cannot run here skips alone. How soon the tool ends is counted from the exit, not from
// the start, which a loaded machine may make slow: within a pause (2 s) and a probe.
class OnlyAProcessThatIsGone : public ::testing::TestWithParam<std::size_t> {};

TEST_P(OnlyAProcessThatIsGone, EndsTheWait) {
    const GoneRow& row = gone_rows().at(GetParam());
    if (const auto why = cannot_watch(row.how)) {
        GTEST_SKIP() << *why;
    }
    // The copy of the tool that another user runs is written before the row forks.
    tool_binary(true);
    const Watched w = watch(row.how, [](pid_t) {});
    EXPECT_EQ(w.out.exit_status, 0);
    EXPECT_EQ(w.out.stderr_text, "");
    EXPECT_GE(w.took, row.how.life - 100ms) << "the tool took the process for gone";
    EXPECT_LT(w.after_exit, 3s) << "the tool ended that long after the process";
    EXPECT_EQ(w.after, k_restored);
}

INSTANTIATE_TEST_SUITE_P(Watch, OnlyAProcessThatIsGone, ::testing::Range<std::size_t>(0, gone_rows().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return parameter_name(gone_rows().at(info.param).what);
                         });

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

// What /proc tells the tool of the process it watches, where that is not the truth.
enum class ProcSays {
    Nothing,           // an empty /proc; the process is left a zombie, uncollected, once it exits
    ItIsAZombie,       // a /proc of the tool's own that calls the live process a zombie
    OfAnotherProcess,  // a pid namespace of the tool's own without a /proc of its own
};

struct ProcRow {
    const char* what;
    ProcSays proc;
    std::chrono::milliseconds life;
    std::chrono::milliseconds ends_within;  // how soon after the exit the tool must end
    bool notice_refused = false;            // pidfd_open refused with ENOSYS (a seccomp filter)
};

const std::vector<ProcRow>& proc_rows() {
    static const std::vector<ProcRow> rows = {
        {"a hidden /proc, the zombie left uncollected", ProcSays::Nothing, 1500ms, 3s},
        {"a /proc that calls it a zombie", ProcSays::ItIsAZombie, 1500ms, 3s},
        {"a pid namespace without a /proc of its own", ProcSays::OfAnotherProcess, 1500ms, 4500ms},
        {"a pid namespace without a /proc of its own, the notice refused", ProcSays::OfAnotherProcess, 1500ms,
         4500ms, true},
    };
    return rows;
}

struct ProcWatched {
    Watched watched;
    std::optional<std::string> skipped;  // why the row could not be set up here
};

// Where /proc cannot be read, kill() answers for an uncollected zombie as for a live
// process. The process is collected once the tool has ended, or 5 s after its exit,
// whichever comes first: a tool that waited for the zombie to be collected ends only
// after those 5 s.
ProcWatched watch_without_proc(std::chrono::milliseconds life) {
    Scratch base;
    make_folder(base / "mods.orig", {"a"});
    Sleeper sleeper(life);
    const auto start = Clock::now();
    RunningProgram tool =
        start_tool({.env = {"PID=" + std::to_string(sleeper.pid()), "BASE_PATH=" + base.path().string()},
                    .hide_proc = true});
    std::mutex mutex;
    std::condition_variable changed;
    bool tool_ended = false;
    Clock::time_point exited;
    std::thread collector([&] {
        siginfo_t info{};
        // WNOWAIT tells of the exit and leaves the zombie where it is.
        while (::waitid(P_PID, static_cast<id_t>(sleeper.pid()), &info, WEXITED | WNOWAIT) != 0 &&
               errno == EINTR) {
        }
        std::unique_lock lock(mutex);
        exited = Clock::now();
        changed.wait_for(lock, 5s, [&] { return tool_ended; });
        sleeper.wait();
    });
    const bool in_its_wait = wait_until_in_its_wait(tool.pid(), 5s);
    const Tree while_waiting = tree(base.path());
    const bool ran_on = sleeper.running();
    const ToolOutcome out = tool.finish();
    const auto ended = Clock::now();
    {
        const std::lock_guard lock(mutex);
        tool_ended = true;
    }
    changed.notify_all();
    collector.join();
    if (out.exit_status == k_no_hiding) {
        return {.watched = {}, .skipped = "needs root and a mount namespace of its own to hide /proc"};
    }
    EXPECT_TRUE(in_its_wait) << "the tool never sat in its wait";
    if (ran_on) {
        EXPECT_EQ(while_waiting, k_untouched) << "a folder moved while the watched process ran";
    } else {
        ADD_FAILURE() << "the watched process ended before the tool was seen waiting";
    }
    return {.watched = {.out = out,
                        .took = ended - start,
                        .after = tree(base.path()),
                        .after_exit = ended - exited},
            .skipped = std::nullopt};
}

// A game and the tool in a pid namespace of their own without a /proc of their own
// (`unshare -pf` without --mount-proc, some sandboxes): there /proc/<pid> is another
// process, of the namespace around them, and here a zombie. The game starts after the
// run does, so the time from the start less its life is as long as the time from its
// exit, or longer.
ProcWatched watch_in_own_pid_namespace(std::chrono::milliseconds life, bool notice_refused) {
    Scratch base;
    make_folder(base / "mods.orig", {"a"});
    const auto start = Clock::now();
    const ToolOutcome out = run_tool({.env = {"BASE_PATH=" + base.path().string()},
                                      .timeout = 20s,
                                      .refuse_pidfd_open = notice_refused,
                                      .watched_in_own_pid_namespace = life});
    const auto took = Clock::now() - start;
    if (out.exit_status == k_no_namespace || out.exit_status == k_no_seccomp) {
        return {
            .watched = {},
            .skipped = "needs root, pid and mount namespaces of its own (unshare(2)) and a seccomp filter"};
    }
    EXPECT_NE(out.exit_status, k_no_zombie) << "no zombie where the game's id points";
    return {.watched = {.out = out, .took = took, .after = tree(base.path()), .after_exit = took - life},
            .skipped = std::nullopt};
}

// Whatever /proc says of the process, the tool believes its exit only from the exit
// notice, or from a /proc that is its own and tells of it: it ends soon after the exit,
// and not before, with its job done only then. Each row a test of its own, so that a row
// that cannot be set up here skips alone.
class WhateverProcSays : public ::testing::TestWithParam<std::size_t> {};

TEST_P(WhateverProcSays, OnlyTheExitEndsTheWait) {
    const ProcRow& row = proc_rows().at(GetParam());
    ProcWatched run;
    switch (row.proc) {
        case ProcSays::Nothing:
            if (::geteuid() != 0 || k_sanitized || emulated()) {
                GTEST_SKIP() << "needs root and a mount namespace of its own to hide /proc, and a tool that "
                                "runs without /proc (neither a sanitizer build nor one under an emulator)";
            }
            run = watch_without_proc(row.life);
            break;
        case ProcSays::ItIsAZombie: {
            const Watching how{.life = row.life, .proc_calls_it_a_zombie = true};
            if (const auto why = cannot_watch(how)) {
                GTEST_SKIP() << *why;
            }
            run.watched = watch(how, [](pid_t) {});
            break;
        }
        case ProcSays::OfAnotherProcess:
            run = watch_in_own_pid_namespace(row.life, row.notice_refused);
            break;
    }
    if (run.skipped) {
        GTEST_SKIP() << *run.skipped;
    }
    const Watched& w = run.watched;
    EXPECT_EQ(w.out.exit_status, 0);
    EXPECT_EQ(w.out.stderr_text, "");
    EXPECT_GE(w.took, row.life - 100ms) << "the tool took the process for gone";
    EXPECT_LT(w.after_exit, row.ends_within) << "the tool ended that long after the process";
    EXPECT_EQ(w.after, k_restored);
}

INSTANTIATE_TEST_SUITE_P(Watch, WhateverProcSays, ::testing::Range<std::size_t>(0, proc_rows().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return parameter_name(proc_rows().at(info.param).what);
                         });

TEST(Watch, SignalsDuringTheWait) {
    struct Case {
        const char* what;
        int signal;     // sent to the tool 300 ms in; 0: none
        int killed_by;  // 0: the tool goes on and does its job
        std::optional<std::chrono::milliseconds> alarm_every;
        std::vector<int> blocked_signals = {};  // handed down so
        std::vector<int> ignored_signals = {};  // handed down so
    };
    // A hang-up of the launcher's terminal is ignored; a polite stop still stops a wait.
    // SIGALRM, whether sent or rung by an interval timer that the launcher left armed
    // across exec, ends nothing: the timer's first ring comes 200 ms in, before the tool
    // writes anything. The rows run at once.
    const Case cases[] = {
        {"SIGHUP", SIGHUP, 0, std::nullopt},
        {"SIGTERM", SIGTERM, SIGTERM, std::nullopt},
        {"SIGINT", SIGINT, SIGINT, std::nullopt},
        {"SIGALRM", SIGALRM, 0, std::nullopt},
        {"an interval timer handed down", 0, 0, 100ms},
        // A stop handed down blocked or ignored stays so, through the wait and after the
        // renames, whose own holding lets go of nothing the launcher chose.
        {"SIGTERM handed down blocked", SIGTERM, 0, std::nullopt, {SIGTERM}},
        {"SIGINT handed down ignored", SIGINT, 0, std::nullopt, {}, {SIGINT}},
    };
    std::vector<Watched> watched(std::size(cases));
    at_once(std::size(cases), [&](std::size_t i) {
        SCOPED_TRACE(cases[i].what);
        watched[i] = watch({.life = 1500ms,
                            .alarm_every = cases[i].alarm_every,
                            .blocked_signals = cases[i].blocked_signals,
                            .ignored_signals = cases[i].ignored_signals},
                           [&](pid_t tool) {
                               if (cases[i].signal != 0) {
                                   std::this_thread::sleep_for(300ms);
                                   ::kill(tool, cases[i].signal);
                               }
                           });
    });
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const Watched& w = watched[i];
        EXPECT_EQ(w.out.signal, c.killed_by) << c.what;
        EXPECT_EQ(w.out.stderr_text, "") << c.what;
        EXPECT_EQ(w.after, c.killed_by == 0 ? k_restored : k_untouched) << c.what;
        if (c.killed_by == 0) {
            EXPECT_EQ(w.out.exit_status, 0) << c.what;
            EXPECT_GE(w.took, 1400ms) << c.what;
        }
    }
}

TEST(Watch, WaitThatFailsDoesNotSpin) {
    if (emulated()) {
        GTEST_SKIP() << "needs to limit and measure the tool itself, not its emulator";
    }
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
    const Watched w = watch({.life = 3500ms, .env = {"ASAN_OPTIONS=detect_leaks=0"}}, starve_and_measure);
    EXPECT_LE(used, 10) << "clock ticks of CPU in 3 s";
    EXPECT_GE(used, 0);
    EXPECT_EQ(w.out.stderr_text, "");
    EXPECT_EQ(w.after, k_restored);
#else
    GTEST_SKIP() << "needs prlimit(2) and /proc to limit and measure the running tool";
#endif
}

#if defined(__linux__)
// How often the process has given up the CPU so far, by its own wait or by the scheduler
// (/proc/<pid>/status); -1 when that cannot be read.
long context_switches(pid_t pid) {
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    long total = -1;
    for (std::string line; std::getline(status, line);) {
        for (const std::string_view name : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
            if (line.starts_with(name)) {
                total = std::max(total, 0L) + std::stol(line.substr(name.size()));
            }
        }
    }
    return total;
}
#endif

TEST(Watch, ATimerHandedDownDoesNotWakeTheWait) {
    if (emulated()) {
        GTEST_SKIP() << "needs to count the wake-ups of the tool itself, not of its emulator";
    }
#if defined(__linux__)
    // An interval timer (ITIMER_REAL) that the launcher left ringing every 10 ms changes
    // no outcome once SIGALRM's handler is installed, but a timer left running would wake
    // the tool from its wait at every ring, some 200 times in 2 s: it must be stopped, and
    // the wait wake only for its own deadline.
    long woken = -1;
    const auto count_wake_ups = [&](pid_t tool) {
        const long before = context_switches(tool);
        std::this_thread::sleep_for(2s);
        woken = context_switches(tool) - before;
        ASSERT_GE(before, 0) << "no context switches in /proc";
    };
    const Watched w = watch({.life = 3000ms, .alarm_every = 10ms}, count_wake_ups);
    EXPECT_LE(woken, 10) << "wake-ups in 2 s";
    EXPECT_GE(woken, 0);
    EXPECT_EQ(w.out.stderr_text, "");
    EXPECT_EQ(w.after, k_restored);
#else
    GTEST_SKIP() << "needs /proc to count the running tool's wake-ups";
#endif
}

}  // namespace
}  // namespace tovrel::test
