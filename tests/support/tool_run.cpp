#include "support/tool_run.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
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

#include "support/scratch.hpp"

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

Channel open_channel(StderrTo to) {
    if (to == StderrTo::Terminal) {
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
            throw std::runtime_error("no pseudo-terminal");
        }
        const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
        termios modes{};
        ::tcgetattr(slave, &modes);
        modes.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // keep "\n" as it is written
        ::tcsetattr(slave, TCSANOW, &modes);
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
    if (to == StderrTo::FullPipe) {
        ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
        const std::string filler(4096, 'x');
        while (::write(fds[1], filler.data(), filler.size()) > 0) {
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
    if (run.watch_itself) {
        env.push_back("PID=" + std::to_string(::getpid()));
    }
    if (run.hide_proc && !hide_proc()) {
        ::_exit(k_no_hiding);
    }
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, STDIN_FILENO);
    if (run.stderr_to == StderrTo::Terminal) {
        ::setsid();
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
    if (run.address_space) {
        const rlimit limit{*run.address_space, *run.address_space};
        if (::setrlimit(RLIMIT_AS, &limit) != 0) {
            ::_exit(127);
        }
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
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        std::array<pollfd, 2> polled{{{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}}};
        if (::poll(polled.data(), polled.size(), static_cast<int>(left.count())) <= 0) {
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
    static const std::string copy = [] {
        static Scratch folder;
        const auto path = folder.path() / "tovrel";
        std::filesystem::copy_file(binary, path);
        std::filesystem::permissions(path, std::filesystem::perms(0755));
        return path.string();
    }();
    return copy;
}

RunningProgram::RunningProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                               const ToolRun& run)
    : m_deadline(std::chrono::steady_clock::now() + run.timeout) {
    const Channel channel = open_channel(run.stderr_to);
    const Channel out = open_channel(StderrTo::Pipe);
    m_pid = ::fork();
    if (m_pid == 0) {
        for (int fd : {channel.read_fd, out.read_fd, channel.unread_fd}) {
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
}

RunningProgram::~RunningProgram() {
    if (!m_finished) {
        ::kill(m_pid, SIGKILL);
        finish();
    }
}

ToolOutcome RunningProgram::finish() {
    m_finished = true;
    ToolOutcome outcome;
    outcome.timed_out =
        !drain({m_read_fd, m_stdout_fd}, {&outcome.stderr_text, &outcome.stdout_text}, m_deadline);
    for (int* fd : {&m_read_fd, &m_stdout_fd, &m_unread_fd}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
    int status = 0;
    while (::waitpid(m_pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > m_deadline) {
            outcome.timed_out = true;
            ::kill(m_pid, SIGKILL);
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
