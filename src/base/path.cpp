#include "base/path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/syscall.h>
#endif

namespace tovrel {

std::string join_path(const PathInFolder& parts) {
    std::string path(parts.folder);
    if (!path.empty() && path.back() != '/') {
        path += '/';
    }
    path += parts.name;
    return path;
}

int file_status_at(int folder, const char* name, struct stat& info, Links links) {
    const int flags = links == Links::Followed ? 0 : AT_SYMLINK_NOFOLLOW;
#if defined(__linux__)
    // The system call itself: glibc before 2.33 has stat only as a static wrapper, and
    // the one that the release toolchain (zig) builds for those versions leaves errno
    // unset when the call fails. The kernel's struct stat is glibc's on x86_64 and arm64.
    return static_cast<int>(::syscall(SYS_newfstatat, folder, name, &info, flags));
#else
    return ::fstatat(folder, name, &info, flags);
#endif
}

}  // namespace tovrel
