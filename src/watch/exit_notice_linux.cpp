// Linux notifies a process's exit through a pidfd, which turns readable once the whole
// process (every thread) has exited: pidfd_open, Linux 5.3 and later.
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "watch/exit_notice.hpp"
#include "watch/notice_wait.hpp"

namespace tovrel::watch {

NoticeWatch ExitNotice::watch(std::int32_t pid) {
#if defined(SYS_pidfd_open)
    if (pid <= 0) {
        return {};
    }
    // Through syscall(): the C library may predate the call's wrapper.
    UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0U)));
    if (!fd.valid()) {
        return {.notice = std::nullopt, .process_leaving = errno == ESRCH};
    }
    return {.notice = ExitNotice(std::move(fd))};
#else
    // Kernel headers older than the call: no notice.
    (void)pid;
    return {};
#endif
}

ExitNotice::Outcome ExitNotice::wait(std::chrono::milliseconds timeout) const {
    return wait_for_notice(timeout, [this](std::chrono::milliseconds left) {
        pollfd watched{m_fd.get(), POLLIN, 0};
        return ::poll(&watched, 1, static_cast<int>(left.count()));
    });
}

}  // namespace tovrel::watch
