#include "watch/wait_for_exit.hpp"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <optional>

#include "watch/exit_notice.hpp"
#include "watch/process_probe.hpp"

namespace tovrel::watch {

namespace {

constexpr std::chrono::seconds k_interval{2};

// Sleeps the whole interval: a signal that interrupts nanosleep leaves the remaining
// time in `interval`, and the sleep goes on with it.
void pause_for_interval() {
    timespec interval{k_interval.count(), 0};
    while (::nanosleep(&interval, &interval) != 0 && errno == EINTR) {
    }
}

}  // namespace

void wait_for_exit(std::int32_t pid, ExitNotification notification) {
    std::optional<ExitNotice> notice =
        notification == ExitNotification::WhenAvailable ? ExitNotice::watch(pid) : std::nullopt;
    while (process_present(pid)) {
        if (!notice) {
            pause_for_interval();
            continue;
        }
        switch (notice->wait(k_interval)) {
            case ExitNotice::Outcome::TimedOut:
                break;
            case ExitNotice::Outcome::Exited:
                // The notice fires only once the last thread of the process has ended, so
                // it is final. A probe now could still find the process: macOS posts
                // NOTE_EXIT before it marks the process a zombie, and where /proc cannot
                // be read kill() answers for an uncollected zombie as for a live process.
                return;
            case ExitNotice::Outcome::Failed:
                // A wait that fails at once (too few descriptors allowed, say) would fail
                // again at once: drop the notice and make this a full polling pause.
                notice.reset();
                pause_for_interval();
                break;
        }
    }
}

}  // namespace tovrel::watch
