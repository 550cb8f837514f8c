// The calls of the tool that the fault library wraps on macOS. DYLD_INSERT_LIBRARIES loads
// it, and dyld binds every other image's imports of the functions paired in its
// __DATA,__interpose section to their replacements here; calls from this library itself
// are left bound to the system's own, so a replacement calls the function it replaces.
// The pairs take the addresses of the functions as the system's headers declare them,
// so an x86_64 slice pairs readdir$INODE64 and fstatat$INODE64, the names the tool imports.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/event.h>
#include <sys/file.h>
#include <sys/param.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "interposer/faults.hpp"

namespace tovrel::interposer {

void hold_for(long milliseconds) {
    // Each interruption goes on with the time that was left, which only shrinks: the hold
    // ends once the delay has passed.
    timespec left{milliseconds / 1000, (milliseconds % 1000) * 1'000'000};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

bool descriptor_path(int fd, char* out, std::size_t size) {
    char path[MAXPATHLEN];  // F_GETPATH writes up to MAXPATHLEN bytes
    if (::fcntl(fd, F_GETPATH, path) != 0) {
        return false;
    }
    return std::snprintf(out, size, "%s", path) < static_cast<int>(size);
}

int open_for_append(const char* path) {
    return ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

int kill_unwrapped(int pid, int signal) {  // NOLINT(bugprone-easily-swappable-parameters): kill's own
    return ::kill(pid, signal);            // this library's own calls are never redirected
}

long write_unwrapped(int fd, const void* data, std::size_t size) {
    return ::write(fd, data, size);  // this library's own calls are never redirected
}

namespace {

template <typename Failed>
Failed failed(const Verdict& verdict, Failed value) {
    if (verdict.error != 0) {
        errno = verdict.error;
    }
    return value;
}

int faulty_open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0) {  // the mode is there only when the flags create a file
        va_list rest;
        va_start(rest, flags);
        mode = static_cast<mode_t>(va_arg(rest, int));
        va_end(rest);
    }
    if (const Verdict verdict = on_paths("open", path); verdict.fail) {
        return failed(verdict, -1);
    }
    return ::open(path, flags, mode);
}

int faulty_openat(int folder, const char* path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0) {
        va_list rest;
        va_start(rest, flags);
        mode = static_cast<mode_t>(va_arg(rest, int));
        va_end(rest);
    }
    if (const Verdict verdict = on_names_at("openat", {folder, path}); verdict.fail) {
        return failed(verdict, -1);
    }
    return ::openat(folder, path, flags, mode);
}

dirent* faulty_readdir(DIR* dir) {
    if (const Verdict verdict = on_descriptor("readdir", ::dirfd(dir)); verdict.fail) {
        return failed(verdict, static_cast<dirent*>(nullptr));
    }
    return ::readdir(dir);
}

int faulty_fstatat(int fd, const char* name, struct stat* info, int flags) {
    if (const Verdict verdict = on_names_at("fstatat", {fd, name}); verdict.fail) {
        return failed(verdict, -1);
    }
    return ::fstatat(fd, name, info, flags);
}

// An entry's removal, and the folder's own (AT_REMOVEDIR).
int faulty_unlinkat(int fd, const char* name, int flags) {
    if (const Verdict verdict = on_names_at("unlinkat", {fd, name}); verdict.fail) {
        return failed(verdict, -1);
    }
    return ::unlinkat(fd, name, flags);
}

int faulty_renameat(int from_folder, const char* from, int to_folder, const char* to) {
    if (const Verdict verdict = on_names_at("renameat", {from_folder, from}, {to_folder, to}); verdict.fail) {
        return failed(verdict, -1);
    }
    return ::renameat(from_folder, from, to_folder, to);
}

int faulty_renameatx_np(int from_folder, const char* from, int to_folder, const char* to,
                        unsigned int flags) {
    if (const Verdict verdict = on_names_at("renameatx_np", {from_folder, from}, {to_folder, to});
        verdict.fail) {
        return failed(verdict, -1);
    }
    return ::renameatx_np(from_folder, from, to_folder, to, flags);
}

int faulty_flock(int fd, int operation) {
    if (const Verdict verdict = on_descriptor("flock", fd); verdict.fail) {
        return failed(verdict, -1);
    }
    return ::flock(fd, operation);
}

int faulty_poll(pollfd* fds, nfds_t count, int timeout) {
    if (watched("poll")) {
        if (const Verdict verdict = consider("poll"); verdict.fail) {
            return failed(verdict, -1);
        }
    }
    return ::poll(fds, count, timeout);
}

int faulty_nanosleep(const timespec* wanted, timespec* left) {
    if (watched("nanosleep")) {
        if (const Verdict verdict = consider("nanosleep"); verdict.fail) {
            // Interrupted having slept nothing: all of it is left.
            if (left != nullptr) {
                *left = *wanted;
            }
            return failed(verdict, -1);
        }
    }
    return ::nanosleep(wanted, left);
}

int faulty_kqueue() {
    if (watched("kqueue")) {
        if (const Verdict verdict = consider("kqueue"); verdict.fail) {
            return failed(verdict, -1);
        }
    }
    return ::kqueue();
}

// One function both registers a watch and waits for its events: each use has a name of
// its own, so that a rule can fail the wait for an exit that the registration armed. A
// call that asks for events is a wait, whatever it registers on the way.
int faulty_kevent(int queue, const struct kevent* changes, int change_count, struct kevent* events,
                  int event_count, const timespec* timeout) {
    const char* use = event_count > 0 ? "kevent_wait" : "kevent_register";
    if (watched(use)) {
        if (const Verdict verdict = consider(use); verdict.fail) {
            return failed(verdict, -1);
        }
    }
    return ::kevent(queue, changes, change_count, events, event_count, timeout);
}

// The log's own writes.
ssize_t faulty_write(int fd, const void* data, std::size_t size) {
    if (watched("write")) {
        if (const Verdict verdict = consider("write"); verdict.fail) {
            return failed(verdict, static_cast<ssize_t>(-1));
        }
    }
    return ::write(fd, data, size);
}

// The probe of the watched process.
int faulty_kill(pid_t pid, int signal) {  // NOLINT(bugprone-easily-swappable-parameters): kill's own
    if (watched("kill")) {
        if (const Verdict verdict = consider("kill"); verdict.fail) {
            return failed(verdict, -1);
        }
    }
    return ::kill(pid, signal);
}

// One pair of dyld's table: the replacement, then the function it replaces. dyld reads
// the table before any initialiser runs, so it must be constant-initialised.
template <typename Function>
struct Interposition {
    Function* replacement;
    Function* replaced;
};

#define TOVREL_INTERPOSE(replacement, replaced)                                                      \
    __attribute__((used, section("__DATA,__interpose"))) constinit Interposition<decltype(replaced)> \
        k_##replacement {                                                                            \
        &(replacement), &(replaced)                                                                  \
    }

TOVREL_INTERPOSE(faulty_open, ::open);
TOVREL_INTERPOSE(faulty_openat, ::openat);
TOVREL_INTERPOSE(faulty_readdir, ::readdir);
TOVREL_INTERPOSE(faulty_fstatat, ::fstatat);
TOVREL_INTERPOSE(faulty_unlinkat, ::unlinkat);
TOVREL_INTERPOSE(faulty_renameat, ::renameat);
TOVREL_INTERPOSE(faulty_renameatx_np, ::renameatx_np);
TOVREL_INTERPOSE(faulty_flock, ::flock);
TOVREL_INTERPOSE(faulty_poll, ::poll);
TOVREL_INTERPOSE(faulty_nanosleep, ::nanosleep);
TOVREL_INTERPOSE(faulty_kqueue, ::kqueue);
TOVREL_INTERPOSE(faulty_kevent, ::kevent);
TOVREL_INTERPOSE(faulty_write, ::write);
TOVREL_INTERPOSE(faulty_kill, ::kill);

}  // namespace

}  // namespace tovrel::interposer
