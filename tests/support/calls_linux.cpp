// Linux: glibc's open() is the openat system call, readdir() reads getdents64 batches,
// and fstatat, the exclusive rename and pidfd_open are made through syscall().
#include <sys/syscall.h>

#include "support/calls.hpp"

namespace tovrel::test {

namespace calls {

#if defined(SYS_renameat)
const Call plain_rename = {{"renameat"}, {SYS_renameat}, {"renameat"}};
#else
const Call plain_rename = {
    {"renameat2"}, {SYS_renameat2}, {"renameat"}};  // glibc's renameat() is renameat2 here
#endif
// Every rename call: a park that lost its exclusive flag may become a renameat.
const Call any_rename = {{"rename", "renameat", "renameat2"},
#if defined(SYS_rename)
                         {SYS_rename, SYS_renameat, SYS_renameat2},
#else
                         {SYS_renameat, SYS_renameat2},
#endif
                         {"renameat", "renameat2"}};
const Call open = {{"openat"}, {SYS_openat}, {"open", "openat", "openat64"}};
const Call listing_read = {{"getdents64"}, {SYS_getdents64}, {"readdir"}};
const Call unlink_entry = {{"unlinkat"}, {SYS_unlinkat}, {"unlinkat"}, {}, {"{alt}"}};
const Call unlink_link = {{"unlinkat"}, {SYS_unlinkat}, {"unlinkat"}, {"{alt}"}};
const Call remove_folder = {{"unlinkat"}, {SYS_unlinkat}, {"unlinkat"}, {"{alt}"}};
const Call status = {{"newfstatat"}, {SYS_newfstatat}, {"newfstatat"}};
const Call exclusive_rename = {{"renameat2"}, {SYS_renameat2}, {"renameat2"}};
const Call lock = {{"flock"}, {SYS_flock}, {"flock"}};
const Call exit_notice = {{"pidfd_open"}, {SYS_pidfd_open}, {"pidfd_open"}};
const Call notice_wait = {{"poll"}, {SYS_poll}, {"poll"}};
const Call pause = {{"nanosleep", "clock_nanosleep"}, {SYS_nanosleep, SYS_clock_nanosleep}, {"nanosleep"}};
const Call exit = {{"exit_group"}, {SYS_exit_group}, {"exit"}};
const Call log_write = {{"write"}, {SYS_write}, {"write"}};
const Call probe = {{"kill"}, {SYS_kill}, {"kill"}};

}  // namespace calls

}  // namespace tovrel::test
