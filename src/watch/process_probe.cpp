#include "watch/process_probe.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace tovrel::watch {

namespace {

// Signal 0 sends nothing; it only checks. Only ESRCH says that no process has the id:
// EPERM is a process of someone else's, and any other refusal (a security module's
// EACCES for a check it denies, say) tells nothing of whether the process is there, so it
// counts as present, and the exit notice, where one is armed, tells when it is gone.
bool exists(std::int32_t pid) {
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

// Far more parents than any launcher puts above the tool.
constexpr int k_longest_line = 1024;

}  // namespace

bool process_exists(std::int32_t pid) {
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
    return exists(pid);
}

bool may_be_an_ancestor(std::int32_t pid) {
    // These are gone at once: the wait makes no pause for them.
    if (pid <= 0 || pid == ::getpid()) {
        return false;
    }
    std::int32_t ancestor = ::getppid();
    if (ancestor == 1) {
        return true;
    }
    // Each step goes one parent up; a line longer than k_longest_line is taken for one
    // that cannot be read.
    for (int step = 0; step < k_longest_line; ++step) {
        if (ancestor == pid) {
            return true;
        }
        // Process 1, or 0 above the first process of a pid namespace: the top.
        if (ancestor <= 1) {
            return false;
        }
        const auto parent = parent_of(ancestor);
        if (!parent) {
            return true;
        }
        ancestor = *parent;
    }
    return true;
}

bool process_present(std::int32_t pid) {
    if (!process_exists(pid)) {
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
