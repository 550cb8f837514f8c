// The saved folder restore: puts mods.orig back as mods, parking the live mods under
// the alternate name when that name is free.
#pragma once

#include <string>

#include "base/path.hpp"
#include "base/result.hpp"

namespace tovrel::restore {

// Does nothing without a saved folder; fails with "couldn't check mods.orig" when the
// saved folder cannot be looked at. Fails with the bare operating-system error when a
// rename fails; a live folder already parked stays parked.
Result<void> restore_saved(const FolderPaths& folders);

}  // namespace tovrel::restore
