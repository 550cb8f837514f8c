// Linux publishes a process's run state, parent and thread count in /proc/<pid>/stat,
// and the locks held and waited for in /proc/locks.
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/unique_fd.hpp"
#include "watch/process_probe.hpp"

namespace tovrel::watch {

namespace {

// The parent's id and the thread count, counted from the state letter as field 0
// (fields 4 and 20 of the line).
constexpr int k_parent_field = 1;
constexpr int k_threads_field = 17;

// The number in field `index` (from 0) of the space-separated `fields`.
std::optional<long> number_field(std::string_view fields, int index) {
    for (int i = 0; i < index; ++i) {
        const std::size_t space = fields.find(' ');
        if (space == std::string_view::npos) {
            return std::nullopt;
        }
        fields.remove_prefix(space + 1);
    }
    long value = 0;
    if (std::from_chars(fields.data(), fields.data() + fields.size(), value).ec != std::errc{}) {
        return std::nullopt;
    }
    return value;
}

// /proc tells of the processes of the pid namespace it was mounted for, which need not be
// the tool's: in a namespace of its own without a /proc of its own (`unshare -pf` without
// --mount-proc, some sandboxes), /proc/<pid> is another process, of the namespace around
// it. /proc/self names the reader by its id in /proc's namespace, so /proc is the tool's
// only where that is the tool's own id.
// Asked once: neither /proc nor the tool's namespace changes during a run.
bool proc_is_ours() {
    static const bool ours = [] {
        char target[32];
        const ssize_t length = ::readlink("/proc/self", target, sizeof target);
        return length > 0 &&
               std::string_view(target, static_cast<std::size_t>(length)) == std::to_string(::getpid());
    }();
    return ours;
}

// The fields of /proc/<pid>/stat from the state letter on, as field 0: nothing where
// /proc is not the tool's own or the entry cannot be read. "pid (command) S ...": the
// command may hold spaces and parentheses, so the fields are counted from the last ')'.
// 512 bytes reach past the thread count.
std::optional<std::string> stat_fields(std::int32_t pid) {
    if (!proc_is_ours()) {
        return std::nullopt;
    }
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return std::nullopt;
    }
    char buffer[512];
    const ssize_t length = ::read(fd.get(), buffer, sizeof buffer);
    if (length <= 0) {
        return std::nullopt;
    }
    const std::string_view stat(buffer, static_cast<std::size_t>(length));
    const std::size_t close_paren = stat.rfind(')');
    if (close_paren == std::string_view::npos || close_paren + 2 >= stat.size()) {
        return std::nullopt;
    }
    return std::string(stat.substr(close_paren + 2));
}

// The number `text` holds whole, in `base`.
template <typename Number>
std::optional<Number> whole_number(std::string_view text, int base = 10) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// The waiter that a line of /proc/locks names for `file`, if it names one:
// "2: -> FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF", a waiter's line, holds "->", and
// its id comes before the device (major and minor in hexadecimal) and the inode; -1 for
// an id that cannot be read.
std::optional<std::int32_t> waiter_on(std::string_view line, const LockedFile& file) {
    bool waits = false;
    std::string_view previous;
    while (!line.empty()) {
        const std::size_t space = line.find(' ');
        const std::string_view word = line.substr(0, space);
        line.remove_prefix(space == std::string_view::npos ? line.size() : space + 1);
        if (word.empty()) {
            continue;
        }
        if (word == "->") {
            waits = true;
        }
        const std::size_t first_colon = word.find(':');
        const std::size_t second_colon = word.find(':', first_colon + 1);
        if (first_colon != std::string_view::npos && second_colon != std::string_view::npos) {
            if (!waits) {
                return std::nullopt;
            }
            const auto inode = whole_number<std::uint64_t>(word.substr(second_colon + 1));
            if (!inode || *inode != file.inode) {
                return std::nullopt;
            }
            return whole_number<std::int32_t>(previous).value_or(-1);
        }
        previous = word;
    }
    return std::nullopt;
}

}  // namespace

std::optional<bool> process_is_zombie(std::int32_t pid) {
    const auto fields = stat_fields(pid);
    if (!fields) {
        return std::nullopt;
    }
    const char state = fields->front();
    if (state != 'Z' && state != 'X') {
        return false;
    }
    // A main thread that has called pthread_exit leaves its process in state Z while the
    // other threads run on: only a zombie down to its last thread has really exited.
    const auto threads = number_field(*fields, k_threads_field);
    if (!threads) {
        return std::nullopt;
    }
    return *threads <= 1;
}

std::optional<std::int32_t> parent_of(std::int32_t pid) {
    const auto fields = stat_fields(pid);
    if (!fields) {
        return std::nullopt;
    }
    const auto parent = number_field(*fields, k_parent_field);
    if (!parent) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(*parent);
}

std::vector<std::int32_t> lock_waiters(const LockedFile& file) {
    // Opened once and read again from its start each time: the list is made anew for
    // every read. Its ids are of /proc's pid namespace, which may not be the tool's.
    static const UniqueFd list(::open("/proc/locks", O_RDONLY | O_CLOEXEC));
    std::vector<std::int32_t> waiters;
    if (!list.valid()) {
        return waiters;
    }
    const bool ours = proc_is_ours();
    std::string text;
    char buffer[4096];
    if (::lseek(list.get(), 0, SEEK_SET) != 0) {
        return waiters;
    }
    for (ssize_t length = 0; (length = ::read(list.get(), buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(length));
    }
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        // Where /proc is the tool's own, an id of 0 is a process outside the tool's pid
        // namespace. The watched process is in that namespace or one below it, and so is
        // every process it starts, all of which /proc names: such a waiter is none of its
        // line's, and is left out. Ids of another namespace's /proc name nothing here.
        if (const auto waiter = waiter_on(rest.substr(0, end), file); waiter && (!ours || *waiter != 0)) {
            waiters.push_back(ours ? *waiter : 0);
        }
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    return waiters;
}

// Linux lists the waiters of a lock: the open files of processes are not read.
std::optional<LineReader> open_file_reader(const LockedFile&) {
    return std::nullopt;
}

}  // namespace tovrel::watch
