// Stack traces for error reports. Capture is switched on or off once per process, by
// TOVREL_REPORT_BACKTRACE or, when that is unset, TOVREL_BACKTRACE.
#pragma once

#include <optional>
#include <string>

namespace tovrel {

// The calling thread's stack, one frame a line ("   3: tovrel::run()"), with no
// trailing white space; nothing when capture is off or no frame could be read. It starts
// at the frame whose return address is `first` (the caller's own return address, say, so
// that the frames of the capture are left out); where no frame has it, at the caller.
std::optional<std::string> capture_stack_trace(const void* first);

// Whether capture is on, given the values of the two variables (null when unset): the
// first valid UTF-8 value of the two decides, and any value but "0" switches it on.
bool stack_trace_switch(const char* specific, const char* general);

}  // namespace tovrel
