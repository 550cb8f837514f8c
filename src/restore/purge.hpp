// The alternate folder purge: empties varnok-mods entry by entry, then removes it.
#pragma once

#include <string>

#include "base/result.hpp"
#include "restore/base_folder.hpp"

namespace tovrel::restore {

// The alternate folder of `base`, named `alternate_path` in the texts. A missing folder
// is nothing to do, and a symbolic link in its place is removed
// without touching what it points to. Fails when the folder cannot be listed or an
// entry cannot be removed (a sub-folder cannot); entries removed by then stay removed.
// A folder that stays behind once emptied only gives a warning.
Result<void> purge_alternate(const BaseFolder& base, const std::string& alternate_path);

}  // namespace tovrel::restore
