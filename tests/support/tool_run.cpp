#include "support/tool_run.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "support/scratch.hpp"

#if defined(__linux__)
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cstddef>
#endif

namespace tovrel::test {

namespace {

std::vector<char*> c_strings(const std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (const std::string& s : strings) {
        out.push_back(const_cast<char*>(s.c_str()));
    }
    out.push_back(nullptr);
    return out;
}

struct Channel {
    int read_fd = -1;    // what the test reads (-1: nothing to read)
    int child_fd = -1;   // the child's standard error
    int unread_fd = -1;  // kept open and never read (FullPipe)
};

constexpr std::size_t k_page = 4096;

// Reads up to `bytes` of what is in the pipe that `fd` reads, without waiting for more.
void read_out(int fd, std::size_t bytes) {
    char buffer[k_page];
    while (bytes > 0) {
        const ssize_t n = ::read(fd, buffer, std::min(bytes, sizeof buffer));
        if (n <= 0) {
            return;
        }
        bytes -= static_cast<std::size_t>(n);
    }
}

Channel open_channel(StderrTo to, const std::string& file, std::size_t room = 0, bool appended = false) {
    if (to == StderrTo::File) {
        const int fd =
            ::open(file.c_str(), O_WRONLY | O_CREAT | (appended ? O_APPEND : O_TRUNC) | O_CLOEXEC, 0644);
        if (fd < 0) {
            throw std::runtime_error("cannot write " + file);
        }
        return {-1, fd};
    }
    if (to == StderrTo::Terminal || to == StderrTo::BackgroundTerminal || to == StderrTo::StoppedTerminal) {
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
            throw std::runtime_error("no pseudo-terminal");
        }
        const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
        termios modes{};
        ::tcgetattr(slave, &modes);
        modes.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // keep "\n" as it is written
        if (to == StderrTo::BackgroundTerminal) {
            modes.c_lflag |= TOSTOP;
        }
        ::tcsetattr(slave, TCSANOW, &modes);
        if (to == StderrTo::StoppedTerminal && ::tcflow(slave, TCOOFF) != 0) {
            throw std::runtime_error("cannot stop a terminal's output");
        }
        return {master, slave};
    }
    int fds[2];
    if (::pipe(fds) != 0) {
        throw std::runtime_error("no pipe");
    }
    if (to == StderrTo::ClosedPipe) {
        ::close(fds[0]);
        return {-1, fds[1]};
    }
    if (to == StderrTo::FullPipe || to == StderrTo::FullBlockingPipe) {
        ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
        // A page a write, so that each page read out leaves a page of room.
        const std::string filler(k_page, 'x');
        while (::write(fds[1], filler.data(), filler.size()) > 0) {
        }
        read_out(fds[0], room);
        if (to == StderrTo::FullBlockingPipe) {
            ::fcntl(fds[1], F_SETFL, 0);
        }
        return {-1, fds[1], fds[0]};
    }
    return {fds[0], fds[1]};
}

struct ChildOutputs {
    int stderr_fd;
    int stdout_fd;
};

// A private mount namespace in which /proc is an empty tmpfs.
bool hide_proc() {
#if defined(__linux__)
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("none", "/proc", "tmpfs", 0, nullptr) == 0;
#else
    return false;
#endif
}

// A private mount namespace whose /proc hides each user's processes from the others.
bool hide_other_users_processes() {
#if defined(__linux__)
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "hidepid=2") == 0;
#else
    return false;
#endif
}

// The value of the variable `name` in `env`, or empty.
std::string value_in(const std::vector<std::string>& env, const std::string& name) {
    for (const std::string& entry : env) {
        if (entry.starts_with(name + "=")) {
            return entry.substr(name.size() + 1);
        }
    }
    return {};
}

// ToolRun::proc_calls_it_a_zombie: /proc hidden, then /proc/self naming this process and
// a /proc/<pid>/stat of a zombie whose thread count (field 20) is 1.
bool proc_calls_it_a_zombie(const std::string& pid) {
    if (!hide_proc() || pid.empty() || ::symlink(std::to_string(::getpid()).c_str(), "/proc/self") != 0) {
        return false;
    }
    const std::string folder = "/proc/" + pid;
    std::string stat = pid + " (game) Z";
    for (int field = 1; field < 17; ++field) {
        stat += " 0";
    }
    stat += " 1 0 0\n";
    if (::mkdir(folder.c_str(), 0755) != 0) {
        return false;
    }
    const int fd = ::open((folder + "/stat").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const bool written =
        fd >= 0 && ::write(fd, stat.data(), stat.size()) == static_cast<ssize_t>(stat.size());
    ::close(fd);
    return written;
}

// A filter that refuses each of `calls` (system call numbers) with ENOSYS, as a kernel
// older than them does; false where none can be set.
bool refuse_calls(const std::vector<long>& calls) {
#if defined(__linux__)
    std::vector<sock_filter> filter = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<__u32>(offsetof(seccomp_data, nr)))};
    for (const long call : calls) {
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(call), 0, 1));
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)));
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
    (void)calls;
    return false;
