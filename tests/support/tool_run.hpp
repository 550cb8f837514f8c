// Running the built tool (and other programs) under test control: an environment made
// from nothing, standard error captured, a time limit.
#pragma once

#include <sys/resource.h>
#include <sys/time.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tovrel::test {

// FullPipe: a non-blocking pipe, already full, that is read only after
// ToolRun::full_pipe_read_after (never, when unset). FullBlockingPipe: the same, blocking.
// Either may leave some room (ToolRun::pipe_room) or have a page freed part-way
// (ToolRun::page_freed_after). BackgroundTerminal: a terminal set to
// `stty tostop`, whose session runs the program in a background process group, as
// `tovrel &` from an interactive shell runs it. StoppedTerminal: a terminal whose output
// is stopped, as Ctrl-S stops it, and never started again. File: ToolRun::stderr_file.
enum class StderrTo {
    Pipe,
    Terminal,
    ClosedPipe,
    FullPipe,
    FullBlockingPipe,
    BackgroundTerminal,
    StoppedTerminal,
    File
};

// Who takes in the orphans of the program started (ToolRun::orphans_to).
enum class Reaper { Whoever, Subreaper, FirstOfANamespace, TheProgramFirstOfANamespace };

struct ToolRun {
    std::vector<std::string> env;  // "NAME=value"; nothing else is inherited but sanitizer options
    std::vector<std::string> args;
    std::vector<std::string> wrapper;  // a command that runs the tool, such as strace with its options
    std::string cwd;                   // the tool's working folder; empty: the tests' own
    StderrTo stderr_to = StderrTo::Pipe;
    bool unprivileged = false;  // run as tool_user() (see scratch.hpp)
    std::chrono::seconds timeout{60};
    std::optional<rlim_t> address_space;     // RLIMIT_AS in bytes, set just before exec
    std::optional<rlim_t> file_size_limit;   // RLIMIT_FSIZE in bytes, set just before exec
    std::optional<rlim_t> file_size_hard;    // with file_size_limit: a hard limit above it, not the same
    std::optional<rlimit> descriptor_limit;  // RLIMIT_NOFILE, soft and hard, set just before exec
    bool watch_itself = false;               // PID set to the started program's own id
    std::string stdout_file;                 // standard output to this file, not a pipe
    bool stdout_reader_gone = false;         // standard output a pipe whose reader has closed it
    bool stdout_full = false;                // standard output a full non-blocking pipe, never read
    bool stdout_blocking = false;            // with stdout_full: a full blocking pipe instead
    std::string stderr_file;                 // with StderrTo::File: standard error to this file
    bool stderr_appended = false;            // that file opened for appending, kept as it is (2>>file)
    // The program run as root of a user namespace of its own, which maps its user id 0
    // to the user it would run as (tool_user() with `unprivileged`), as a rootless
    // container runs it: its user id is 0, yet it has no privilege outside. Where the
    // namespace cannot be made, the program is not started: status k_no_user_namespace.
    bool root_of_user_namespace = false;
    // With StderrTo::FullPipe or FullBlockingPipe: the pipe read to its end after this
    // long; `pipe_room` bytes (whole pages) read out of it before the program starts; one
    // page (4096 bytes) read out after `page_freed_after`, and no more.
    std::optional<std::chrono::milliseconds> full_pipe_read_after;
    std::size_t pipe_room = 0;
    std::optional<std::chrono::milliseconds> page_freed_after;
    int handed_down_fd = -1;    // a descriptor of the caller's, handed down as descriptor 3
    int handed_down_as = 3;     // or as this one (0, 1: in standard input's or output's place)
    bool stdin_closed = false;  // standard input closed, as a launcher may leave it; else /dev/null
    // close_range(2) refused with ENOSYS by a seccomp filter, as an old kernel or a
    // container profile refuses it (Linux). Where no filter can be set, the program is not
    // started: status k_no_seccomp.
    bool refuse_close_range = false;
    // pidfd_open(2) refused with ENOSYS the same way, as a kernel before 5.3 refuses it.
    bool refuse_pidfd_open = false;
    // An interval timer (ITIMER_REAL) left armed across exec, as a launcher may leave one,
    // first ringing 200 ms after it (once the program runs its own code) and then this
    // often; and SIGALRM handed down blocked.
    std::optional<std::chrono::milliseconds> alarm_every;
    bool alarm_blocked = false;
    // With alarm_every: the timer armed in place of ITIMER_REAL (ITIMER_VIRTUAL or
    // ITIMER_PROF, which count the program's CPU time), and its first ring in place of the
    // 200 ms.
    int alarm_timer = ITIMER_REAL;
    std::optional<std::chrono::microseconds> alarm_first;
    // Signals handed down blocked, as a launcher that blocked them for itself leaves them,
    // and handed down ignored, as `sh -c 'tovrel &'` hands SIGINT and SIGQUIT down.
    std::vector<int> blocked_signals;
    std::vector<int> ignored_signals;
    // Of blocked_signals, those already sent and pending when the program starts, as a
    // stop that came while the launcher held it off stays pending across exec.
    std::vector<int> pending_signals;
    // The program started in a pid namespace of its own that has no /proc of its own, as
    // `unshare -pf` without --mount-proc leaves it (Linux, root): the /proc it reads is that
    // of the namespace around it, where the id of the process it is to watch names a zombie.
    // That process, started beside it in its namespace, lives this long; PID is set to its
    // id. The namespace's first process (as a launcher there would) collects it. A program
    // ended by a signal there ends with status 128 plus the signal's number. Where the
    // namespaces cannot be made, the program is not started: status k_no_namespace; where
    // the zombie is not where it should be, status k_no_zombie.
    std::optional<std::chrono::milliseconds> watched_in_own_pid_namespace;
    // A mount namespace of its own with an empty /proc, as a sandbox that hides it makes;
    // needs root. Where it cannot be made, the program is not started: status k_no_hiding.
    bool hide_proc = false;
    // The same with a /proc of the system's own mounted with hidepid=2, which hides from a
    // user the processes of every other (Linux, root).
    bool proc_hidepid = false;
    // The same with a /proc that is the program's own (its self names the program) but
    // tells that the process PID names is a zombie with no thread left, as a /proc that is
    // wrong would tell.
    bool proc_calls_it_a_zombie = false;
    // Who takes in the program's children once it has gone, as a launcher's game and tool
    // are taken in when it leaves at once: whoever the system gives them to; a process
    // above the program that set PR_SET_CHILD_SUBREAPER, as a user's service manager or
    // `tini -s` does (Linux); or the first process of a pid namespace of its own, with a
    // /proc of its own, which the program and its children see as process 1 (Linux,
    // root). That process collects every orphan, and ends as the program did once none is
    // left. Or the program itself as that first process, process 1 to itself and its
    // children, whose exit ends every process of the namespace. Where it cannot be had,
    // the program is not started: status k_no_namespace.
    Reaper orphans_to = Reaper::Whoever;
};

