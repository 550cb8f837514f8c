// The calls of the tool that the fault library wraps on Linux, where LD_PRELOAD puts its
// definitions before the C library's and dlsym(RTLD_NEXT) finds the C library's own.
// Those the tool makes through syscall() (the C library may predate their wrappers)
// are told apart by their numbers and named as the system calls.
#undef _FORTIFY_SOURCE  // fortified headers define open() inline, which would clash

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "interposer/faults.hpp"

namespace tovrel::interposer {

namespace {

// The C library's definition of `name`, looked up once (a race looks it up twice, no harm).
template <typename Function>
Function* next_definition(std::atomic<void*>& cache, const char* name) {
    void* found = cache.load(std::memory_order_relaxed);
    if (found == nullptr) {
        found = ::dlsym(RTLD_NEXT, name);
        cache.store(found, std::memory_order_relaxed);
    }
    return reinterpret_cast<Function*>(found);
}

std::atomic<void*> g_open{nullptr};
std::atomic<void*> g_open64{nullptr};

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): open's own, after the definition to call
int real_open(std::atomic<void*>& cache, const char* name, const char* path, int flags, mode_t mode) {
    return next_definition<int(const char*, int, ...)>(cache, name)(path, flags, mode);
}

// The path of a call on `name` relative to the folder open as `fd`, in `out` when it has
// to be made; nothing when that folder cannot be told.
const char* path_at(int fd, const char* name, char* out, std::size_t size) {
    if (fd == AT_FDCWD || name[0] == '/') {
        return name;
    }
    char folder[1024];
    return descriptor_path(fd, folder, sizeof folder) && joined_path(folder, name, out, size) ? out : nullptr;
}

template <typename Failed>
Failed failed(const Verdict& verdict, Failed value) {
    if (verdict.error != 0) {
        errno = verdict.error;
    }
    return value;
}

int open_wrapped(std::atomic<void*>& cache, const char* name, const char* path, int flags, va_list rest) {
    // The mode is there only when the flags create a file.
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(rest, int)) : 0;
    if (watched("open")) {
        if (const Verdict verdict = consider("open", &path, 1); verdict.fail) {
            return failed(verdict, -1);
        }
    }
    return real_open(cache, name, path, flags, mode);
}

template <typename Entry>
Entry* readdir_wrapped(std::atomic<void*>& cache, const char* name, DIR* dir) {
    if (watched("readdir")) {
        char folder[1024];
        const char* path = descriptor_path(::dirfd(dir), folder, sizeof folder) ? folder : nullptr;
        if (const Verdict verdict = consider("readdir", &path, 1); verdict.fail) {
            return failed(verdict, static_cast<Entry*>(nullptr));
        }
    }
    return next_definition<Entry*(DIR*)>(cache, name)(dir);
}

struct SystemCall {
    long number;
    const char* name;
    int path_argument;  // the argument that holds its path, or -1
    int second_path;    // another, or -1
};

// The calls the tool makes through syscall().
constexpr SystemCall k_system_calls[] = {
    {SYS_newfstatat, "newfstatat", 1, -1},
    {SYS_renameat2, "renameat2", 1, 3},
#if defined(SYS_pidfd_open)
    {SYS_pidfd_open, "pidfd_open", -1, -1},
#endif
#if defined(SYS_close_range)
    {SYS_close_range, "close_range", -1, -1},
#endif
};

std::atomic<void*> g_syscall{nullptr};
std::atomic<void*> g_readdir{nullptr};
std::atomic<void*> g_readdir64{nullptr};
std::atomic<void*> g_unlinkat{nullptr};
std::atomic<void*> g_unlink{nullptr};
std::atomic<void*> g_rmdir{nullptr};
std::atomic<void*> g_rename{nullptr};
std::atomic<void*> g_flock{nullptr};
std::atomic<void*> g_poll{nullptr};
std::atomic<void*> g_nanosleep{nullptr};
std::atomic<void*> g_write{nullptr};
std::atomic<void*> g_kill{nullptr};

}  // namespace

