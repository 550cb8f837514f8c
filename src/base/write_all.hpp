// Writing a whole buffer to a descriptor.
#pragma once

#include <chrono>
#include <string_view>

namespace tovrel {

// How long one write_all waits in all for a non-blocking descriptor that is full (a
// launcher's pipe that it reads a moment later) before it drops the rest.
inline constexpr std::chrono::seconds k_full_descriptor_patience{1};

// Hands all of `bytes` to `fd`, going on after partial writes and EINTR (up to 100 in a
// row), and waiting
// (up to k_full_descriptor_patience in all) while a non-blocking `fd` is full. Gives up
// at any other failure (a closed pipe, a full disk, a file past its size limit) and then
// returns false with errno telling why.
bool write_all(int fd, std::string_view bytes);

}  // namespace tovrel
