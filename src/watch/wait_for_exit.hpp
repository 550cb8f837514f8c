// The wait for the watched process: probe at once, then after every pause of 2
// seconds, until the process is gone. Where the platform notifies the exit, a pause
// ends the moment the process exits. No time-out, no output, no failure.
#pragma once

#include <cstdint>
#include <functional>

#include "watch/exit_notice.hpp"

namespace tovrel::watch {

// Off exists for the tests: it makes the polling pauses testable on a system that has a
// notice. The tool itself always asks for the notice.
enum class ExitNotification { WhenAvailable, Off };

// The watched process, its exit notice armed when it is watched: before anything that
// may hold the tool up (the lock of the base folder), so that a process that exits
// meanwhile and whose id is then given to another is never waited for.
struct WatchedProcess {
    std::int32_t pid;
    NoticeWatch watched;
};

WatchedProcess start_watching(std::int32_t pid,
                              ExitNotification notification = ExitNotification::WhenAvailable);

// Whether the process was already gone when it was watched: no notice could be armed
// and the system has no process with its id, or the id names none (0 and below, the
// tool's own).
bool was_gone_at_the_start(const WatchedProcess& process);

// Something to look at now and then while the wait lasts: 250 ms after it starts, then
// four times as long after each look, up to 8 s (with the exit notice; without it, at
// the first pause's end once a look is due). Once it answers false it is not called
// again.
using WhileWaiting = std::function<bool()>;

// Returns once a probe finds no live process with the watched id (process_present), or
// the notice tells that the process has exited.
void wait_for_exit(WatchedProcess& process, const WhileWaiting& look = {});

// The same for `pid`, watched now.
void wait_for_exit(std::int32_t pid, ExitNotification notification = ExitNotification::WhenAvailable);

}  // namespace tovrel::watch