#endif
}

// The calls that `run` asks to refuse; nothing where this system has none of them.
std::optional<std::vector<long>> refused_calls(const ToolRun& run) {
    std::vector<long> calls;
    if (run.refuse_close_range) {
#if defined(SYS_close_range)
        calls.push_back(SYS_close_range);
#else
        return std::nullopt;
#endif
    }
    if (run.refuse_pidfd_open) {
#if defined(SYS_pidfd_open)
        calls.push_back(SYS_pidfd_open);
#else
        return std::nullopt;
#endif
    }
    return calls;
}

// Ends this process as the one `status` describes ended: with its exit status, or by its
// signal (which the first process of a pid namespace cannot send itself: there, status
// 128 plus the signal's number).
[[noreturn]] void end_as(int status) {
    if (WIFSIGNALED(status) && ::getpid() != 1) {
        ::signal(WTERMSIG(status), SIG_DFL);
        ::kill(::getpid(), WTERMSIG(status));
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 126);
}

// Waits for `child` and ends as it did; with Others::Collected, every other child that ends
// meanwhile is collected too.
enum class Others { Left, Collected };
[[noreturn]] void end_with(pid_t child, Others others = Others::Left) {
    int status = 0;
    for (pid_t ended = 0; ended != child;) {
        ended = ::waitpid(others == Others::Collected ? -1 : child, &status, 0);
        if (ended < 0 && errno != EINTR) {
            ::_exit(126);
        }
    }
    end_as(status);
}

#if defined(__linux__)
// The state letter of /proc/<pid>/stat, or '?'.
char proc_state(pid_t pid) {
    const std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close_paren = text.rfind(')');
    return close_paren != std::string::npos && close_paren + 2 < text.size() ? text[close_paren + 2] : '?';
}
#endif

// ToolRun::watched_in_own_pid_namespace. An outer pid namespace with a /proc of its own
// holds a zombie as its process 2 (its first process never collects it); inside it, an
// inner namespace without one starts the watched process as its process 2 too, and then
// the program, which is left to return from here. Each process above waits for the one
// below and ends as it did.
void enter_pid_namespace_over_a_zombie(std::chrono::milliseconds life, std::vector<std::string>& env) {
#if defined(__linux__)
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        ::_exit(k_no_namespace);
    }
    if (const pid_t outer = ::fork(); outer != 0) {
        end_with(outer);
    }
    if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        ::_exit(k_no_namespace);
    }
    const pid_t zombie = ::fork();
    if (zombie == 0) {
        ::_exit(0);
    }
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT) != 0 ||
        ::unshare(CLONE_NEWPID) != 0) {
        ::_exit(k_no_namespace);
    }
    if (const pid_t inner = ::fork(); inner != 0) {
        end_with(inner);
    }
    const pid_t watched = ::fork();
    if (watched == 0) {
        std::this_thread::sleep_for(life);
        ::_exit(0);
    }
    if (watched != zombie || proc_state(watched) != 'Z') {
        ::kill(watched, SIGKILL);
        ::_exit(k_no_zombie);
    }
    if (const pid_t program = ::fork(); program != 0) {
        end_with(program, Others::Collected);
    }
    env.push_back("PID=" + std::to_string(watched));
#else
    (void)life;
    (void)env;
    ::_exit(k_no_namespace);
#endif
}

#if defined(__linux__)
// Waits for `child`, collecting every other process that ends meanwhile, until none is
// left, and ends as `child` did. Only a Linux reaper has orphans to collect.
[[noreturn]] void end_after_all(pid_t child) {
    int child_status = 0;
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(-1, &status, 0);
        if (ended == child) {
            child_status = status;
        } else if (ended < 0 && errno == ECHILD) {
            end_as(child_status);
        } else if (ended < 0 && errno != EINTR) {
            ::_exit(126);
        }
    }
}
#endif

