#include "watch/process_probe.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace tovrel::watch {

namespace {

// Signal 0 sends nothing; it only checks. EPERM means the process exists but belongs
// to someone else.
bool exists(std::int32_t pid) {
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

bool process_present(std::int32_t pid) {
    // kill() reads 0 as the caller's own process group and negative ids as groups or
    // every process, so such an id would answer present for ever.
    if (pid <= 0) {
        return false;
    }
    // The tool itself, as a wrapper that passes its own $$ and then execs the tool hands
    // it down: waiting for it would never end.
    if (pid == ::getpid()) {
        return false;
    }
    if (!exists(pid)) {
        return false;
    }
    if (const auto zombie = process_is_zombie(pid)) {
        return !*zombie;
    }
    // No state to read: the zombie may have been collected between the two looks,
    // so ask once more.
    return exists(pid);
}

}  // namespace tovrel::watch
