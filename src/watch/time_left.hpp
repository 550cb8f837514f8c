// The time left until a deadline, for waits that go on after a signal.
#pragma once

#include <algorithm>
#include <chrono>

namespace tovrel::watch {

using Clock = std::chrono::steady_clock;

// Whole milliseconds, rounded up, and never below zero.
inline std::chrono::milliseconds time_left(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

}  // namespace tovrel::watch
