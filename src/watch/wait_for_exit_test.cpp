#include "watch/wait_for_exit.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "support/helpers.hpp"
#include "watch/exit_notice.hpp"
#include "watch/process_probe.hpp"

namespace tovrel::watch {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr ExitNotification k_modes[] = {ExitNotification::WhenAvailable, ExitNotification::Off};

Clock::duration time_to_wait_for(std::int32_t pid, ExitNotification mode = ExitNotification::WhenAvailable) {
    const auto start = Clock::now();
    wait_for_exit(pid, mode);
    return Clock::now() - start;
}

TEST(WaitForExit, GoneAtOnceWithoutAPause) {
    for (ExitNotification mode : k_modes) {
        // An id of 0 or below names no single process; the caller's own id would never go.
        for (std::int32_t pid : {test::vanished_pid(), 0, -1, INT_MIN, ::getpid()}) {
            EXPECT_LT(time_to_wait_for(pid, mode), 1s) << pid;
        }
    }
}

TEST(ProcessProbe, TheLockWaitsOnlyForTheLineOfParentsUpward) {
    // The test's parent, each process above it up to process 1, and process 1 itself
    // may be its launcher: its lock waits until they have gone. A process below it may
    // not, and neither may an id no process has; one that is gone at the start locks at
    // once without a read. Where the line cannot be read (no /proc of the test's own),
    // every live id but those gone at once may be a launcher.
    test::Sleeper child(10s);
    std::vector<std::int32_t> line;
    for (std::int32_t at = ::getppid(); at > 0 && line.size() < 64;) {
        line.push_back(at);
        const auto parent = parent_of(at);
        if (!parent) {
            break;
        }
        at = *parent;
    }
    const bool readable = parent_of(::getppid()).has_value();
    for (const std::int32_t ancestor : line) {
        EXPECT_TRUE(locks_after_the_wait(ancestor, true)) << ancestor;
    }
    EXPECT_TRUE(locks_after_the_wait(1, true));
    EXPECT_EQ(parent_of(child.pid()), readable ? std::optional<std::int32_t>(::getpid()) : std::nullopt);
    EXPECT_EQ(locks_after_the_wait(child.pid(), true), !readable) << "a child of the test";
    EXPECT_EQ(locks_after_the_wait(test::vanished_pid(), true), !readable) << "an id no process has";
    for (const std::int32_t ancestor : line) {
        EXPECT_FALSE(locks_after_the_wait(ancestor, false)) << ancestor << ", taken for gone";
    }
    for (const std::int32_t gone_at_once : {::getpid(), 0, -1, INT_MIN}) {
        EXPECT_FALSE(locks_after_the_wait(gone_at_once, true)) << gone_at_once;
    }
}

// A table of processes for the walk down a watched process's line: each id's children,
// and whether it holds the locked file open (nothing: its open files cannot be read).
// An id missing from `children` has none; one missing from `holds` holds nothing.
struct FakeTable {
    std::map<std::int32_t, std::optional<std::vector<std::int32_t>>> children;
    std::map<std::int32_t, std::optional<bool>> holds;
    // The ids whose open files the walk read, in order.
    std::vector<std::int32_t> read{};

