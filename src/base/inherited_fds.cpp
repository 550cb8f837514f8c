#include "base/inherited_fds.hpp"

#include <dirent.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <charconv>
#include <cstring>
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

// The open descriptors above 2 as the descriptor folder lists them, less the listing's own.
std::vector<int> listed_descriptors() {
    std::vector<int> fds;
    DIR* dir = ::opendir(k_descriptor_folder);
    if (dir == nullptr) {
        return fds;
    }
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

}  // namespace

void close_inherited_descriptors() {
#if defined(SYS_close_range)
    // Through syscall(): the C library may predate the call's wrapper (glibc 2.34).
    if (::syscall(SYS_close_range, static_cast<unsigned>(k_first_inherited), ~0U, 0U) == 0) {
        return;
    }
#endif
    for (const int fd : listed_descriptors()) {
        ::close(fd);
    }
}

}  // namespace tovrel
