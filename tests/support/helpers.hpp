// Helper processes for the tests: processes to watch, ids of processes that are gone,
// and what the tests read of a running process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/tool_run.hpp"

namespace tovrel::test {

// How a Sleeper's life ends: by an exit of the whole process, or with its main thread
// gone at once (pthread_exit) while a second thread lives on for the rest of `life`.
enum class SleeperThreads { One, MainExitsFirst };

// A child process that sleeps for `life`, then exits; reaped by wait() or on destruction.
class Sleeper {
  public:
    explicit Sleeper(std::chrono::milliseconds life, SleeperThreads threads = SleeperThreads::One);
    Sleeper(const Sleeper&) = delete;
    Sleeper& operator=(const Sleeper&) = delete;
    ~Sleeper();

    pid_t pid() const { return m_pid; }
    // Blocks until the child has exited and collects it.
    void wait();
    // Whether the child has not exited yet (every thread of it still counts); it is left
    // for wait() to collect.
    bool running() const;

  private:
    pid_t m_pid = -1;
    bool m_collected = false;
};

// Calls `row(i)` for each i below `count`, all at once, in threads of their own: for
// rows of a table that each wait or hold for seconds. In a sanitizer build they run one
// after another: its allocator is not ready for a fork while other threads allocate, and
// a child could hang before it execs.
template <typename Row>
void at_once(std::size_t count, Row row) {
    if (k_sanitized) {
        for (std::size_t i = 0; i < count; ++i) {
            row(i);
        }
        return;
    }
    std::vector<std::thread> rows;
    for (std::size_t i = 0; i < count; ++i) {
        rows.emplace_back(row, i);
    }
    for (std::thread& running : rows) {
        running.join();
    }
}

// The full path of the program `name` on PATH (/usr/bin:/bin when PATH is unset), if
// there is one that can be executed.
std::optional<std::string> find_program(std::string_view name);

// The id of a process that has already exited and been collected.
pid_t vanished_pid();

// The id of the child process of `parent` that runs the tool (under a wrapper such as
// strace, which starts short-lived helpers of its own too), waiting up to `patience` for
// it to appear; -1 when none did.
pid_t tool_child_of(pid_t parent, std::chrono::milliseconds patience = std::chrono::milliseconds(5000));

// User plus system CPU time of a running process so far, in clock ticks; -1 when it
// cannot be read.
long cpu_ticks(pid_t pid);

// The states a test waits for, read from /proc (Linux); each polls until the state holds
// or `patience` has passed, and tells whether it held.

// The process is held in one of the system calls numbered `numbers` (a call that
// strace's delay_enter holds, say), as /proc/<pid>/syscall tells.
bool wait_until_in_syscall(pid_t pid, const std::vector<long>& numbers, std::chrono::milliseconds patience);

// The process is waiting for a flock(2) that someone else holds, or holds one itself
// (/proc/locks).
enum class LockState { Waiting, Holding };
bool wait_until_lock_state(pid_t pid, LockState state, std::chrono::milliseconds patience);

// The tool sits in its wait for the watched process: blocked in the exit notice's wait
// or in a pause. Where /proc cannot tell (macOS), it is given 300 ms to get there.
bool wait_until_in_its_wait(pid_t tool, std::chrono::milliseconds patience);

// Whether wait_until_in_its_wait can see a tool that runs as another user: /proc shows the
// calls of another user's process only to a holder of CAP_SYS_PTRACE, which a container's
// root may lack.
bool sees_waits_of_other_users();

// The process's main thread has exited while others still run: state Z with more than
// one thread in /proc/<pid>/stat.
bool wait_until_main_thread_gone(pid_t pid, std::chrono::milliseconds patience);

}  // namespace tovrel::test
