// strace, where it can trace the tool: one of the two ways the tests inject faults
// (support/injection.hpp).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tovrel::test {

// strace with `options` (such as "-e", "inject=rename:error=EXDEV") as a wrapper for
// ToolRun, following the tool's threads; nothing when strace is missing or cannot trace,
// or the tool runs under an emulator.
std::optional<std::vector<std::string>> strace_wrapper(const std::vector<std::string>& options);

}  // namespace tovrel::test
