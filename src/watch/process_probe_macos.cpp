// macOS tells a process's run state and parent through sysctl(KERN_PROC_PID).
#include <sys/proc.h>
#include <sys/sysctl.h>
#include <sys/types.h>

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

// macOS lists no process that waits for a flock(2).
std::vector<std::int32_t> lock_waiters(const LockedFile&) {
    return {};
}

}  // namespace tovrel::watch
