// The process-information reader: whether the system still has a process with a
// given id. It only looks; it never signals or collects the process. process_present is
// the same everywhere (process_probe.cpp); the process table is read per platform
// (process_probe_linux.cpp, _macos.cpp, _none.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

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

// Whether the base folder's lock must wait until `pid` has gone, rather than be taken at
// the tool's start and held through the wait. Only the fewest reads the answer needs are
// made, and none at all for a process that is already gone (`still_there` false), which
// locks at the start. A watched process that started the tool, or is further up its
// line of parents, may still take the lock for moves of its own before it exits, and
// would then wait for the tool, which waits for it: its lock comes after the wait. So
// does one that cannot be told apart from such a launcher: the line of parents cannot
// be read, or the tool has been taken in by process 1 and the watched process is not
// beside it there. A watched process that has the tool's parent as its own was started
// beside the tool (by one launcher, or both taken in by one reaper once their launcher
// left): the lock is taken at the start.
bool locks_after_the_wait(std::int32_t pid, bool still_there);

// A file whose lock the tool holds, by its device and inode as its status gives them.
// The list of locks (Linux) is matched by the inode alone: a file system may give its
// status another device than the one the list names (btrfs gives each subvolume a
// device of its own), and a waiter of the watched process's line on another file of the
// same inode number only makes the tool let go, which is never wrong. The open files of
// processes (macOS) give their status as the tool's own fstat does: both must match.
struct LockedFile {
    std::uint64_t device;
    std::uint64_t inode;
};

// Whether `pid`, or a process below it, waits for the lock on `file`, which the tool
// holds, or is about to: such a wait can only end once the tool lets go. Where the
// system lists the waiters of a lock (Linux), a waiter of the line, or one that cannot
// be told apart from one (its line of parents cannot be read). Where it lists none
// (macOS), a process of the line that holds the file itself open, since nothing of a
// launcher's or a game's keeps the base folder open but a lock about to be taken or
// queued for; or one whose open files cannot be read. Where the system tells neither
// (a hidden /proc, other systems), false.
// Never while the watched process is gone, which ends the wait by itself.
bool line_waits_for(std::int32_t pid, const LockedFile& file);

// The ids of the processes that wait for the lock on `file`, as the platform's list of
// locks gives them (0 or below for one it cannot name); empty where there is no such
// list.
std::vector<std::int32_t> lock_waiters(const LockedFile& file);

// What a walk down a line of processes reads of each process on the way.
struct LineReader {
    // The ids of the children of a process; nothing where they cannot be listed.
    std::function<std::optional<std::vector<std::int32_t>>(std::int32_t)> children_of;
    // Whether a process holds the file open; false for one that has gone, nothing where
    // its open files cannot be read (another user's process).
    std::function<std::optional<bool>(std::int32_t)> holds_the_file;
};

// The platform's reader of the processes that hold `file` open; nothing where the
// system lists the waiters of a lock instead, or tells neither.
std::optional<LineReader> open_file_reader(const LockedFile& file);

// Whether `pid`, or a process below it, holds the file of `reader` open: true also
// where that cannot be told, for a process whose open files or children cannot be read,
// or a line of more processes than any launcher starts. The tool itself, which holds
// the file open for its lock, is passed over, with what it started. Each process is read
// once, however often the list of children names it.
bool line_holds_open(std::int32_t pid, const LineReader& reader);

}  // namespace tovrel::watch
