// Exit notification: a handle on the watched process that wakes a pause the moment
// the process exits (Linux: pidfd; macOS: kqueue NOTE_EXIT).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace tovrel::watch {

class ExitNotice {
  public:
    // A notice for `pid`; nothing where the platform cannot give one (an old kernel, a
    // refused call, a process already gone, an id of 0 or below).
    static std::optional<ExitNotice> watch(std::int32_t pid);

    ExitNotice(ExitNotice&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    ExitNotice& operator=(ExitNotice&&) = delete;
    ExitNotice(const ExitNotice&) = delete;
    ExitNotice& operator=(const ExitNotice&) = delete;
    ~ExitNotice();

    enum class Outcome { Exited, TimedOut, Failed };

    // Waits up to `timeout`, going on for the time left after a signal. Failed when the
    // wait itself failed (for a reason other than a signal) and may well fail again at
    // once, so the caller must not count it as a pause.
    Outcome wait(std::chrono::milliseconds timeout) const;

  private:
    explicit ExitNotice(int fd) : m_fd(fd) {}

    int m_fd;
};

}  // namespace tovrel::watch
