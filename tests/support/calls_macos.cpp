// macOS: no strace; the fault library wraps the calls as the tool imports them.
#include "support/calls.hpp"

namespace tovrel::test {

namespace calls {

const Call open = {{}, {}, {"open", "openat"}};
const Call listing_read = {{}, {}, {"readdir"}};
const Call unlink_entry = {{}, {}, {"unlinkat"}, {}, {"{alt}"}};
const Call unlink_link = {{}, {}, {"unlinkat"}, {"{alt}"}};
const Call remove_folder = {{}, {}, {"unlinkat"}, {"{alt}"}};
const Call status = {{}, {}, {"fstatat"}};
const Call exclusive_rename = {{}, {}, {"renameatx_np"}};
const Call plain_rename = {{}, {}, {"renameat"}};
const Call any_rename = {{}, {}, {"renameat", "renameatx_np"}};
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