void hold_for(long milliseconds) {
    // clock_nanosleep is not wrapped, so no rule applies to the hold itself. It sleeps
    // until one deadline, so interruptions cannot make the hold last longer.
    timespec until{};
    ::clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += milliseconds / 1000;
    until.tv_nsec += (milliseconds % 1000) * 1'000'000;
    if (until.tv_nsec >= 1'000'000'000) {
        until.tv_sec += 1;
        until.tv_nsec -= 1'000'000'000;
    }
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

bool descriptor_path(int fd, char* out, std::size_t size) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = ::readlink(link, out, size - 1);
    if (length <= 0) {
        return false;
    }
    out[length] = '\0';
    return true;
}

int open_for_append(const char* path) {
    return real_open(g_open, "open", path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

int kill_unwrapped(int pid, int signal) {  // NOLINT(bugprone-easily-swappable-parameters): kill's own
    return next_definition<int(pid_t, int)>(g_kill, "kill")(pid, signal);
}

long write_unwrapped(int fd, const void* data, std::size_t size) {
    return next_definition<ssize_t(int, const void*, std::size_t)>(g_write, "write")(fd, data, size);
}

}  // namespace tovrel::interposer

namespace ip = tovrel::interposer;
using ip::consider;
using ip::failed;
using ip::next_definition;
using ip::on_descriptor;
using ip::on_paths;
using ip::Verdict;

// What the library puts before the C library, these alone exported: each wrapper under
// the C library's name as its symbol, and a C++ name of its own beside the declaration
// that the C library's headers make.
#pragma GCC visibility push(default)
extern "C" {

int faulty_open(const char* path, int flags, ...) __asm__("open");
int faulty_open64(const char* path, int flags, ...) __asm__("open64");
dirent* faulty_readdir(DIR* dir) __asm__("readdir");
dirent64* faulty_readdir64(DIR* dir) __asm__("readdir64");
int faulty_unlinkat(int fd, const char* name, int flags) __asm__("unlinkat");
int faulty_unlink(const char* path) __asm__("unlink");
int faulty_rmdir(const char* path) __asm__("rmdir");
int faulty_rename(const char* from, const char* to) __asm__("rename");
int faulty_flock(int fd, int operation) __asm__("flock");
int faulty_poll(pollfd* fds, nfds_t count, int timeout) __asm__("poll");
int faulty_nanosleep(const timespec* wanted, timespec* left) __asm__("nanosleep");
long faulty_syscall(long number, ...) __asm__("syscall");
ssize_t faulty_write(int fd, const void* data, std::size_t size) __asm__("write");
int faulty_kill(pid_t pid, int signal) __asm__("kill");

// The probe of the watched process.
int faulty_kill(pid_t pid, int signal) {  // NOLINT(bugprone-easily-swappable-parameters): kill's own
    if (ip::watched("kill")) {
        if (const Verdict verdict = consider("kill"); verdict.fail) {
            return failed(verdict, -1);
        }
    }
    return ip::kill_unwrapped(pid, signal);
}

// The log's own writes (the library's lines go through write_unwrapped).
ssize_t faulty_write(int fd, const void* data, std::size_t size) {
    if (ip::watched("write")) {
        if (const Verdict verdict = consider("write"); verdict.fail) {
            return failed(verdict, static_cast<ssize_t>(-1));
        }
    }
    return next_definition<ssize_t(int, const void*, std::size_t)>(ip::g_write, "write")(fd, data, size);
}

int faulty_open(const char* path, int flags, ...) {
    va_list rest;
    va_start(rest, flags);
    const int fd = ip::open_wrapped(ip::g_open, "open", path, flags, rest);
    va_end(rest);
    return fd;
}

int faulty_open64(const char* path, int flags, ...) {
    va_list rest;
    va_start(rest, flags);
    const int fd = ip::open_wrapped(ip::g_open64, "open64", path, flags, rest);
    va_end(rest);
    return fd;
}

dirent* faulty_readdir(DIR* dir) {
    return ip::readdir_wrapped<dirent>(ip::g_readdir, "readdir", dir);
}

dirent64* faulty_readdir64(DIR* dir) {
    return ip::readdir_wrapped<dirent64>(ip::g_readdir64, "readdir64", dir);
}

int faulty_unlinkat(int fd, const char* name, int flags) {
    if (ip::watched("unlinkat")) {
        char path[2048];
        const char* found = ip::path_at(fd, name, path, sizeof path);
        if (const Verdict verdict = consider("unlinkat", &found, 1); verdict.fail) {
            return failed(verdict, -1);
        }
    }
    return next_definition<int(int, const char*, int)>(ip::g_unlinkat, "unlinkat")(fd, name, flags);
}

int faulty_unlink(const char* path) {
    if (const Verdict verdict = on_paths("unlink", path); verdict.fail) {
        return failed(verdict, -1);
    }
    return next_definition<int(const char*)>(ip::g_unlink, "unlink")(path);
}

int faulty_rmdir(const char* path) {
    if (const Verdict verdict = on_paths("rmdir", path); verdict.fail) {
        return failed(verdict, -1);
    }
    return next_definition<int(const char*)>(ip::g_rmdir, "rmdir")(path);
}

int faulty_rename(const char* from, const char* to) {
    if (const Verdict verdict = on_paths("rename", from, to); verdict.fail) {
        return failed(verdict, -1);
    }
    return next_definition<int(const char*, const char*)>(ip::g_rename, "rename")(from, to);
}

int faulty_flock(int fd, int operation) {  // NOLINT(bugprone-easily-swappable-parameters): flock's own
    if (const Verdict verdict = on_descriptor("flock", fd); verdict.fail) {
        return failed(verdict, -1);
    }
    return next_definition<int(int, int)>(ip::g_flock, "flock")(fd, operation);
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): poll's own
int faulty_poll(pollfd* fds, nfds_t count, int timeout) {
    if (ip::watched("poll")) {
        if (const Verdict verdict = consider("poll"); verdict.fail) {
            return failed(verdict, -1);
        }
    }
    return next_definition<int(pollfd*, nfds_t, int)>(ip::g_poll, "poll")(fds, count, timeout);
}

int faulty_nanosleep(const timespec* wanted, timespec* left) {
    if (ip::watched("nanosleep")) {
        if (const Verdict verdict = consider("nanosleep"); verdict.fail) {
            // Interrupted having slept nothing: all of it is left.
            if (left != nullptr) {
                *left = *wanted;
            }
            return failed(verdict, -1);
        }
    }
    return next_definition<int(const timespec*, timespec*)>(ip::g_nanosleep, "nanosleep")(wanted, left);
}

// Six arguments, as many as a system call takes: the C library's syscall() reads as many.
long faulty_syscall(long number, ...) {
    va_list rest;
    va_start(rest, number);
    long arguments[6];
    for (long& argument : arguments) {
        argument = va_arg(rest, long);
    }
    va_end(rest);
    for (const ip::SystemCall& call : ip::k_system_calls) {
        if (call.number != number || !ip::watched(call.name)) {
            continue;
        }
        const char* paths[2] = {};
        std::size_t count = 0;
        for (const int index : {call.path_argument, call.second_path}) {
            if (index >= 0) {
                // A path argument, passed as a long like every other.
                paths[count++] =
                    reinterpret_cast<const char*>(arguments[index]);  // NOLINT(performance-no-int-to-ptr)
            }
        }
        if (const Verdict verdict = consider(call.name, paths, count); verdict.fail) {
            return failed(verdict, -1L);
        }
    }
    return next_definition<long(long, ...)>(ip::g_syscall, "syscall")(
        number, arguments[0], arguments[1], arguments[2], arguments[3], arguments[4], arguments[5]);
}

}  // extern "C"
#pragma GCC visibility pop
