#include "support/helpers.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <sstream>
#include <string>
#include <thread>

#include "support/scratch.hpp"

namespace tovrel::test {

Sleeper::Sleeper(std::chrono::milliseconds life, SleeperThreads threads) {
    const std::string millis = std::to_string(life.count());
    m_pid = ::fork();
    if (m_pid == 0) {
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

pid_t vanished_pid() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(0);
    }
    ::waitpid(pid, nullptr, 0);
    return pid;
}

pid_t child_of(pid_t parent, std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    const std::string children =
        "/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children";
    do {
        std::istringstream ids(read_file(children));
        pid_t child = -1;
        if (ids >> child) {
            return child;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < deadline);
    return -1;
}

long cpu_ticks(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) {
        return -1;
    }
    // From the state letter on: utime and stime are the 12th and 13th fields.
    std::istringstream fields(stat.substr(close_paren + 2));
    std::string skipped;
    for (int i = 0; i < 11; ++i) {
        fields >> skipped;
    }
    long user = 0;
    long system = 0;
    if (!(fields >> user >> system)) {
        return -1;
    }
    return user + system;
}

}  // namespace tovrel::test
