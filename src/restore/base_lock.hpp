// The lock that keeps runs on one base folder apart: an exclusive flock(2) on the base
// folder itself, held while the folders move. A launcher can take the same lock around
// its own moves of the folders.
#pragma once

#include <optional>
#include <string>

#include "base/unique_fd.hpp"

namespace tovrel::restore {

class BaseFolderLock {
  public:
    // Blocks until the lock on `base_path` (an empty one is ".") is had. Nothing, at
    // once, when the folder cannot be opened or locked (it is missing, closed to this
    // user, or on a file system without locks): the run then goes on unlocked.
    static std::optional<BaseFolderLock> take(const std::string& base_path);

  private:
    explicit BaseFolderLock(UniqueFd folder) : m_folder(std::move(folder)) {}

    UniqueFd m_folder;  // closing it releases the lock
};

}  // namespace tovrel::restore
