// The saved folder restore: puts mods.orig back as mods, parking the live mods under
// the alternate name when that name is free.
#pragma once

#include "base/result.hpp"
#include "restore/base_folder.hpp"

namespace tovrel::restore {

// The restore in `base`. Does nothing without a saved folder; fails with "couldn't check mods.orig" when the
// saved folder cannot be looked at. Fails with the bare operating-system error when a
// rename fails; a live folder already parked stays parked.
Result<void> restore_saved(const BaseFolder& base);

}  // namespace tovrel::restore