// ToolRun::orphans_to: the reaper stays here, and the program goes on below it.
void enter_reaper(Reaper reaper) {
#if defined(__linux__)
    if (reaper == Reaper::Whoever) {
        return;
    }
    if (reaper == Reaper::Subreaper) {
        if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
            ::_exit(k_no_namespace);
        }
    } else {
        if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            ::_exit(k_no_namespace);
        }
        if (const pid_t first = ::fork(); first != 0) {
            end_with(first);
        }
        if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
            ::_exit(k_no_namespace);
        }
        if (reaper == Reaper::TheProgramFirstOfANamespace) {
            return;
        }
    }
    if (const pid_t program = ::fork(); program != 0) {
        end_after_all(program);
    }
#else
    if (reaper != Reaper::Whoever) {
        ::_exit(k_no_namespace);
    }
#endif
}

#if defined(__linux__)
// Writes `text` to the file `path`, which exists (a /proc file).
bool write_text(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    const bool written =
        fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) {
        ::close(fd);
    }
    return written;
}
#endif

// ToolRun::root_of_user_namespace: a user namespace of its own whose user and group 0 are
// the process's own ids outside. A process that dropped root is no longer dumpable, which
// would leave its /proc files to root: it is made dumpable again first, so that it may
// write its own maps.
bool become_root_of_a_user_namespace() {
#if defined(__linux__)
    const std::string uid = std::to_string(::geteuid());
    const std::string gid = std::to_string(::getegid());
    return ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) == 0 && ::unshare(CLONE_NEWUSER) == 0 &&
           write_text("/proc/self/setgroups", "deny") &&
           write_text("/proc/self/uid_map", "0 " + uid + " 1") &&
           write_text("/proc/self/gid_map", "0 " + gid + " 1") && ::geteuid() == 0;
#else
    return false;
#endif
}

// The session of a child whose standard error is a terminal: a session of its own with
// that terminal, the program's own process group in the foreground or, for
// BackgroundTerminal, in the background. There the child stays in the foreground as the
// session's leader and returns only in the background process that is to run the
// program, mirroring how that process ends.
void enter_session(StderrTo to) {
    if (to != StderrTo::Terminal && to != StderrTo::BackgroundTerminal) {
        ::setpgid(0, 0);  // a group of its own, which a time-out kills whole
        return;
    }
    ::setsid();
    if (to == StderrTo::Terminal) {
        return;
    }
    if (::ioctl(STDERR_FILENO, TIOCSCTTY, 0) != 0) {
        ::_exit(126);
    }
    const pid_t background = ::fork();
    if (background == 0) {
        ::setpgid(0, 0);
        return;
    }
    end_with(background);
}

