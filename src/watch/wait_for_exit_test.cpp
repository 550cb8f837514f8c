#include "watch/wait_for_exit.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <thread>

#include "support/child.hpp"
#include "watch/process_probe.hpp"

namespace tovrel::watch {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Clock::duration time_to_wait_for(std::int32_t pid) {
    const auto start = Clock::now();
    wait_for_exit(pid);
    return Clock::now() - start;
}

TEST(WaitForExit, GoneAtOnceWithoutAPause) {
    for (std::int32_t pid : {testing::vanished_pid(), 0, -1, INT_MIN}) {
        EXPECT_LT(time_to_wait_for(pid), 1s) << pid;
    }
}

TEST(ProcessProbe, LiveProcessIsPresent) {
    EXPECT_TRUE(process_present(::getpid()));
    testing::Sleeper sleeper(10s);
    EXPECT_TRUE(process_present(sleeper.pid()));
    EXPECT_EQ(process_is_zombie(sleeper.pid()), false);
}

TEST(ProcessProbe, ZombieCountsAsGone) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    // Not collected yet: the child stays a zombie until waitpid below.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(process_present(child));
    EXPECT_LT(time_to_wait_for(child), 1s);
    ::waitpid(child, nullptr, 0);
}

TEST(WaitForExit, ReturnsOnlyAfterTheProcessExited) {
    testing::Sleeper sleeper(1s);
    // Collect the child the moment it exits, so the probe meets a process that is
    // really gone, not a zombie.
    std::thread collector([&] { sleeper.wait(); });
    const auto waited = time_to_wait_for(sleeper.pid());
    collector.join();
    EXPECT_GE(waited, 900ms);
    EXPECT_LT(waited, 6s);
}

void ignore_signal(int) {}

TEST(WaitForExit, SignalDuringAPauseDoesNotShortenIt) {
    struct sigaction action {};
    action.sa_handler = ignore_signal;  // no SA_RESTART: nanosleep sees EINTR
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    testing::Sleeper sleeper(100ms);
    std::thread collector([&] { sleeper.wait(); });
    const pthread_t waiter = ::pthread_self();
    std::thread interrupter([waiter] {
        std::this_thread::sleep_for(1s);
        ::pthread_kill(waiter, SIGUSR1);
    });
    // The first probe finds the process, the pause then lasts its full 2 seconds even
    // though the signal comes after 1; the next probe finds the process gone.
    const auto waited = time_to_wait_for(sleeper.pid());
    interrupter.join();
    collector.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_GE(waited, 1900ms);
    EXPECT_LT(waited, 8s);
}

}  // namespace
}  // namespace tovrel::watch
