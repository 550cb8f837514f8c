// The platforms notify a process's exit differently: Linux through a pidfd that turns
// readable (pidfd_open, 5.3 and later), macOS through a kqueue EVFILT_PROC/NOTE_EXIT
// event. Elsewhere there is no notice and the wait polls.
#include "watch/exit_notice.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#if defined(__linux__)
#include <poll.h>
#include <sys/syscall.h>
#elif defined(__APPLE__)
#include <sys/event.h>
#include <sys/types.h>
#endif

namespace tovrel::watch {

namespace {

using Clock = std::chrono::steady_clock;

// Rounds up so that 0.4 ms left becomes 1 ms; rounding down would give 0 and end the wait before
// the deadline. The floor at 0 matters because poll() takes a negative timeout as no limit at all.
// The branch without a notice doesn't call this, hence maybe_unused.
[[maybe_unused]] std::chrono::milliseconds left_until(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

}  // namespace

ExitNotice::~ExitNotice() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

#if defined(__linux__) && defined(SYS_pidfd_open)

// The pidfd stays tied to this process even if its id is later reused. Every refusal gives the
// same empty result.
std::optional<ExitNotice> ExitNotice::watch(std::int32_t pid) {
    if (pid <= 0) {
        return std::nullopt;
    }
    // Through syscall(): the C library may predate the call's wrapper.
    const auto fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0U));
    if (fd < 0) {
        return std::nullopt;
    }
    return ExitNotice(fd);
}

ExitNotice::Outcome ExitNotice::wait(std::chrono::milliseconds timeout) const {
    // Fixed once, so signals do not stretch the wait: with 500 ms asked and a signal after 200,
    // the next poll gets about 300.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        pollfd watched{m_fd, POLLIN, 0};
        const int ready = ::poll(&watched, 1, static_cast<int>(left_until(deadline).count()));
        if (ready > 0) {
            return Outcome::Exited;
        }
        if (ready == 0) {
            return Outcome::TimedOut;
        }
        if (errno != EINTR) {
            return Outcome::Failed;
        }
    }
}

#elif defined(__APPLE__)

std::optional<ExitNotice> ExitNotice::watch(std::int32_t pid) {
    if (pid <= 0) {
        return std::nullopt;
    }
    const int kq = ::kqueue();
    if (kq < 0) {
        return std::nullopt;
    }
    struct kevent change {};
    // Registered here rather than in wait(), so an exit between the two calls stays queued.
    // EV_ONESHOT drops the event once delivered, so only one wait can report Exited.
    EV_SET(&change, static_cast<uintptr_t>(pid), EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
    // No ExitNotice owns the kqueue yet, so a failure has to close it by hand.
    if (::kevent(kq, &change, 1, nullptr, 0, nullptr) != 0) {
        ::close(kq);
        return std::nullopt;
    }
    return ExitNotice(kq);
}

ExitNotice::Outcome ExitNotice::wait(std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto left = left_until(deadline);
        // Split because tv_nsec must stay below one second: 1500 ms becomes 1 s and 500,000,000
        // ns.
        const timespec limit{static_cast<time_t>(left.count() / 1000),
                             static_cast<long>(left.count() % 1000) * 1'000'000};
        struct kevent event {};
        const int ready = ::kevent(m_fd, nullptr, 0, &event, 1, &limit);
        if (ready > 0) {
            return Outcome::Exited;
        }
        if (ready == 0) {
            return Outcome::TimedOut;
        }
        if (errno != EINTR) {
            return Outcome::Failed;
        }
    }
}

#else

std::optional<ExitNotice> ExitNotice::watch(std::int32_t) {
    return std::nullopt;
}

// Returns without waiting, so it answers Failed: TimedOut would claim that the time had passed.
ExitNotice::Outcome ExitNotice::wait(std::chrono::milliseconds) const {
    return Outcome::Failed;
}

#endif

}  // namespace tovrel::watch
