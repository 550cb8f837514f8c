// The tool under strace, for fault injection: failing, delaying or killing at a given
// system call.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/tool_run.hpp"

namespace tovrel::test {

// strace with `options` (such as "-e", "inject=rename:error=EXDEV") as a wrapper for
// ToolRun, its own output discarded; nothing when strace is missing or cannot trace, or
// the tool runs under an emulator.
std::optional<std::vector<std::string>> strace_wrapper(const std::vector<std::string>& options);

// Runs the tool watching `pid` over the base folder `base` under strace with
// `options`, in which "{alt}" and "{saved}" stand for base's varnok-mods and mods.orig;
// nothing when strace cannot be had. LeakSanitizer cannot work under ptrace, so it is
// switched off.
std::optional<ToolOutcome> traced_run(const std::filesystem::path& base, std::vector<std::string> options,
                                      pid_t pid);
std::optional<ToolOutcome> traced_run(const std::filesystem::path& base,
                                      const std::vector<std::string>& options);

}  // namespace tovrel::test
