// Writing a whole buffer to a descriptor.
#pragma once

#include <string_view>

namespace tovrel {

// Hands all of `bytes` to `fd`, going on after partial writes and EINTR. Gives up at
// any other failure (a closed pipe, a full disk) and then returns false.
bool write_all(int fd, std::string_view bytes);

}  // namespace tovrel
