// macOS tells a process's run state and parent through sysctl(KERN_PROC_PID), and its
// children and open files through proc_info (libproc).
#include <libproc.h>
#include <sys/proc.h>
#include <sys/proc_info.h>
#include <sys/sysctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <vector>

#include "watch/process_probe.hpp"

namespace tovrel::watch {

// A process whose main thread has called pthread_exit while other threads run is not a
// zombie here: the kernel marks a process SZOMB only in its exit path, which runs when the
// last thread ends, so p_stat stays SRUN until then.
namespace {

std::optional<kinfo_proc> process_info(std::int32_t pid) {
    int query[] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
    kinfo_proc info{};
    size_t size = sizeof info;
    if (::sysctl(query, 4, &info, &size, nullptr, 0) != 0 || size == 0) {
        return std::nullopt;
    }
    return info;
}

}  // namespace

std::optional<bool> process_is_zombie(std::int32_t pid) {
    const auto info = process_info(pid);
    if (!info) {
        return std::nullopt;
    }
    return info->kp_proc.p_stat == SZOMB;
}

std::optional<std::int32_t> parent_of(std::int32_t pid) {
    const auto info = process_info(pid);
    if (!info) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(info->kp_eproc.e_ppid);
}

// macOS lists no process that waits for a flock(2): the open files of the watched
// process's line are read instead (open_file_reader).
std::vector<std::int32_t> lock_waiters(const LockedFile&) {
    return {};
}

namespace {

// Far more children than a launcher starts, and more descriptors than a process may
// have open by default: a list that fills more is taken for one that cannot be read.
constexpr std::size_t k_most_children = 1 << 14;
constexpr std::size_t k_most_descriptors = 1 << 20;

// proc_listchildpids lists the processes whose parent is `pid`, zombies with them, and
// asks no privilege; it counts ids, and answers 0 with errno set where it fails. A list
// that fills the room given may have been cut: it is asked again with four times as
// much.
std::optional<std::vector<std::int32_t>> children_of(std::int32_t pid) {
    std::vector<pid_t> children(16);
    while (true) {
        errno = 0;
        const int count =
            ::proc_listchildpids(pid, children.data(), static_cast<int>(children.size() * sizeof(pid_t)));
        if (count < 0 || (count == 0 && errno != 0)) {
            return std::nullopt;
        }
        if (static_cast<std::size_t>(count) < children.size()) {
            return std::vector<std::int32_t>(children.begin(), children.begin() + count);
        }
        if (children.size() >= k_most_children) {
            return std::nullopt;
        }
        children.resize(children.size() * 4);
    }
}

// The descriptors `pid` has open, with their kinds: nothing where they cannot be read,
// an empty list for a process that has gone (ESRCH: a zombie has none). proc_pidinfo
// answers in bytes, 0 with errno set where it fails; it reads only a process of the
// caller's own user, but for root (EPERM otherwise).
std::optional<std::vector<proc_fdinfo>> descriptors_of(std::int32_t pid) {
    std::vector<proc_fdinfo> descriptors(64);
    while (true) {
        errno = 0;
        const int bytes = ::proc_pidinfo(pid, PROC_PIDLISTFDS, 0, descriptors.data(),
                                         static_cast<int>(descriptors.size() * sizeof(proc_fdinfo)));
        if (bytes <= 0) {
            if (errno == 0 || errno == ESRCH) {
                return std::vector<proc_fdinfo>{};
            }
            return std::nullopt;
        }
        const std::size_t count = static_cast<std::size_t>(bytes) / sizeof(proc_fdinfo);
        if (count < descriptors.size()) {
            descriptors.resize(count);
            return descriptors;
        }
        if (descriptors.size() >= k_most_descriptors) {
            return std::nullopt;
        }
        descriptors.resize(descriptors.size() * 4);
    }
}

// What `pid`'s descriptor `fd` holds open, where it is a file or folder; nothing for
// one closed meanwhile or no longer of that kind (EBADF), or a process gone (ESRCH).
// `unreadable` is set where it cannot be read for any other reason.
std::optional<vnode_fdinfo> vnode_of(std::int32_t pid, std::int32_t fd, bool& unreadable) {
    vnode_fdinfo info{};
    errno = 0;
    const int bytes = ::proc_pidfdinfo(pid, fd, PROC_PIDFDVNODEINFO, &info, sizeof info);
    if (bytes == static_cast<int>(sizeof info)) {
        return info;
    }
    if (errno != EBADF && errno != ESRCH) {
        unreadable = true;
    }
    return std::nullopt;
}

bool is_the_file(const vnode_fdinfo& info, const LockedFile& file) {
    // The status's device is a dev_t, 32 bits wide here, which the list gives unsigned.
    return info.pvi.vi_stat.vst_dev == static_cast<std::uint32_t>(file.device) &&
           info.pvi.vi_stat.vst_ino == file.inode;
}

// Whether `pid` holds `file` open through a descriptor. Where the tool's own open file
// is shared with another process (a lock handed down whose copies the game inherited
// with the launcher's other descriptors), a descriptor of the line that is shared as
// well may be that very open file, which holds the lock and waits for nothing: it is
// not counted. One that is the only reference to an open file of its own is.
std::optional<bool> holds_the_file(std::int32_t pid, const LockedFile& file, bool ours_is_shared) {
    const auto descriptors = descriptors_of(pid);
    if (!descriptors) {
        return std::nullopt;
    }
    bool unreadable = false;
    for (const proc_fdinfo& descriptor : *descriptors) {
        if (descriptor.proc_fdtype != PROX_FDTYPE_VNODE) {
            continue;
        }
        const auto info = vnode_of(pid, descriptor.proc_fd, unreadable);
        if (!info || !is_the_file(*info, file)) {
            continue;
        }
        if (!ours_is_shared || (info->pfi.fi_status & PROC_FP_SHARED) == 0) {
            return true;
        }
    }
    if (unreadable) {
        return std::nullopt;
    }
    return false;
}

// Whether the tool's own descriptor on `file` is an open file that another process
// shares. Where that cannot be read, it is taken for its own, so that a process of the
// line that holds the file open is never passed over.
bool ours_is_shared(const LockedFile& file) {
    const std::int32_t self = ::getpid();
    const auto descriptors = descriptors_of(self);
    if (!descriptors) {
        return false;
    }
    bool unreadable = false;
    for (const proc_fdinfo& descriptor : *descriptors) {
        if (descriptor.proc_fdtype != PROX_FDTYPE_VNODE) {
            continue;
        }
        const auto info = vnode_of(self, descriptor.proc_fd, unreadable);
        if (info && is_the_file(*info, file) && (info->pfi.fi_status & PROC_FP_SHARED) != 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::optional<LineReader> open_file_reader(const LockedFile& file) {
    const bool shared = ours_is_shared(file);
    return LineReader{
        .children_of = [](std::int32_t pid) { return children_of(pid); },
        .holds_the_file = [file, shared](std::int32_t pid) { return holds_the_file(pid, file, shared); },
    };
}

}  // namespace tovrel::watch
