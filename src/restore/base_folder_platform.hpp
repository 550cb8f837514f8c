// What the base folder does each platform's own way, in a file of its own: the rename
// that refuses to replace its target, and the descriptor that can only search a folder.
#pragma once

namespace tovrel::restore {

// The rename of `from` to `to`, both relative to the folder open as `folder`, failing
// with EEXIST where `to` is taken: 0, or -1 with errno set (ENOSYS where the platform
// has no such rename).
int rename_exclusive_at(int folder, const char* from, const char* to);

// The open flags of a descriptor that can only search a folder, not list it; 0 where
// the platform has none.
int search_only_flags();

}  // namespace tovrel::restore
