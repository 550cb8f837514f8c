// The wait for the watched process: probe at once, then after every pause of 2
// seconds, until the process is gone. Where the platform notifies the exit, a pause
// ends the moment the process exits. No time-out, no output, no failure.
#pragma once

#include <cstdint>

namespace tovrel::watch {

// Off exists for the tests: it makes the polling pauses testable on a system that has a
// notice. The tool itself always asks for the notice.
enum class ExitNotification { WhenAvailable, Off };

// Returns once a probe finds no live process with `pid` (process_present).
void wait_for_exit(std::int32_t pid, ExitNotification notification = ExitNotification::WhenAvailable);

}  // namespace tovrel::watch
