// Writing a whole buffer to a descriptor, within a time budget.
#pragma once

#include <chrono>
#include <string_view>

namespace tovrel {

// How long writing may wait in all, over every write that shares the budget, for a
// descriptor that takes no bytes: a launcher's pipe that it reads a moment later, a
// terminal whose output is stopped (Ctrl-S), a pipe whose reader never reads.
inline constexpr std::chrono::milliseconds k_write_patience{1000};

// The time that writes sharing it may still spend waiting. Each write_all spends from it
// what it waited, and once it is spent every later write gives up at once.
class WritePatience {
  public:
    explicit WritePatience(std::chrono::milliseconds budget = k_write_patience) : m_left(budget) {}

    std::chrono::steady_clock::duration left() const { return m_left; }
    void spend(std::chrono::steady_clock::duration spent) {
        m_left = spent >= m_left ? std::chrono::steady_clock::duration::zero() : m_left - spent;
    }

  private:
    std::chrono::steady_clock::duration m_left;
};

// Hands all of `bytes` to `fd`, going on after partial writes and after EINTR (up to 100
// in a row), and waiting, within what `patience` has left, while `fd` takes nothing:
// a non-blocking `fd` is polled, and a write that blocks is interrupted at the deadline.
// The descriptor's own flags are never changed (it is shared with whoever handed it
// down). Returns false with errno telling why when it gives up: at the deadline or with no
// patience left (EAGAIN), after 100 interruptions in a row (EINTR), or at any other
// failure (a closed pipe, a full disk, a file past its size limit).
bool write_all(int fd, std::string_view bytes, WritePatience& patience);

// Whether `bytes` written to `fd` now would all reach it, as far as can be told
// before writing: false where `fd` is a regular file that they would take past the
// file-size limit (RLIMIT_FSIZE), or that needs more blocks for them than its file
// system has free for every process; true everywhere else, and where that cannot be told. A log record
// that would be cut is better left out whole: a cut one has no line feed, and the next
// writer's text would join it.
bool fits_whole(int fd, std::string_view bytes);

// Makes SIGALRM, which only the writes' alarm uses, harmless from the start: its handler
// (which does nothing) is installed, and the interval timers that whoever started the
// tool left running across exec are stopped, all three: ITIMER_REAL (SIGALRM),
// ITIMER_VIRTUAL (SIGVTALRM) and ITIMER_PROF (SIGPROF). Otherwise the default action of
// SIGALRM would end the tool at the first ring, and those of the other two would end it
// once it had spent that much CPU time, in the middle of a long purge, say.
void quiet_inherited_timers();

}  // namespace tovrel