    LineReader reader() {
        return {
            .children_of =
                [this](std::int32_t pid) {
                    const auto found = children.find(pid);
                    return found == children.end() ? std::vector<std::int32_t>{} : found->second;
                },
            .holds_the_file =
                [this](std::int32_t pid) {
                    read.push_back(pid);
                    const auto found = holds.find(pid);
                    return found == holds.end() ? std::optional<bool>(false) : found->second;
                },
        };
    }
};

TEST(ProcessProbe, ALineThatHoldsTheFileOpenMayWaitForIt) {
    // The watched process is 10; 20 is its parent, 11 and 12 its children, 13 a child of
    // 12. The tool itself holds the file open for its lock, wherever it is.
    const std::int32_t self = ::getpid();
    struct Row {
        const char* what;
        FakeTable table;
        bool waits;
    };
    const std::vector<Row> rows = {
        {"no process of the line holds it",
         {.children = {{20, {{10}}}, {10, {{11, 12}}}, {12, {{13}}}}},
         false},
        {"the watched process holds it", {.children = {{10, {{11}}}}, .holds = {{10, true}}}, true},
        {"a grandchild holds it",
         {.children = {{10, {{11, 12}}}, {12, {{13}}}}, .holds = {{13, true}}},
         true},
        {"only its parent holds it",
         {.children = {{20, {{10}}}, {10, {{11}}}}, .holds = {{20, true}}},
         false},
        {"only the tool holds it, below the watched process",
         {.children = {{10, {{11, self}}}}, .holds = {{self, true}}},
         false},
        {"a child of another user's", {.children = {{10, {{11, 12}}}}, .holds = {{12, std::nullopt}}}, true},
        {"children that cannot be listed", {.children = {{10, {{11}}}, {11, std::nullopt}}}, true},
        {"an id listed under its own child (reused)",
         {.children = {{10, {{11}}}, {11, {{10, 11, 0, -1}}}}},
         false},
    };
    for (const Row& row : rows) {
        FakeTable table = row.table;
        EXPECT_EQ(line_holds_open(10, table.reader()), row.waits) << row.what;
        // Each process is read at most once, and the tool not at all.
        std::vector<std::int32_t> read = table.read;
        std::sort(read.begin(), read.end());
        EXPECT_EQ(std::adjacent_find(read.begin(), read.end()), read.end()) << row.what;
        EXPECT_EQ(std::count(read.begin(), read.end(), self), 0) << row.what;
        EXPECT_EQ(std::count(read.begin(), read.end(), 20), 0) << row.what << ": read above the line";
    }
}

TEST(ProcessProbe, ALineWithoutEndIsTakenForOneThatMayWait) {
    // Each process has a child of its own, on and on: the walk stops, and cannot tell. The
    // ids grow from above the test's own, which the walk would pass over with what is
    // below it. A wide line of a thousand children, none holding the file, is read
    // through.
    std::int32_t asked = 0;
    const LineReader endless{
        .children_of =
            [&](std::int32_t pid) {
                // It does end, far past any bound, so that a walk without one fails
                // rather than hangs.
                ++asked;
                return std::optional<std::vector<std::int32_t>>(
                    asked < 100'000 ? std::vector<std::int32_t>{pid + 1} : std::vector<std::int32_t>{});
            },
        .holds_the_file = [](std::int32_t) { return std::optional<bool>(false); },
    };
    EXPECT_TRUE(line_holds_open(::getpid() + 1, endless));
    EXPECT_LT(asked, 100'000);

    // The test's own id is left out of the children, since the walk passes over it as the
    // tool's.
    FakeTable wide;
    std::vector<std::int32_t> children;
    for (std::int32_t child = 1000; children.size() < 1000; ++child) {
        if (child != ::getpid()) {
            children.push_back(child);
        }
    }
    wide.children[10] = children;
    EXPECT_FALSE(line_holds_open(10, wide.reader()));
    EXPECT_EQ(wide.read.size(), 1001U);
    wide.read.clear();
    wide.holds[children.back()] = true;
    EXPECT_TRUE(line_holds_open(10, wide.reader())) << "the last child holds it";
}

// The descriptors this process has open, as /proc/self/fd or /dev/fd lists them.
std::size_t open_descriptors() {
#if defined(__APPLE__)
    const char* folder = "/dev/fd";
#else
    const char* folder = "/proc/self/fd";
#endif
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) {
        ++count;
    }
    return count;
}

TEST(ProcessProbe, LeavesNoDescriptorOpen) {
    // Without an exit notice every probe reads the process table: one descriptor kept
    // each time would use up a soft limit of 1,024 within 35 minutes of waiting.
    test::Sleeper sleeper(10s);
    const std::size_t before = open_descriptors();
    for (int probe = 0; probe < 3000; ++probe) {
        ASSERT_TRUE(process_present(sleeper.pid())) << probe;
    }
    EXPECT_EQ(open_descriptors(), before);
}

TEST(ProcessProbe, ZombieCountsAsGone) {
    // The same child, first running, then exited and not collected yet: a zombie until
    // waitpid below, which the probe and the wait take for gone.
    int to_child[2];
    ASSERT_EQ(::pipe(to_child), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(to_child[1]);
        char go = 0;
        ::_exit(::read(to_child[0], &go, 1) >= 0 ? 0 : 1);
    }
    ::close(to_child[0]);
    EXPECT_TRUE(process_present(child));
    EXPECT_EQ(process_is_zombie(child), false);
    ::close(to_child[1]);  // the child reads the end of the pipe and exits
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(process_present(child));
    EXPECT_LT(time_to_wait_for(child), 1s);
    ::waitpid(child, nullptr, 0);
}

TEST(WaitForExit, ReturnsOnlyAfterTheProcessExited) {
    for (ExitNotification mode : k_modes) {
        test::Sleeper sleeper(1s);
        // Collect the child the moment it exits, so the probe meets a process that is
        // really gone, not a zombie.
        std::thread collector([&] { sleeper.wait(); });
        const auto waited = time_to_wait_for(sleeper.pid(), mode);
        collector.join();
        EXPECT_GE(waited, 900ms);
        EXPECT_LT(waited, 6s);
    }
}

TEST(WaitForExit, LooksNowAndThenUntilToldToStop) {
    // A look comes a quarter of a second into the wait, then ever further apart, so that a
    // wait of hours stays cheap; one that answers false is not made again. Neither makes
    // the wait last longer than the process.
    for (ExitNotification mode : k_modes) {
        for (const bool stop : {false, true}) {
            test::Sleeper sleeper(2500ms);
            std::thread collector([&] { sleeper.wait(); });
            WatchedProcess process = start_watching(sleeper.pid(), mode);
            int looks = 0;
            const auto start = Clock::now();
            wait_for_exit(process, [&] {
                ++looks;
                return !stop;
            });
            const auto waited = Clock::now() - start;
            collector.join();
            const bool notified =
                mode == ExitNotification::WhenAvailable && process.watched.notice.has_value();
            EXPECT_GE(looks, 1) << "stop " << stop;
            // With the notice: at 0.25 s and 1.25 s, the next not before 5.25 s; polling:
            // once a look is due, at the end of each 2 s pause.
            EXPECT_LE(looks, stop ? 1 : 2) << "notified " << notified;
            EXPECT_LT(waited, notified ? 3500ms : 6500ms);
        }
    }
}

TEST(ExitNotice, WakesWhenTheProcessExits) {
    for (const std::int32_t no_single_process : {0, -1}) {
        const NoticeWatch watched = ExitNotice::watch(no_single_process);
        EXPECT_FALSE(watched.notice.has_value()) << no_single_process;
        EXPECT_FALSE(watched.process_leaving) << no_single_process;
    }

    test::Sleeper sleeper(500ms);
    const NoticeWatch watched = ExitNotice::watch(sleeper.pid());
    if (!watched.notice) {
        GTEST_SKIP() << "this system gives no exit notification";
    }
    const ExitNotice& notice = *watched.notice;
    EXPECT_EQ(notice.wait(50ms), ExitNotice::Outcome::TimedOut) << "woke while the process still ran";
    EXPECT_EQ(notice.wait(10s), ExitNotice::Outcome::Exited);
    // The notice may come before the process is a zombie (macOS posts NOTE_EXIT first),
    // so the probe need only agree soon after.
    const auto deadline = Clock::now() + 5s;
    while (process_present(sleeper.pid()) && Clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_FALSE(process_present(sleeper.pid())) << "still present 5 s after the notice";
}

TEST(ExitNotice, AProcessThatIsGoneIsNoticedAsLeaving) {
    // The system refuses to watch a process it no longer has (ESRCH), which the wait
    // reads as a process on its way out; a kernel without the notice says nothing.
    const NoticeWatch watched = ExitNotice::watch(test::vanished_pid());
    EXPECT_FALSE(watched.notice.has_value());
    test::Sleeper sleeper(100ms);
    if (!ExitNotice::watch(sleeper.pid()).notice) {
        GTEST_SKIP() << "this system gives no exit notification";
    }
    EXPECT_TRUE(watched.process_leaving);
}

void ignore_signal(int) {}

struct Interruption {
    const char* what;
    Clock::duration life;          // of the watched child
    Clock::duration signal_after;  // from the start of the wait
    ExitNotification mode;
    int signal = SIGUSR1;
    std::optional<Clock::duration> every;  // then again this often, for as long as the wait lasts
    Clock::duration at_least;
};

// How long the wait takes for a child living `how.life`, with `how.signal` (caught by a
// handler without SA_RESTART, already in place, so that the pause sees EINTR) sent to the
// waiting thread after `how.signal_after`, and then every `how.every` until the wait
// returns.
Clock::duration wait_interrupted(const Interruption& how) {
    test::Sleeper sleeper(std::chrono::duration_cast<std::chrono::milliseconds>(how.life));
    std::thread collector([&] { sleeper.wait(); });
    const pthread_t waiter = ::pthread_self();
    std::mutex mutex;
    std::condition_variable changed;
    bool returned = false;
    std::thread interrupter([&] {
        std::unique_lock lock(mutex);
        auto next = Clock::now() + how.signal_after;
        while (!changed.wait_until(lock, next, [&] { return returned; })) {
            ::pthread_kill(waiter, how.signal);
            if (!how.every) {
                changed.wait(lock, [&] { return returned; });
                break;
            }
            next += *how.every;
        }
    });
    const auto waited = time_to_wait_for(sleeper.pid(), how.mode);
    {
        const std::lock_guard lock(mutex);
        returned = true;
    }
    changed.notify_all();
    interrupter.join();
    collector.join();
    return waited;
}

TEST(WaitForExit, SignalsDuringAPauseNeitherShortenNorLengthenIt) {
    // The first probe finds the process; a signal during the pause that follows neither
    // ends it early nor starts it over: a polling pause lasts its full 2 seconds, with the
    // remaining time that nanosleep stores back, and the next probe finds the process
    // gone; a wait on the exit notice ends with the exit. A pause started over at each
    // signal would last 3 s for the signal after 1 s, and 2.7 s for a SIGALRM every 0.9 s
    // (a launcher's interval timer, say).
    const Interruption rows[] = {
        {"a polling pause, a signal after 1 s", 100ms, 1s, ExitNotification::Off, SIGUSR1, std::nullopt,
         1900ms},
        {"a polling pause, SIGALRM every 0.9 s", 100ms, 900ms, ExitNotification::Off, SIGALRM, 900ms, 1900ms},
        {"a wait on the exit notice, a signal after 0.5 s", 1500ms, 500ms, ExitNotification::WhenAvailable,
         SIGUSR1, std::nullopt, 1400ms},
    };
    // The handlers for every row first, then the rows at once, each signalling its own
    // waiting thread.
    struct sigaction action {};
    action.sa_handler = ignore_signal;
    struct sigaction previous[2]{};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous[0]), 0);
    ASSERT_EQ(::sigaction(SIGALRM, &action, &previous[1]), 0);
    std::vector<Clock::duration> waited(std::size(rows));
    test::at_once(std::size(rows), [&](std::size_t i) { waited[i] = wait_interrupted(rows[i]); });
    ::sigaction(SIGUSR1, &previous[0], nullptr);
    ::sigaction(SIGALRM, &previous[1], nullptr);
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_GE(waited[i], rows[i].at_least) << rows[i].what;
        EXPECT_LT(waited[i], 2500ms) << rows[i].what;
    }
}

}  // namespace
}  // namespace tovrel::watch
