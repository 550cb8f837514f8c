// Fault injection for the tests without a tracer: a library loaded into the tool
// (LD_PRELOAD on Linux, DYLD_INSERT_LIBRARIES on macOS) that wraps the C library calls
// the tool makes and fails, delays or kills a chosen one. It needs only the C library
// (and dlsym): nothing of a C++ runtime, which the tool may carry a copy of its own of.
//
// Its settings come from the tool's environment, read once at load; the tool itself
// never reads them. TOVREL_FAULT_1 to TOVREL_FAULT_8 each hold one rule, a field a line:
//
//   calls=NAME[,NAME...]  the calls it applies to, by the names the platform file wraps
//   under=FOLDER          only calls on a path in FOLDER, or on FOLDER itself (repeatable)
//   inside=FOLDER         only calls on a path in FOLDER, not on FOLDER itself (repeatable)
//   at=PATH               only calls on PATH itself (repeatable)
//   when=N                only the N-th call it applies to; without it, every one
//   every=N               only the N-th, the 2N-th and so on
//   until=M               with when: the N-th to the M-th call
//   delay=MS              holds the call that long before it goes on
//   error=NAME            fails the call with that errno ("EIO"); error=0 gives the call's
//                         failure value with errno left as it is (readdir: the end)
//   signal=NAME           sends the tool that signal ("SIGKILL") instead
//
// TOVREL_FAULT_LOG names a file that gets the line "<rule> <call>" each time a rule
// applies, before the call is held, failed or killed, so a test can tell the fault fired
// and can wait for a held call. A setting that does not parse ends the tool at load with
// status 122 and a line on standard error.
#pragma once

#include <cstddef>

namespace tovrel::interposer {

// What the rules make of one call.
struct Verdict {
    bool fail = false;  // return the call's failure value instead of making it
    int error = 0;      // with this errno (0: errno left as it is)
};

// Whether any rule names `call`; a wrapper finds the paths of a call only then.
bool watched(const char* call);

// Applies the first rule that names `call` and, if it has folders or paths, finds one of
// `paths` (`count` of them, absolute) in one or at one: logs it, holds, kills, or tells how to fail.
Verdict consider(const char* call, const char* const* paths, std::size_t count);

inline Verdict consider(const char* call) {
    return consider(call, nullptr, 0);
}

// A call on one or two paths, on names relative to open folders (AT_FDCWD: the working
// folder), or on an open descriptor: its verdict, or nothing to do when no rule names it.
Verdict on_paths(const char* call, const char* first, const char* second = nullptr);
struct NameAt {
    int folder;
    const char* name;
};
Verdict on_names_at(const char* call, NameAt first, NameAt second = {-1, nullptr});
Verdict on_descriptor(const char* call, int fd);

// What each platform's file gives: a hold that no rule can apply to, the path of an
// open descriptor (false when it cannot tell), and an open of the log file and a write
// that do not go through the wrappers.
void hold_for(long milliseconds);
bool descriptor_path(int fd, char* out, std::size_t size);
int open_for_append(const char* path);
long write_unwrapped(int fd, const void* data, std::size_t size);
int kill_unwrapped(int pid, int signal);

// "<folder>/<name>" into `out`; false when it does not fit.
bool joined_path(const char* folder, const char* name, char* out, std::size_t size);

}  // namespace tovrel::interposer
