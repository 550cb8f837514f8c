#include "watch/wait_for_exit.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <optional>

#include "watch/exit_notice.hpp"
#include "watch/process_probe.hpp"

namespace tovrel::watch {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds k_interval{2000};
constexpr milliseconds k_first_quick_pause{10};

// The looks made while the wait lasts: the first soon after it starts, when a launcher
// is still setting up, then each four times as far as the one before, up to 8 s apart.
// A look may cost a tenth of a millisecond of CPU time (Linux makes its list of locks
// anew for each read, holding up every lock taken meanwhile), and a wait of hours must
// stay cheap.
constexpr milliseconds k_first_look{250};
constexpr int k_look_growth = 4;
constexpr milliseconds k_longest_between_looks{8000};

// Sleeps for the whole `pause`: a signal that interrupts nanosleep leaves the remaining
// time in `left`, and the sleep goes on with it. A call that keeps failing with EINTR at
// once, never sleeping, holds the pause no longer than the pause itself.
void pause_for(milliseconds pause) {
    const auto end = std::chrono::steady_clock::now() + pause;
    timespec left{static_cast<time_t>(pause.count() / 1000),
                  static_cast<long>(pause.count() % 1000) * 1'000'000};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR && std::chrono::steady_clock::now() < end) {
    }
}

void pause_for_interval() {
    pause_for(k_interval);
}

// A process that is on its way out ends within moments: probes come quickly, 10 ms
// apart and then twice as far each time, within one interval, which bounds the loop. True
// once one finds it gone; false once the interval is spent, and the caller waits on.
bool gone_within_an_interval(std::int32_t pid) {
    if (!process_present(pid)) {
        return true;
    }
    milliseconds spent{0};
    for (milliseconds pause = k_first_quick_pause; spent + pause <= k_interval; pause *= 2) {
        pause_for(pause);
        spent += pause;
        if (!process_present(pid)) {
            return true;
        }
    }
    return false;
}

}  // namespace

WatchedProcess start_watching(std::int32_t pid, ExitNotification notification) {
    return {
        .pid = pid,
        .watched = notification == ExitNotification::WhenAvailable ? ExitNotice::watch(pid) : NoticeWatch{}};
}

bool was_gone_at_the_start(const WatchedProcess& process) {
    return !process.watched.notice && !process_exists(process.pid);
}

// Lasts exactly as long as the process does, which is the point of the wait: every round
// either pauses (for an interval at most, a notice's wait ending at its deadline and a
// failed one making a full pause) or ends the wait, and only a probe that finds the process
// gone, or a notice that has fired, ends it. The looks only shorten the notice's waits.
void wait_for_exit(WatchedProcess& process, const WhileWaiting& look) {
    const std::int32_t pid = process.pid;
    NoticeWatch& watched = process.watched;
    if (watched.process_leaving && gone_within_an_interval(pid)) {
        return;
    }
    bool looking = static_cast<bool>(look);
    milliseconds look_pause = k_first_look;
    auto next_look = std::chrono::steady_clock::now() + look_pause;
    // A look that is due, and the next one after it.
    const auto look_if_due = [&] {
        const auto now = std::chrono::steady_clock::now();
        if (!looking || now < next_look) {
            return;
        }
        looking = look();
        look_pause = std::min(look_pause * k_look_growth, k_longest_between_looks);
        next_look = now + look_pause;
    };
    std::optional<ExitNotice>& notice = watched.notice;
    // While the notice is armed it alone tells the exit, and a probe only that the system
    // has no such process (ESRCH): the run state that the process table shows may be of
    // another process, or wrong, and the notice is never.
    while (notice ? process_exists(pid) : process_present(pid)) {
        if (!notice) {
            pause_for_interval();
            look_if_due();
            continue;
        }
        // Only the early looks cut a notice's wait short; the later ones come at the end of
        // the first wait that ends once they are due, so that the tool wakes no more often
        // than it does without them.
        const milliseconds until_the_look =
            looking && look_pause < k_interval
                ? std::max(std::chrono::ceil<milliseconds>(next_look - std::chrono::steady_clock::now()),
                           milliseconds(0))
                : k_interval;
        switch (notice->wait(std::min(until_the_look, k_interval))) {
            case ExitNotice::Outcome::TimedOut:
                look_if_due();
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

void wait_for_exit(std::int32_t pid, ExitNotification notification) {
    WatchedProcess process = start_watching(pid, notification);
    wait_for_exit(process);
}

}  // namespace tovrel::watch
