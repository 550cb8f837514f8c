// The room left on the file system that holds an open file.
#pragma once

#include <cstdint>
#include <optional>

namespace tovrel {

// A file system's size and free room, in blocks of `block` bytes.
struct FileSystemRoom {
    std::uintmax_t block = 0;
    std::uintmax_t blocks = 0;     // all it has
    std::uintmax_t available = 0;  // free for every process: those kept in reserve left out
};

// The room on the file system of `fd`; nothing where the system cannot tell. The blocks
// kept in reserve are never counted as available, whoever asks: root of a user namespace
// (a rootless container) has user id 0 and still cannot take them.
std::optional<FileSystemRoom> file_system_room(int fd);

}  // namespace tovrel
