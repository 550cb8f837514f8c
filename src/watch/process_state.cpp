// Reading a process's run state differs per platform: Linux publishes it in
// /proc/<pid>/stat, macOS through sysctl(KERN_PROC_PID).
#include "watch/process_probe.hpp"

#if defined(__APPLE__)
#include <sys/proc.h>
#include <sys/sysctl.h>
#include <sys/types.h>
#elif defined(__linux__)
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <string_view>
#endif

namespace tovrel::watch {

#if defined(__APPLE__)

std::optional<bool> process_is_zombie(std::int32_t pid) {
    int query[] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
    kinfo_proc info{};
    size_t size = sizeof info;
    if (::sysctl(query, 4, &info, &size, nullptr, 0) != 0 || size == 0) {
        return std::nullopt;
    }
    return info.kp_proc.p_stat == SZOMB;
}

#elif defined(__linux__)

std::optional<bool> process_is_zombie(std::int32_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    // "pid (command) S ...": the command may hold spaces and parentheses, so the state
    // is the field after the last ')'. 512 bytes reach past it, whatever the command.
    char buffer[512];
    const ssize_t length = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (length <= 0) {
        return std::nullopt;
    }
    const std::string_view stat(buffer, static_cast<std::size_t>(length));
    const std::size_t close_paren = stat.rfind(')');
    if (close_paren == std::string_view::npos || close_paren + 2 >= stat.size()) {
        return std::nullopt;
    }
    const char state = stat[close_paren + 2];
    return state == 'Z' || state == 'X';
}

#else

std::optional<bool> process_is_zombie(std::int32_t) {
    return std::nullopt;
}

#endif

}  // namespace tovrel::watch
