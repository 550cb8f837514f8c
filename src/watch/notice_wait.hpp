// The wait loop that the platforms' exit notices share: a wait call that is interrupted
// by a signal goes on for the time that was left.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "watch/exit_notice.hpp"

namespace tovrel::watch {

using Clock = std::chrono::steady_clock;

// Calls `wait_once(left)` with the whole milliseconds left until `timeout` has passed
// (rounded up, never below zero), again after each EINTR, and reads its result as
// poll(2) and kevent(2) give it: above 0 the process exited, 0 the time ran out, below 0
// the wait failed. A wait interrupted once the time is up has timed out, so the loop
// ends by the deadline however often it is interrupted.
template <typename WaitOnce>
ExitNotice::Outcome wait_for_notice(std::chrono::milliseconds timeout, WaitOnce wait_once) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto left = std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()),
                                   std::chrono::milliseconds(0));
        const int ready = wait_once(left);
        if (ready > 0) {
            return ExitNotice::Outcome::Exited;
        }
        if (ready == 0) {
            return ExitNotice::Outcome::TimedOut;
        }
        if (errno != EINTR) {
            return ExitNotice::Outcome::Failed;
        }
        // Interrupted again and again: the time still runs out.
        if (Clock::now() >= deadline) {
            return ExitNotice::Outcome::TimedOut;
        }
    }
}

}  // namespace tovrel::watch
