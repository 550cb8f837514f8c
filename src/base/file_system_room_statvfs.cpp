#include <sys/statvfs.h>

#include "base/file_system_room.hpp"

namespace tovrel {

std::optional<FileSystemRoom> file_system_room(int fd) {
    struct statvfs room {};
    if (::fstatvfs(fd, &room) != 0) {
        return std::nullopt;
    }
    // The counts are in fragments (f_frsize); a system that leaves that at 0 counts in
    // blocks.
    return FileSystemRoom{.block = room.f_frsize != 0 ? room.f_frsize : room.f_bsize,
                          .blocks = room.f_blocks,
                          .available = room.f_bavail};
}

}  // namespace tovrel
