// macOS notifies a process's exit through a kqueue EVFILT_PROC event with NOTE_EXIT.
#include <sys/event.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>

#include "watch/exit_notice.hpp"
#include "watch/notice_wait.hpp"

namespace tovrel::watch {

std::optional<ExitNotice> ExitNotice::watch(std::int32_t pid) {
    if (pid <= 0) {
        return std::nullopt;
    }
    UniqueFd kq(::kqueue());
    if (!kq.valid()) {
        return std::nullopt;
    }
    struct kevent change {};
    EV_SET(&change, static_cast<uintptr_t>(pid), EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
    if (::kevent(kq.get(), &change, 1, nullptr, 0, nullptr) != 0) {
        return std::nullopt;
    }
    return ExitNotice(std::move(kq));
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
