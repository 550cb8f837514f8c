#include "base/write_all.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <optional>

namespace tovrel {

namespace {

using Clock = std::chrono::steady_clock;

// A write interrupted this many times in a row without writing anything is given up.
constexpr int k_most_interruptions = 100;

// Waits until `fd` takes more bytes or `deadline` passes; false at the deadline, with
// errno EAGAIN, or when the wait itself fails.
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

}  // namespace

bool write_all(int fd, std::string_view bytes) {
    std::optional<Clock::time_point> deadline;  // set at the first EAGAIN
    int interruptions = 0;                      // in a row, with nothing written
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) {
            if (++interruptions == k_most_interruptions) {
                return false;
            }
            continue;
        }
        interruptions = 0;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!deadline) {
                deadline = Clock::now() + k_full_descriptor_patience;
            }
            if (!wait_until_writable(fd, *deadline)) {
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

}  // namespace tovrel
