// The existence test shared by the purge and the restore.
#pragma once

#include <string>

namespace tovrel::restore {

// True when stat() succeeds on `path`, following symbolic links; any failure counts as
// absent. A file or anything else at the path counts as present.
bool exists(const std::string& path);

}  // namespace tovrel::restore
