// Running the built tool, and short-lived helper processes, under test control.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tovrel::testing {

enum class StderrTo { Pipe, Terminal, ClosedPipe };

struct ToolRun {
    std::vector<std::string> env;  // "NAME=value"; nothing else is inherited but sanitizer options
    std::vector<std::string> args;
    std::vector<std::string> wrapper;  // a command that runs the tool, such as strace with its options
    std::string cwd;                   // the tool's working folder; empty: the tests' own
    StderrTo stderr_to = StderrTo::Pipe;
    bool unprivileged = false;  // run as tool_user() (see scratch.hpp)
    std::chrono::seconds timeout{60};
    std::optional<rlim_t> address_space;  // RLIMIT_AS in bytes, set just before exec
};

struct ToolOutcome {
    int exit_status = -1;  // -1 unless the tool exited normally
    int signal = 0;        // the signal that ended it, if any
    bool timed_out = false;
    std::string stderr_text;
};

// Runs the tool binary with exactly `run.env` and waits for it to end.
ToolOutcome run_tool(const ToolRun& run);

// A program started in the background, as run_program starts it; killed and collected
// on destruction unless finish() collected it first.
class RunningProgram {
  public:
    RunningProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const ToolRun& run);
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;
    ~RunningProgram();

    pid_t pid() const { return m_pid; }
    // Reads standard error to its end, then waits for the program to end (killing it
    // at the time limit).
    ToolOutcome finish();

  private:
    pid_t m_pid = -1;
    int m_read_fd = -1;
    std::chrono::steady_clock::time_point m_deadline;
    bool m_finished = false;
};

// The tool started in the background, as run_tool starts it.
RunningProgram start_tool(const ToolRun& run);

// Runs any program (`argv[0]` a full path) with exactly `env`, as `run` says for its
// standard error, user, folder and time limit; `run.env`, `args` and `wrapper` are unused.
ToolOutcome run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                        const ToolRun& run = {});

// The built tool; for unprivileged runs, a copy that tool_user() can execute.
std::string tool_binary(bool unprivileged = false);

// strace with `options` (such as "-e", "inject=rename:error=EXDEV") as a wrapper for
// ToolRun, its own output discarded; nothing when strace is missing or cannot trace.
std::optional<std::vector<std::string>> strace_wrapper(const std::vector<std::string>& options);

// Runs the tool watching `pid` over the base folder `base` under strace with
// `options`, in which "{alt}" and "{saved}" stand for base's varnok-mods and mods.orig;
// nothing when strace cannot be had. LeakSanitizer cannot work under ptrace, so it is
// switched off.
std::optional<ToolOutcome> traced_run(const std::filesystem::path& base, std::vector<std::string> options,
                                      pid_t pid);
std::optional<ToolOutcome> traced_run(const std::filesystem::path& base,
                                      const std::vector<std::string>& options);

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

// Replaces each 20-character timestamp "YYYY-MM-DDTHH:MM:SSZ" by "<time>".
std::string mask_timestamps(const std::string& text);

// The short form of an operating-system error, from the platform's own strerror text.
std::string os_error(int code);

// The line of a record, as mask_timestamps leaves it: "[<time> ERROR tovrel] " and the
// message with its continuation indents. `level` is "ERROR" or "WARN ".
std::string record_line(const std::string& level, const std::string& message);

}  // namespace tovrel::testing
