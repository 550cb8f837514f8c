// The wait for the watched process: probe at once, then every 2 seconds, until the
// process is gone. No time-out, no output, no failure.
#pragma once

#include <cstdint>

namespace tovrel::watch {

// Returns once a probe finds no live process with `pid` (process_present).
void wait_for_exit(std::int32_t pid);

}  // namespace tovrel::watch
