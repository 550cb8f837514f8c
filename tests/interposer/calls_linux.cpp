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
std::atomic<void*> g_openat{nullptr};
std::atomic<void*> g_openat64{nullptr};

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): open's own, after the definition to call
int real_open(std::atomic<void*>& cache, const char* name, const char* path, int flags, mode_t mode) {
    return next_definition<int(const char*, int, ...)>(cache, name)(path, flags, mode);
}

template <typename Failed>
Failed failed(const Verdict& verdict, Failed value) {
    if (verdict.error != 0) {
        errno = verdict.error;
    }
    return value;
}

// The mode is there only when the flags create a file.
mode_t mode_of(int flags, va_list rest) {
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(rest, int)) : 0;
}

int open_wrapped(std::atomic<void*>& cache, const char* name, const char* path, int flags, va_list rest) {
    const mode_t mode = mode_of(flags, rest);
    if (watched("open")) {
        if (const Verdict verdict = consider("open", &path, 1); verdict.fail) {
            return failed(verdict, -1);
        }
    }
    return real_open(cache, name, path, flags, mode);
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): openat's own, after the definition to call
int openat_wrapped(std::atomic<void*>& cache, const char* name, int folder, const char* path, int flags,
                   va_list rest) {
    const mode_t mode = mode_of(flags, rest);
    if (const Verdict verdict = on_names_at("openat", {folder, path}); verdict.fail) {
        return failed(verdict, -1);
    }
    return next_definition<int(int, const char*, int, ...)>(cache, name)(folder, path, flags, mode);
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
    int name_argument;  // the argument that holds a name relative to the folder before it, or -1
    int second_name;    // another, or -1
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
std::atomic<void*> g_renameat{nullptr};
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
using ip::on_names_at;
using ip::Verdict;

// What the library puts before the C library, these alone exported: each wrapper under
// the C library's name as its symbol, and a C++ name of its own beside the declaration
// that the C library's headers make.
#pragma GCC visibility push(default)
extern "C" {

int faulty_open(const char* path, int flags, ...) __asm__("open");
int faulty_open64(const char* path, int flags, ...) __asm__("open64");
int faulty_openat(int folder, const char* path, int flags, ...) __asm__("openat");
int faulty_openat64(int folder, const char* path, int flags, ...) __asm__("openat64");
dirent* faulty_readdir(DIR* dir) __asm__("readdir");
dirent64* faulty_readdir64(DIR* dir) __asm__("readdir64");
int faulty_unlinkat(int fd, const char* name, int flags) __asm__("unlinkat");
int faulty_renameat(int from_folder, const char* from, int to_folder, const char* to) __asm__("renameat");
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

int faulty_openat(int folder, const char* path, int flags, ...) {
    va_list rest;
    va_start(rest, flags);
    const int fd = ip::openat_wrapped(ip::g_openat, "openat", folder, path, flags, rest);
    va_end(rest);
    return fd;
}

int faulty_openat64(int folder, const char* path, int flags, ...) {
    va_list rest;
    va_start(rest, flags);
    const int fd = ip::openat_wrapped(ip::g_openat64, "openat64", folder, path, flags, rest);
    va_end(rest);
    return fd;
}

dirent* faulty_readdir(DIR* dir) {
    return ip::readdir_wrapped<dirent>(ip::g_readdir, "readdir", dir);
}

dirent64* faulty_readdir64(DIR* dir) {
    return ip::readdir_wrapped<dirent64>(ip::g_readdir64, "readdir64", dir);
}

// An entry's removal, and the folder's own (AT_REMOVEDIR).
int faulty_unlinkat(int fd, const char* name, int flags) {
    if (const Verdict verdict = on_names_at("unlinkat", {fd, name}); verdict.fail) {
        return failed(verdict, -1);
    }
    return next_definition<int(int, const char*, int)>(ip::g_unlinkat, "unlinkat")(fd, name, flags);
}

int faulty_renameat(int from_folder, const char* from, int to_folder, const char* to) {
    if (const Verdict verdict = on_names_at("renameat", {from_folder, from}, {to_folder, to}); verdict.fail) {
        return failed(verdict, -1);
    }
    return next_definition<int(int, const char*, int, const char*)>(ip::g_renameat, "renameat")(
        from_folder, from, to_folder, to);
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
        ip::NameAt names[2] = {{-1, nullptr}, {-1, nullptr}};
        for (int i = 0; i < 2; ++i) {
            if (const int index = i == 0 ? call.name_argument : call.second_name; index >= 0) {
                // A name and the folder before it, passed as longs like every other argument.
                names[i] = {
                    static_cast<int>(arguments[index - 1]),
                    reinterpret_cast<const char*>(arguments[index])};  // NOLINT(performance-no-int-to-ptr)
            }
        }
        if (const Verdict verdict = on_names_at(call.name, names[0], names[1]); verdict.fail) {
            return failed(verdict, -1L);
        }
    }
    return next_definition<long(long, ...)>(ip::g_syscall, "syscall")(
        number, arguments[0], arguments[1], arguments[2], arguments[3], arguments[4], arguments[5]);
}

}  // extern "C"
#pragma GCC visibility pop