[[noreturn]] void exec_child(const ToolRun& run, ChildOutputs outputs, const std::vector<std::string>& argv,
                             std::vector<std::string> env) {
    ::dup2(outputs.stderr_fd, STDERR_FILENO);
    if (!run.stdout_file.empty()) {
        const int fd = ::open(run.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) {
            ::_exit(127);
        }
        ::dup2(fd, STDOUT_FILENO);
    } else {
        ::dup2(outputs.stdout_fd, STDOUT_FILENO);
    }
    if ((run.hide_proc && !hide_proc()) || (run.proc_hidepid && !hide_other_users_processes()) ||
        (run.proc_calls_it_a_zombie && !proc_calls_it_a_zombie(value_in(env, "PID")))) {
        ::_exit(k_no_hiding);
    }
    if (run.stdin_closed) {
        ::close(STDIN_FILENO);
    } else {
        const int null_fd = ::open("/dev/null", O_RDWR);
        ::dup2(null_fd, STDIN_FILENO);
    }
    if (run.handed_down_fd >= 0 && run.handed_down_fd != run.handed_down_as) {
        ::dup2(run.handed_down_fd, run.handed_down_as);
        ::close(run.handed_down_fd);
    } else if (run.handed_down_fd >= 0) {
        // Already where it is to be: only open across exec is left to make it.
        ::fcntl(run.handed_down_fd, F_SETFD, 0);
    }
    enter_session(run.stderr_to);
    if (run.watched_in_own_pid_namespace) {
        enter_pid_namespace_over_a_zombie(*run.watched_in_own_pid_namespace, env);
    }
    enter_reaper(run.orphans_to);
    if (run.watch_itself) {
        env.push_back("PID=" + std::to_string(::getpid()));
    }
    if (run.unprivileged && ::geteuid() == 0) {
        const auto [uid, gid] = tool_user();
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
            ::_exit(127);
        }
    }
    if (!run.cwd.empty() && ::chdir(run.cwd.c_str()) != 0) {
        ::_exit(127);
    }
    if (run.root_of_user_namespace && !become_root_of_a_user_namespace()) {
        ::_exit(k_no_user_namespace);
    }
    for (const auto& [resource, bytes] :
         {std::pair{RLIMIT_AS, run.address_space}, std::pair{RLIMIT_FSIZE, run.file_size_limit}}) {
        const rlim_t hard = resource == RLIMIT_FSIZE && run.file_size_hard ? *run.file_size_hard
                                                                           : bytes.value_or(RLIM_INFINITY);
        const rlimit limit{bytes.value_or(RLIM_INFINITY), hard};
        if (bytes && ::setrlimit(resource, &limit) != 0) {
            ::_exit(k_no_limit);
        }
    }
    // The rows that end the program by a signal whose action dumps core (SIGQUIT, SIGSEGV
    // and the rest) leave no core file behind in the tests' folder.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    if (run.descriptor_limit && ::setrlimit(RLIMIT_NOFILE, &*run.descriptor_limit) != 0) {
        ::_exit(k_no_limit);
    }
    if (run.refuse_close_range || run.refuse_pidfd_open) {
        const auto calls = refused_calls(run);
        if (!calls || !refuse_calls(*calls)) {
            ::_exit(k_no_seccomp);
        }
    }
    if (run.alarm_blocked) {
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        ::sigprocmask(SIG_BLOCK, &alarm, nullptr);
    }
    if (!run.blocked_signals.empty()) {
        sigset_t blocked;
        sigemptyset(&blocked);
        for (const int signal : run.blocked_signals) {
            sigaddset(&blocked, signal);
        }
        ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
    }
    for (const int signal : run.pending_signals) {
        ::kill(::getpid(), signal);
    }
    for (const int signal : run.ignored_signals) {
        ::signal(signal, SIG_IGN);
    }
    if (run.alarm_every) {
        const auto as_timeval = [](std::chrono::microseconds time) {
            return timeval{static_cast<time_t>(time.count() / 1'000'000),
                           static_cast<suseconds_t>(time.count() % 1'000'000)};
        };
        const itimerval ring{
            .it_interval = as_timeval(*run.alarm_every),
            .it_value = as_timeval(run.alarm_first.value_or(std::chrono::milliseconds(200)))};
        ::setitimer(run.alarm_timer, &ring, nullptr);
    }
    ::execve(argv[0].c_str(), c_strings(argv).data(), c_strings(env).data());
    ::_exit(127);
}

// Reads everything from both streams until end of file (or EIO, which a terminal gives
// once its last writer has gone) or the deadline; a descriptor of -1 is not read (poll
// skips it too).
bool drain(std::array<int, 2> fds, std::array<std::string*, 2> outs,
           std::chrono::steady_clock::time_point deadline) {
    char buffer[4096];
    while (fds[0] >= 0 || fds[1] >= 0) {
        // Past the deadline, what is there already is still read: a program that ended in
        // time is not taken for one that hangs because it was collected late.
        const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       deadline - std::chrono::steady_clock::now()),
                                   std::chrono::milliseconds(0));
        std::array<pollfd, 2> polled{{{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}}};
        const int ready = ::poll(polled.data(), polled.size(), static_cast<int>(left.count()));
        if (ready == 0 && left.count() == 0) {
            return false;
        }
        if (ready <= 0) {
            continue;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (polled[i].revents == 0) {
                continue;
            }
            const ssize_t n = ::read(fds[i], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                fds[i] = -1;
            } else {
                outs[i]->append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
    return true;
}

}  // namespace

std::string tool_binary(bool unprivileged) {
    // The binary under test: the one built beside the tests, or a release binary.
    static const std::string binary = [] {
        const char* given = std::getenv("TOVREL_TEST_BINARY");
        return std::string(given != nullptr && *given != '\0' ? given : TOVREL_BINARY);
    }();
    if (!unprivileged || ::geteuid() != 0) {
        return binary;
    }
    // The build folder may be closed to other users; a copy in a folder of its own is not.
    // Written through a descriptor closed on exec: a child forked meanwhile by another
    // thread of the tests would otherwise hold it open for writing, and no one could
    // execute the copy while it does (ETXTBSY).
    static const std::string copy = [] {
        static Scratch folder;
        const auto path = folder.path() / "tovrel";
        const std::string bytes = read_file(binary);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
        if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            throw std::runtime_error("cannot copy the tool to " + path.string());
        }
        ::close(fd);
        return path.string();
    }();
    return copy;
}

