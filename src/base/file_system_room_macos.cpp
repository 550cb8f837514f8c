#include <sys/mount.h>
#include <sys/param.h>

#include "base/file_system_room.hpp"

namespace tovrel {

// fstatfs, not fstatvfs: the C library's statvfs gives 32-bit counts, which wrap on a
// volume of more than 2^32 blocks, where statfs has 64-bit ones, in blocks of f_bsize.
std::optional<FileSystemRoom> file_system_room(int fd) {
    struct statfs room {};
    if (::fstatfs(fd, &room) != 0) {
        return std::nullopt;
    }
    return FileSystemRoom{.block = static_cast<std::uintmax_t>(room.f_bsize),
                          .blocks = static_cast<std::uintmax_t>(room.f_blocks),
                          .available = static_cast<std::uintmax_t>(room.f_bavail)};
}

}  // namespace tovrel
