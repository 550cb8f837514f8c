#include "watch/wait_for_exit.hpp"

#include <cerrno>
#include <ctime>

#include "watch/process_probe.hpp"

namespace tovrel::watch {

namespace {

// Sleeps the whole interval: a signal that interrupts nanosleep leaves the remaining
// time in `interval`, and the sleep goes on with it.
void pause_for_interval() {
    timespec interval{2, 0};
    while (::nanosleep(&interval, &interval) != 0 && errno == EINTR) {
    }
}

}  // namespace

void wait_for_exit(std::int32_t pid) {
    while (process_present(pid)) {
        pause_for_interval();
    }
}

}  // namespace tovrel::watch
