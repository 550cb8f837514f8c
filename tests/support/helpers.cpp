#include "support/helpers.hpp"

#include <sys/wait.h>
#if defined(__linux__)
#include <linux/capability.h>
#include <sys/syscall.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/scratch.hpp"

namespace tovrel::test {

namespace {

// Closes every descriptor above standard error.
void close_from_3() {
#if defined(SYS_close_range)
    if (::syscall(SYS_close_range, 3U, ~0U, 0U) == 0) {
        return;
    }
#endif
    for (long fd = 3, open_max = ::sysconf(_SC_OPEN_MAX); fd < open_max; ++fd) {
        ::close(static_cast<int>(fd));
    }
}

}  // namespace

Sleeper::Sleeper(std::chrono::milliseconds life, SleeperThreads threads) {
    const std::string millis = std::to_string(life.count());
    m_pid = ::fork();
    if (m_pid == 0) {
        // Nothing of the tests' is kept open: a pipe of a run that another thread started,
        // held here, would not end when that run does, and a file held open for writing
        // could not be executed.
        close_from_3();
        if (threads == SleeperThreads::MainExitsFirst) {
            // A fresh program: threads are not to be started in a child of a process
            // that may itself run several.
            char* argv[] = {const_cast<char*>(TOVREL_MAIN_EXITS_FIRST), const_cast<char*>(millis.c_str()),
                            nullptr};
            ::execv(argv[0], argv);
            ::_exit(127);
        }
        std::this_thread::sleep_for(life);
        ::_exit(0);
    }
}

Sleeper::~Sleeper() {
    if (m_pid > 0 && !m_collected) {
        ::kill(m_pid, SIGKILL);
        wait();
    }
}

void Sleeper::wait() {
    if (m_pid > 0 && !m_collected) {
        ::waitpid(m_pid, nullptr, 0);
        m_collected = true;
    }
}

bool Sleeper::running() const {
    if (m_pid <= 0) {
        return false;
    }
    siginfo_t info{};
    // WNOWAIT leaves an exited child to be collected by wait(); once it has been, the
    // call fails, and the child counts as ended.
    return ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

std::optional<std::string> find_program(std::string_view name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + std::string(name);
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

pid_t vanished_pid() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(0);
    }
    ::waitpid(pid, nullptr, 0);
    return pid;
}

pid_t tool_child_of(pid_t parent, std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    const std::string children =
        "/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children";
    do {
        std::istringstream ids(read_file(children));
        for (pid_t child = -1; ids >> child;) {
            if (read_file("/proc/" + std::to_string(child) + "/comm") == "tovrel\n") {
                return child;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (std::chrono::steady_clock::now() < deadline);
    return -1;
}

namespace {

// The fields of /proc/<pid>/stat from the state letter on (field 0), counted after the
// last ')' since the command name may hold spaces and parentheses; none when unreadable.
std::vector<std::string> stat_fields(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close_paren = stat.rfind(')');
    std::vector<std::string> fields;
    if (close_paren == std::string::npos) {
        return fields;
    }
    std::istringstream split(stat.substr(close_paren + 1));
    for (std::string field; split >> field;) {
        fields.push_back(field);
    }
    return fields;
}

constexpr std::size_t k_user_time = 11;
constexpr std::size_t k_system_time = 12;
constexpr std::size_t k_threads = 17;

}  // namespace

long cpu_ticks(pid_t pid) {
    const std::vector<std::string> fields = stat_fields(pid);
    if (fields.size() <= k_system_time) {
        return -1;
    }
    return std::stol(fields[k_user_time]) + std::stol(fields[k_system_time]);
}

namespace {

template <typename Holds>
bool wait_until(std::chrono::milliseconds patience, Holds holds) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!holds()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace

bool wait_until_in_syscall(pid_t pid, const std::vector<long>& numbers, std::chrono::milliseconds patience) {
    const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
    return wait_until(patience, [&] {
        // "<number> <arguments...>" while the process is blocked in a call.
        std::istringstream fields(read_file(path));
        long current = -1;
        return fields >> current && std::find(numbers.begin(), numbers.end(), current) != numbers.end();
    });
}

bool sees_waits_of_other_users() {
#if defined(__linux__)
    std::istringstream status(read_file("/proc/self/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("CapEff:")) {
            return ((std::stoull(line.substr(line.find(':') + 1), nullptr, 16) >> CAP_SYS_PTRACE) & 1U) != 0;
        }
    }
    return false;
#else
    return true;  // the wait is given its time, not looked for
#endif
}

bool wait_until_in_its_wait(pid_t tool, std::chrono::milliseconds patience) {
#if defined(__linux__)
    return wait_until_in_syscall(
        tool,
        {
#if defined(SYS_poll)
            SYS_poll,
#endif
#if defined(SYS_nanosleep)
                SYS_nanosleep,
#endif
                SYS_ppoll, SYS_clock_nanosleep
        },
        patience);
#else
    (void)tool;
    (void)patience;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return true;
#endif
}

bool wait_until_lock_state(pid_t pid, LockState state, std::chrono::milliseconds patience) {
    return wait_until(patience, [&] {
        // A holder's line: "1: FLOCK  ADVISORY  WRITE <pid> <device>:<inode> 0 EOF"; a
        // waiter's has "->" after the number.
        std::istringstream locks(read_file("/proc/locks"));
        for (std::string line; std::getline(locks, line);) {
            std::istringstream fields(line);
            std::string number;
            std::string kind;
            fields >> number >> kind;
            const bool waiting = kind == "->";
            if (waiting) {
                fields >> kind;
            }
            std::string advisory;
            std::string mode;
            pid_t owner = -1;
            if (fields >> advisory >> mode >> owner && kind == "FLOCK" && owner == pid &&
                waiting == (state == LockState::Waiting)) {
                return true;
            }
        }
        return false;
    });
}

bool wait_until_main_thread_gone(pid_t pid, std::chrono::milliseconds patience) {
    return wait_until(patience, [&] {
        const std::vector<std::string> fields = stat_fields(pid);
        return fields.size() > k_threads && fields[0] == "Z" && std::stol(fields[k_threads]) > 1;
    });
}

}  // namespace tovrel::test
