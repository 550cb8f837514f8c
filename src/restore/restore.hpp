// The saved folder restore: puts mods.orig back as mods, parking the live mods under
// the alternate name when that name is free.
#pragma once

#include <string>

#include "log/error_report.hpp"

namespace tovrel::restore {

// Does nothing without a saved folder. Fails with the bare operating-system error when
// a rename fails; a live folder already parked stays parked.
Result<void> restore_saved(const std::string& live_path, const std::string& saved_path,
                           const std::string& alternate_path);

}  // namespace tovrel::restore
