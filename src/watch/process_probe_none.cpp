// Platforms whose process table the tool cannot read: kill()'s answer stands alone.
#include "watch/process_probe.hpp"

namespace tovrel::watch {

std::optional<bool> process_is_zombie(std::int32_t) {
    return std::nullopt;
}

std::optional<std::int32_t> parent_of(std::int32_t) {
    return std::nullopt;
}

std::vector<std::int32_t> lock_waiters(const LockedFile&) {
    return {};
}

std::optional<LineReader> open_file_reader(const LockedFile&) {
    return std::nullopt;
}

}  // namespace tovrel::watch
