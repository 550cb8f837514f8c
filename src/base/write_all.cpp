#include "base/write_all.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>

#include "base/file_system_room.hpp"

namespace tovrel {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;

// A write interrupted this many times in a row without writing anything is given up.
constexpr int k_most_interruptions = 100;

// Once the deadline has come, the alarm goes on ringing this often, until the write that
// it is to end has noticed: a ring that came just before the write began would otherwise
// leave it blocked.
constexpr microseconds k_ring_again{10'000};

extern "C" void on_write_alarm(int) {
    // Nothing to do: the signal is there to interrupt the write.
}

// Without SA_RESTART, so that a ring makes a blocked call return.
void install_alarm_handler() {
    struct sigaction action {};
    action.sa_handler = on_write_alarm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ::sigaction(SIGALRM, &action, nullptr);
}

timeval as_timeval(microseconds time) {
    return {static_cast<time_t>(time.count() / 1'000'000),
            static_cast<suseconds_t>(time.count() % 1'000'000)};
}

// An interval timer (SIGALRM) that rings once `after` has passed, then every
// k_ring_again, until it goes out of scope. Its handler is installed without SA_RESTART,
// so a ring makes a write that blocks (a terminal whose output is stopped, a blocking
// pipe nobody reads) return with EINTR or with what it wrote so far. The timer and the
// signal exist on every system the tool runs on; the tool uses SIGALRM for nothing else.
class WriteAlarm {
  public:
    explicit WriteAlarm(Clock::duration after) {
        install_alarm_handler();
        // A launcher may hand the signal down blocked; it must get through.
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        ::sigprocmask(SIG_UNBLOCK, &alarm, nullptr);
        const auto first = std::max(std::chrono::ceil<microseconds>(after), microseconds(1));
        const itimerval ring{.it_interval = as_timeval(k_ring_again), .it_value = as_timeval(first)};
        ::setitimer(ITIMER_REAL, &ring, nullptr);
    }
    WriteAlarm(const WriteAlarm&) = delete;
    WriteAlarm& operator=(const WriteAlarm&) = delete;
    ~WriteAlarm() {
        const int saved = errno;
        const itimerval off{};
        ::setitimer(ITIMER_REAL, &off, nullptr);
        errno = saved;
    }
};

// Waits until `fd` takes more bytes or `deadline` passes; false at the deadline, with
// errno EAGAIN, or when the wait itself fails. Each round waits until the deadline, so
// the rounds end with it, however often a signal cuts one short.
bool wait_until_writable(int fd, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            errno = EAGAIN;
            return false;
        }
        pollfd polled{fd, POLLOUT, 0};
        const int ready = ::poll(&polled, 1, static_cast<int>(left.count()));
        if (ready > 0) {
            return true;  // writable, or an error that the next write reports
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

// The writes themselves, until every byte is written or the deadline passes. Each round
// writes something, or ends the loop, or waits: a wait ends by the deadline, and an
// interruption that writes nothing counts toward k_most_interruptions, so the loop ends by
// the deadline or after that many interruptions in a row, whatever the descriptor does.
bool write_until(int fd, std::string_view bytes, Clock::time_point deadline) {
    int interruptions = 0;  // in a row, with nothing written
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) {
            if (Clock::now() >= deadline) {
                errno = EAGAIN;  // the descriptor took nothing in time, as a full one says
                return false;
            }
            if (++interruptions == k_most_interruptions) {
                return false;
            }
            continue;
        }
        interruptions = 0;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_until_writable(fd, deadline)) {
                return false;
            }
            continue;
        }
        if (written <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace

bool fits_whole(int fd, std::string_view bytes) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        return true;
    }
    // Where the bytes go: the end of the file when it is open for appending, else the
    // descriptor's offset, which the launcher may share.
    std::uintmax_t offset = static_cast<std::uintmax_t>(info.st_size);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags == -1 || (flags & O_APPEND) == 0) {
        const off_t at = ::lseek(fd, 0, SEEK_CUR);
        if (at < 0) {
            return true;
        }
        offset = static_cast<std::uintmax_t>(at);
    }
    const std::uintmax_t end = offset + bytes.size();
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && end > limit.rlim_cur) {
        return false;
    }
    // The blocks the bytes need beyond those the file has, against those free for every
    // process. A file system that tells no size (a FUSE one that does not answer statfs
    // says 0 of everything) cannot tell either.
    const auto room = file_system_room(fd);
    if (!room || room->blocks == 0 || room->block == 0) {
        return true;
    }
    const std::uintmax_t block = room->block;
    const std::uintmax_t size_in_blocks = (static_cast<std::uintmax_t>(info.st_size) + block - 1) / block;
    const std::uintmax_t first_new = std::max(size_in_blocks, offset / block);
    const std::uintmax_t last = (end + block - 1) / block;
    const std::uintmax_t needed = last > first_new ? last - first_new : 0;
    return needed <= room->available;
}

void quiet_inherited_timers() {
    install_alarm_handler();
    const itimerval off{};
    for (const int timer : {ITIMER_REAL, ITIMER_VIRTUAL, ITIMER_PROF}) {
        ::setitimer(timer, &off, nullptr);
    }
}

bool write_all(int fd, std::string_view bytes, WritePatience& patience) {
    if (bytes.empty()) {
        return true;
    }
    if (patience.left() <= Clock::duration::zero()) {
        errno = EAGAIN;
        return false;
    }
    const auto start = Clock::now();
    bool written = false;
    {
        const WriteAlarm alarm(patience.left());
        written = write_until(fd, bytes, start + patience.left());
    }
    const int saved = errno;
    patience.spend(Clock::now() - start);
    errno = saved;
    return written;
}

}  // namespace tovrel
