#include "watch/process_probe.hpp"

#include <cerrno>
#include <csignal>

namespace tovrel::watch {

bool process_present(std::int32_t pid) {
    // kill() reads 0 as the caller's own process group and negative ids as groups or
    // every process, so such an id would answer present for ever.
    if (pid <= 0) {
        return false;
    }
    // Signal 0 sends nothing; it only checks. EPERM means the process exists but
    // belongs to someone else.
    if (::kill(pid, 0) != 0 && errno != EPERM) {
        return false;
    }
    return !process_is_zombie(pid).value_or(false);
}

}  // namespace tovrel::watch
