// The process-information reader: whether the system still has a process with a
// given id. It only looks; it never signals or collects the process. process_present is
// the same everywhere (process_probe.cpp); the process table is read per platform
// (process_probe_linux.cpp, _macos.cpp, _none.cpp).
#pragma once

#include <cstdint>
#include <optional>

namespace tovrel::watch {

// True while a process with `pid` exists and has not yet exited. Ids of 0 and below
// name no single process and answer false, as does the caller's own id; a process that
// has exited but has not been collected by its parent (a zombie) answers false as well.
bool process_present(std::int32_t pid);

// Whether the system has a process with `pid` at all, zombie or not: only kill()'s ESRCH
// says it has none. Ids of 0 and below and the caller's own id answer false, as above.
bool process_exists(std::int32_t pid);

// Whether the process has exited but not been collected (a zombie with no thread left),
// read from the platform's process table; nothing when its state cannot be read, or where
// the table the tool can read is not that of its own pid namespace.
std::optional<bool> process_is_zombie(std::int32_t pid);

// The id of the parent of the process `pid`, read from the platform's process table;
// nothing where it cannot be read, or where the table is not that of the tool's own pid
// namespace.
std::optional<std::int32_t> parent_of(std::int32_t pid);

// Whether `pid` may be the tool's parent or one of its ancestors: a launcher that the
// tool watches, which may still take the base folder's lock for moves of its own before
// it exits. True where it is one, and also where that cannot be told: the line of
// parents cannot be read, or the tool's parent has gone before it could be asked (the
// tool now a child of process 1, as after setsid(1) or a double fork).
bool may_be_an_ancestor(std::int32_t pid);

}  // namespace tovrel::watch
