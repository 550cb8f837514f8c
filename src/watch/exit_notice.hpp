// Exit notification: a handle on the watched process that wakes a pause the moment
// the process exits. Each platform has its own file: exit_notice_linux.cpp (pidfd),
// exit_notice_macos.cpp (kqueue NOTE_EXIT), exit_notice_none.cpp (no notice at all).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/unique_fd.hpp"

namespace tovrel::watch {

struct NoticeWatch;

class ExitNotice {
  public:
    // A notice for `pid`, or none where the platform cannot give one (an old kernel, a
    // refused call, a process already gone, an id of 0 or below).
    static NoticeWatch watch(std::int32_t pid);

    enum class Outcome { Exited, TimedOut, Failed };

    // Waits up to `timeout`, going on for the time left after a signal. Failed when the
    // wait itself failed (for a reason other than a signal) and may well fail again at
    // once, so the caller must not count it as a pause.
    Outcome wait(std::chrono::milliseconds timeout) const;

  private:
    explicit ExitNotice(UniqueFd fd) : m_fd(std::move(fd)) {}

    UniqueFd m_fd;  // the pidfd, or the kqueue
};

// What ExitNotice::watch gives.
struct NoticeWatch {
    std::optional<ExitNotice> notice;
    // No notice because the system no longer has the process to watch (ESRCH), though a
    // probe may still find it for a moment: it is on its way out.
    bool process_leaving = false;
};

}  // namespace tovrel::watch
