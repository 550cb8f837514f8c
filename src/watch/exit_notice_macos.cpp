// macOS notifies a process's exit through a kqueue EVFILT_PROC event with NOTE_EXIT.
#include <sys/event.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "watch/exit_notice.hpp"
#include "watch/notice_wait.hpp"

namespace tovrel::watch {

NoticeWatch ExitNotice::watch(std::int32_t pid) {
    if (pid <= 0) {
        return {};
    }
    UniqueFd kq(::kqueue());
    if (!kq.valid()) {
        return {};
    }
    struct kevent change {};
    EV_SET(&change, static_cast<uintptr_t>(pid), EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
    if (::kevent(kq.get(), &change, 1, nullptr, 0, nullptr) != 0) {
        // A process marked as exiting (proc_prepareexit) cannot be watched any more
        // (filt_procattach answers ESRCH), yet kill() finds it until it is a zombie.
        return {.notice = std::nullopt, .process_leaving = errno == ESRCH};
    }
    return {.notice = ExitNotice(std::move(kq))};
}

ExitNotice::Outcome ExitNotice::wait(std::chrono::milliseconds timeout) const {
    return wait_for_notice(timeout, [this](std::chrono::milliseconds left) {
        const timespec limit{static_cast<time_t>(left.count() / 1000),
                             static_cast<long>(left.count() % 1000) * 1'000'000};
        struct kevent event {};
        return ::kevent(m_fd.get(), nullptr, 0, &event, 1, &limit);
    });
}

}  // namespace tovrel::watch