// The exit statuses of a run whose hide_proc, refused call, resource limit, namespaces or
// user namespace could not be had; none is the 127 of a program that could not be executed.
constexpr int k_no_hiding = 125;
constexpr int k_no_seccomp = 124;
constexpr int k_no_limit = 123;
constexpr int k_no_namespace = 121;
constexpr int k_no_zombie = 120;
constexpr int k_no_user_namespace = 119;

struct ToolOutcome {
    int exit_status = -1;  // -1 unless the tool exited normally
    int signal = 0;        // the signal that ended it, if any
    bool timed_out = false;
    std::string stderr_text;
    std::string stdout_text;
};

// Whether the tool under test is a sanitizer build (the tests and their support are built with
// TOVREL_SANITIZED then), which cannot run without /proc.
#if defined(TOVREL_SANITIZED)
inline constexpr bool k_sanitized = true;
#else
inline constexpr bool k_sanitized = false;
#endif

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
    pid_t m_pid = -1;    // also its process group, which a time-out kills whole
    int m_read_fd = -1;  // its standard error
    int m_stdout_fd = -1;
    int m_unread_fd = -1;         // the reading end of a FullPipe, open but not read (yet)
    int m_stdout_unread_fd = -1;  // the same for a full standard output, never read
    std::optional<std::chrono::steady_clock::time_point> m_read_full_pipe_at;
    std::optional<std::chrono::steady_clock::time_point> m_free_page_at;
    std::chrono::steady_clock::time_point m_deadline;
    bool m_finished = false;
};

// The tool started in the background, as run_tool starts it.
RunningProgram start_tool(const ToolRun& run);

// Runs any program (`argv[0]` a full path) with exactly `env`, as `run` says for its
// standard error, user, folder and time limit; `run.env`, `args` and `wrapper` are unused.
ToolOutcome run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                        const ToolRun& run = {});

// The tool under test: TOVREL_TEST_BINARY when set (a release binary, say), else the one
// built beside the tests; for unprivileged runs, a copy that tool_user() can execute.
std::string tool_binary(bool unprivileged = false);

// The command that runs the tool for another architecture (TOVREL_TEST_EMULATOR, such as
// "qemu-aarch64-static -L /usr/aarch64-linux-gnu"), split at spaces; empty when the tool
// runs as it is. Tests that trace the tool, limit it or read its /proc entry skip when
// it is emulated: they would meet the emulator instead.
const std::vector<std::string>& emulator();
bool emulated();

}  // namespace tovrel::test
