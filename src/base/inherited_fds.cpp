#include "base/inherited_fds.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

namespace tovrel {

namespace {

constexpr int k_first_inherited = 3;

#if defined(__APPLE__)
constexpr const char* k_descriptor_folder = "/dev/fd";
#else
constexpr const char* k_descriptor_folder = "/proc/self/fd";
#endif

// A descriptor table no larger than this is swept whole when nothing lists it.
constexpr rlim_t k_largest_swept_table = 65'536;

// The open descriptors above 2 as the descriptor folder lists them, less the listing's
// own; nothing when the folder cannot be listed.
std::optional<std::vector<int>> listed_descriptors() {
    DIR* dir = ::opendir(k_descriptor_folder);
    if (dir == nullptr) {
        return std::nullopt;
    }
    std::vector<int> fds;
    // Ends with the listing, which holds the process's own table: its descriptors are
    // collected first and closed after, so the listing never changes under the loop.
    while (const dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        int fd = -1;
        const char* end = name + std::strlen(name);
        if (std::from_chars(name, end, fd).ptr == end && fd >= k_first_inherited && fd != ::dirfd(dir)) {
            fds.push_back(fd);
        }
    }
    ::closedir(dir);
    return fds;
}

#if defined(SYS_close_range)
// Every descriptor from `first` to `last`, both included, closed in one call; false
// where the kernel refuses it.
bool close_range(int first, int last) {
    // Through syscall(): the C library may predate the call's wrapper (glibc 2.34).
    return first > last ||
           ::syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(last), 0U) == 0;
}
#endif

}  // namespace

std::optional<int> descriptor_number(std::string_view text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    int fd = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fd);
    if (error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return fd;
}

std::optional<int> handed_over_lock() {
    const char* value = ::getenv("TOVREL_LOCK_FD");
    if (value == nullptr) {
        return std::nullopt;
    }
    const auto fd = descriptor_number(value);
    struct stat info {};
    if (!fd || ::fstat(*fd, &info) != 0 || !S_ISDIR(info.st_mode)) {
        return std::nullopt;
    }
    // Not for the game, nor anything else the tool might start.
    ::fcntl(*fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

void close_inherited_descriptors(std::optional<int> kept) {
    const int above = kept && *kept >= k_first_inherited ? *kept : -1;
#if defined(SYS_close_range)
    if (above < 0 ? close_range(k_first_inherited, INT_MAX)
                  : close_range(k_first_inherited, above - 1) && close_range(above + 1, INT_MAX)) {
        return;
    }
#endif
    if (const auto listed = listed_descriptors()) {
        for (const int fd : *listed) {
            if (fd != above) {
                ::close(fd);
            }
        }
        return;
    }
    // Nothing lists them: /proc hidden without close_range (Linux before 5.9, a seccomp
    // profile that refuses the call), or a table so full that the listing itself gets no
    // descriptor (macOS, whose default limit is 256). Nothing of the tool's own is open
    // yet, so each descriptor above 2 is inherited; a table of a sane size is closed one
    // by one, and a vast one is left as it is rather than spending seconds on it.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return;
    }
    const rlim_t end = swept_descriptors_end(limit.rlim_cur);
    for (int fd = k_first_inherited; static_cast<rlim_t>(fd) < end; ++fd) {
        if (fd != above) {
            ::close(fd);
        }
    }
}

int moved_above_standard(int fd) {
    if (fd >= k_first_inherited) {
        return fd;
    }
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, k_first_inherited);
    return moved >= 0 ? moved : fd;
}

void replace_standard_folders() {
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        struct stat info {};
        if (::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode)) {
            continue;
        }
        // /dev/null opens on the lowest free number, which may be a standard descriptor
        // that was handed down closed: it is closed again once copied, so it stays so.
        const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null_fd < 0) {
            ::close(fd);
            continue;
        }
        ::dup2(null_fd, fd);
        ::close(null_fd);
    }
}

rlim_t swept_descriptors_end(rlim_t soft_limit) {
    return soft_limit > k_largest_swept_table ? 0 : soft_limit;
}

}  // namespace tovrel
