// macOS: no strace; the fault library wraps the calls as the tool imports them.
#include "support/calls.hpp"

namespace tovrel::test {

namespace calls {

const Call open = {{}, {}, {"open"}};
const Call listing_read = {{}, {}, {"readdir"}};
const Call unlink_entry = {{}, {}, {"unlinkat"}};
const Call unlink_link = {{}, {}, {"unlink"}};
const Call remove_folder = {{}, {}, {"rmdir"}};
const Call status = {{}, {}, {"fstatat"}};
const Call exclusive_rename = {{}, {}, {"renamex_np"}};
const Call plain_rename = {{}, {}, {"rename"}};
const Call any_rename = {{}, {}, {"rename", "renamex_np"}};
const Call lock = {{}, {}, {"flock"}};
// kevent() registers the watch for the exit (an ESRCH there tells of a process on its way
// out), then waits on it; the fault library names the two uses apart.
const Call exit_notice = {{}, {}, {"kevent_register"}};
const Call notice_wait = {{}, {}, {"kevent_wait"}};
const Call pause = {{}, {}, {"nanosleep"}};
const Call exit = {{}, {}, {"exit"}};
const Call log_write = {{}, {}, {"write"}};
const Call probe = {{}, {}, {"kill"}};

}  // namespace calls

}  // namespace tovrel::test
