// What a launcher hands down beyond standard input, output and error.
#pragma once

#include <sys/resource.h>

#include <optional>
#include <string_view>

namespace tovrel {

// The descriptor that TOVREL_LOCK_FD names: a launcher that locked the base folder
// around its set-up hands the lock down on it. Only a value of digits alone (no sign, no
// space, within an int) that names an open folder counts; whether that folder is the
// base folder, and holds its lock, is for the base folder to tell. Nothing otherwise, and
// where the variable is not set. To be called before close_inherited_descriptors, which
// keeps it.
std::optional<int> handed_over_lock();

// The number that `text` is: digits alone, within an int.
std::optional<int> descriptor_number(std::string_view text);

// Closes every descriptor above 2 that the process was started with, but `kept`. A launcher that
// holds the base-folder lock on a descriptor the tool inherits would otherwise make the
// tool wait for ever for a lock it holds itself. Through close_range(2) where the kernel
// has it, else each descriptor that /proc/self/fd (Linux) or /dev/fd (macOS) lists, else
// each one below the soft RLIMIT_NOFILE when that is at most 65,536. To be called
// before the process opens anything of its own.
void close_inherited_descriptors(std::optional<int> kept = std::nullopt);

// Puts /dev/null in the place of each of standard input, output and error that is a
// folder. A folder can be neither read nor written as a stream, so nothing is lost; but
// a launcher that locked the base folder through what became one of them (`exec
// 1<"$BASE"; flock 1`) and then went would otherwise leave the tool waiting for ever for
// a lock that only its own descriptor holds. Where /dev/null cannot be opened, the
// descriptor is closed instead. Also to be called before the process opens anything.
void replace_standard_folders();

// `fd` moved above the standard descriptors, where it is one of them, so that the folder
// in its place gives way to /dev/null while the open file stays: the number it has now,
// close-on-exec. To be called between the two above.
int moved_above_standard(int fd);

// Where nothing lists the open descriptors: the end of the range that is closed one by
// one, given the soft RLIMIT_NOFILE. Every descriptor below the limit where that is at
// most 65,536; none at all above, where closing each would take seconds.
rlim_t swept_descriptors_end(rlim_t soft_limit);

}  // namespace tovrel
