// Helper processes for the tests: processes to watch, ids of processes that are gone,
// and what the tests read of a running process.
#pragma once

#include <sys/types.h>

#include <chrono>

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

  private:
    pid_t m_pid = -1;
    bool m_collected = false;
};

// The id of a process that has already exited and been collected.
pid_t vanished_pid();

// The id of the first child process of `parent` (the tool under a wrapper such as
// strace), waiting up to `patience` for it to appear; -1 when none did.
pid_t child_of(pid_t parent, std::chrono::milliseconds patience = std::chrono::milliseconds(5000));

// User plus system CPU time of a running process so far, in clock ticks; -1 when it
// cannot be read.
long cpu_ticks(pid_t pid);

}  // namespace tovrel::test
