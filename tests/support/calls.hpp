// The calls of the tool's job that the tests make fail, hold or kill, each by the names
// strace and the fault library (tests/interposer) know it by on this platform.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

namespace tovrel::test {

struct Call {
    std::vector<std::string> strace;   // its system calls, as strace names them (Linux)
    std::vector<long> numbers;         // their numbers, as /proc/<pid>/syscall gives them
    std::vector<std::string> library;  // the C calls that make it, as the fault library names them
    // Only its uses on exactly these paths ("{alt}", see placeholder_path), where the same
    // calls do other work too: the folder's removal is an unlinkat as an entry's is.
    std::vector<std::string> at;
    // Only its uses on what is inside these folders, not on the folders themselves.
    std::vector<std::string> inside;
};

// Every name of each of `calls`: one Call that stands for any of them.
Call any_of(std::initializer_list<Call> calls);

namespace calls {

extern const Call open;              // any open: the base folder's, and the listing's (openat)
extern const Call listing_read;      // reading the listing: readdir
extern const Call unlink_entry;      // unlinkat() of an entry of the listing
extern const Call unlink_link;       // unlinkat() of a link in the alternate folder's place
extern const Call remove_folder;     // unlinkat(AT_REMOVEDIR) of the emptied folder
extern const Call status;            // the existence and saved-folder tests (fstatat)
extern const Call exclusive_rename;  // the park: a rename that refuses to replace
extern const Call plain_rename;      // renameat(): the move back, and the park where no exclusive one is
extern const Call any_rename;        // either, and any other rename system call
extern const Call lock;              // flock() of the base folder
extern const Call exit_notice;       // what watches for the process's exit (a pidfd, a kqueue)
extern const Call notice_wait;       // the wait for that notice
extern const Call pause;             // the sleep between two probes
extern const Call exit;              // the tool's end, its job done
extern const Call log_write;         // write(): a line of the log
extern const Call probe;             // kill() with signal 0: whether the watched process is there

}  // namespace calls

}  // namespace tovrel::test