RunningProgram::RunningProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                               const ToolRun& run)
    : m_deadline(std::chrono::steady_clock::now() + run.timeout) {
    const Channel channel = open_channel(run.stderr_to, run.stderr_file, run.pipe_room, run.stderr_appended);
    const Channel out = open_channel(run.stdout_reader_gone                   ? StderrTo::ClosedPipe
                                     : run.stdout_full && run.stdout_blocking ? StderrTo::FullBlockingPipe
                                     : run.stdout_full                        ? StderrTo::FullPipe
                                                                              : StderrTo::Pipe,
                                     {});
    m_pid = ::fork();
    if (m_pid == 0) {
        for (int fd : {channel.read_fd, out.read_fd, channel.unread_fd, out.unread_fd}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        exec_child(run, {channel.child_fd, out.child_fd}, argv, env);
    }
    ::close(channel.child_fd);
    ::close(out.child_fd);
    m_read_fd = channel.read_fd;
    m_stdout_fd = out.read_fd;
    m_unread_fd = channel.unread_fd;
    m_stdout_unread_fd = out.unread_fd;
    const auto now = std::chrono::steady_clock::now();
    if (run.full_pipe_read_after) {
        m_read_full_pipe_at = now + *run.full_pipe_read_after;
    }
    if (run.page_freed_after) {
        m_free_page_at = now + *run.page_freed_after;
    }
}

namespace {

// The program and whatever it started in its process group (a tool under strace, which
// strace's own death would leave running).
void kill_whole_group(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

}  // namespace

RunningProgram::~RunningProgram() {
    if (!m_finished) {
        kill_whole_group(m_pid);
        finish();
    }
}

ToolOutcome RunningProgram::finish() {
    m_finished = true;
    if (m_free_page_at && m_unread_fd >= 0) {
        std::this_thread::sleep_until(*m_free_page_at);
        read_out(m_unread_fd, k_page);
    }
    if (m_read_full_pipe_at) {
        // The launcher reads its pipe only now, a moment after the tool filled it.
        std::this_thread::sleep_until(*m_read_full_pipe_at);
        m_read_fd = std::exchange(m_unread_fd, -1);
    }
    ToolOutcome outcome;
    outcome.timed_out =
        !drain({m_read_fd, m_stdout_fd}, {&outcome.stderr_text, &outcome.stdout_text}, m_deadline);
    for (int* fd : {&m_read_fd, &m_stdout_fd, &m_unread_fd, &m_stdout_unread_fd}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
    int status = 0;
    while (::waitpid(m_pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > m_deadline) {
            outcome.timed_out = true;
            kill_whole_group(m_pid);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (WIFEXITED(status)) {
        outcome.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        outcome.signal = WTERMSIG(status);
    }
    return outcome;
}

ToolOutcome run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                        const ToolRun& run) {
    return RunningProgram(argv, env, run).finish();
}

const std::vector<std::string>& emulator() {
    static const std::vector<std::string> words = [] {
        std::vector<std::string> out;
        const char* given = std::getenv("TOVREL_TEST_EMULATOR");
        std::istringstream split(given != nullptr ? given : "");
        for (std::string word; split >> word;) {
            out.push_back(word);
        }
        return out;
    }();
    return words;
}

bool emulated() {
    return !emulator().empty();
}

RunningProgram start_tool(const ToolRun& run) {
    std::vector<std::string> argv = run.wrapper;
    argv.insert(argv.end(), emulator().begin(), emulator().end());
    argv.push_back(tool_binary(run.unprivileged));
    argv.insert(argv.end(), run.args.begin(), run.args.end());
    std::vector<std::string> env = run.env;
    // A sanitizer build reads its options from the environment; they change nothing else.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        const std::string prefix = std::string(name) + "=";
        const bool given =
            std::ranges::any_of(env, [&](const std::string& v) { return v.starts_with(prefix); });
        if (const char* value = std::getenv(name); value != nullptr && !given) {
            env.push_back(prefix + value);
        }
    }
    return RunningProgram(argv, env, run);
}

ToolOutcome run_tool(const ToolRun& run) {
    return start_tool(run).finish();
}

}  // namespace tovrel::test
