#include "watch/process_probe.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <set>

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

// Far more processes than any launcher and its game start below the watched one.
constexpr std::size_t k_most_in_a_line = 4096;

// Reads of the tool's parent and the watched process's that may be made again because the
// tool's parent changed between them.
constexpr int k_rereads = 4;

// Whether `pid` is `first` or a process above it, going one parent up each step; true
// also where that cannot be told: a line that cannot be read or is longer than
// k_longest_line, or a `first` that is process 1, which the tool's parent is once it has
// gone (after setsid(1) or a double fork).
bool is_up_the_line(std::int32_t pid, std::int32_t first) {
    if (first == 1) {
        return true;
    }
    std::int32_t ancestor = first;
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

bool locks_after_the_wait(std::int32_t pid, bool still_there) {
    // These are gone at once: the wait makes no pause for them.
    if (!still_there || pid <= 0 || pid == ::getpid()) {
        return false;
    }
    // The tool's parent may leave between the reads below, and the tool is then taken in
    // by a reaper: the reads are made again with the new parent, which happens once per
    // death up the line, so a few rounds suffice.
    std::int32_t parent = ::getppid();
    for (int round = 0; round < k_rereads; ++round) {
        if (parent == pid) {
            return true;
        }
        const auto watched_parent = parent_of(pid);
        const std::int32_t parent_now = ::getppid();
        if (parent_now != parent) {
            parent = parent_now;
            continue;
        }
        if (watched_parent && *watched_parent == parent) {
            return false;
        }
        break;
    }
    return is_up_the_line(pid, parent);
}

bool line_waits_for(std::int32_t pid, const LockedFile& file) {
    const bool waits = [&] {
        for (const std::int32_t waiter : lock_waiters(file)) {
            // A waiter that cannot be named may be the watched process.
            if (waiter <= 0 || is_up_the_line(pid, waiter)) {
                return true;
            }
        }
        const auto reader = open_file_reader(file);
        return reader && line_holds_open(pid, *reader);
    }();
    // A watched process that has gone ends the wait by itself, and the job follows with
    // the lock held: letting go then would only let another in before it. Asked only of
    // a line that waits, so that a look costs no probe of its own otherwise.
    return waits && process_exists(pid);
}

bool line_holds_open(std::int32_t pid, const LineReader& reader) {
    const std::int32_t self = ::getpid();
    std::vector<std::int32_t> line{pid};
    std::set<std::int32_t> named{pid};
    // Each round reads one process more, of a list that only grows: the walk ends once
    // the list is read or has reached its bound.
    for (std::size_t next = 0; next < line.size(); ++next) {
        if (next == k_most_in_a_line) {
            return true;
        }
        const std::int32_t at = line[next];
        if (at == self) {
            continue;
        }
        const auto holds = reader.holds_the_file(at);
        if (!holds || *holds) {
            return true;
        }
        const auto children = reader.children_of(at);
        if (!children) {
            return true;
        }
        for (const std::int32_t child : *children) {
            // An id listed again (a zombie's, reused) is not walked twice.
            if (child > 0 && named.insert(child).second) {
                line.push_back(child);
            }
        }
    }
    return false;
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
