/*
 * Reads fault rules from the environment and decides, for a wrapped call, whether it is logged,
 * held up, met with a signal or made to fail. Settings go once into fixed static tables, and a
 * malformed one ends the process. After that a wrapper asks `watched`, which counts nothing, and
 * then `consider`, either directly or through the helpers that first turn descriptors and names
 * into paths. `consider` only returns a verdict: setting errno and skipping the real call are left
 * to the wrapper. Once the rules are read, only their atomic counters change, so calls from
 * several threads need no lock.
 */
#include "interposer/faults.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace tovrel::interposer {

namespace {

constexpr int k_rules = 8;
constexpr int k_calls = 6;
constexpr int k_folders = 8;  // a sweep row names three, each perhaps in two spellings
// This size and the path size include the terminating NUL, so a name has at most 31 characters and
// a path 1023.
constexpr std::size_t k_name_size = 32;
constexpr std::size_t k_path_size = 1024;
constexpr int k_refused = 122;

// Folders or paths a rule is limited to.
struct Paths {
    char items[k_folders][k_path_size] = {};
    int count = 0;
};

struct Rule {
    bool set = false;
    char calls[k_calls][k_name_size] = {};
    int call_count = 0;
    Paths under;         // these folders and what is inside them
    Paths inside;        // what is inside these folders
    Paths at;            // these paths alone
    long when = 0;       // 0: every call
    bool every = false;  // the when-th, the 2 x when-th and so on
    long until = 0;      // with when: every call from the when-th to this one; 0: the when-th alone
    long delay_ms = 0;
    // Stays false for a rule with no error field: such a rule can delay or signal, and the real
    // call then goes ahead.
    bool fail = false;
    int error = 0;
    int signal = 0;
    // Counts the calls that matched this rule's names and paths and were not taken by an earlier
    // rule, not every call of that name.
    std::atomic<long> seen{0};
};

// Constant-initialised, so a wrapped call made before the settings are read finds no rule set, and
// no later initialiser wipes what was read.
Rule g_rules[k_rules];
char g_log[k_path_size] = {};

struct Named {
    const char* name;
    int value;
};

// The errors the tests inject, by name: the numbers are each platform's own.
constexpr Named k_errors[] = {
    {"EACCES", EACCES},       {"EAGAIN", EAGAIN}, {"EBADF", EBADF},     {"EBUSY", EBUSY},
    {"EEXIST", EEXIST},       {"EINTR", EINTR},   {"EINVAL", EINVAL},   {"EIO", EIO},
    {"ELOOP", ELOOP},         {"EMFILE", EMFILE}, {"ENOENT", ENOENT},   {"ENOMEM", ENOMEM},
    {"ENOSPC", ENOSPC},       {"ENOSYS", ENOSYS}, {"ENOTDIR", ENOTDIR}, {"ENOTSUP", ENOTSUP},
    {"ENOTEMPTY", ENOTEMPTY}, {"EPERM", EPERM},   {"EROFS", EROFS},     {"ESRCH", ESRCH},
    {"EXDEV", EXDEV},
};
constexpr Named k_signals[] = {{"SIGKILL", SIGKILL}, {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};

// Goes past the wrapped write, so a rule on "write" neither fails nor counts these messages.
void say(const char* text) {
    const std::size_t length = std::strlen(text);
    if (write_unwrapped(STDERR_FILENO, text, length) < 0) {
        return;  // nowhere left to say it
    }
}

// Leaves through _exit(), so no destructors run and a rule on "exit" does not act on a refused
// setting.
[[noreturn]] void refuse(const char* what, const char* value) {
    say("tovrel fault library: ");
    say(what);
    say(": ");
    say(value);
    say("\n");
    ::_exit(k_refused);
}

int named(const Named* table, std::size_t size, const char* name, const char* what) {
    for (std::size_t i = 0; i < size; ++i) {
        if (std::strcmp(table[i].name, name) == 0) {
            return table[i].value;
        }
    }
    refuse(what, name);
}

// Takes the whole text or refuses it: "", "12x" and "-1" all end the process. A value too large
// for a long comes out of strtol as LONG_MAX.
long number(const char* text) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || value < 0) {
        refuse("not a count", text);
    }
    return value;
}

// `length` leaves out the NUL, so a length equal to `size` is refused too. `from` may run on past
// `length`, which lets callers copy one slice of a longer list.
void copy(char* out, std::size_t size, const char* from, std::size_t length) {
    if (length >= size) {
        refuse("too long", from);
    }
    std::memcpy(out, from, length);
    out[length] = '\0';
}

void read_calls(Rule& rule, const char* list) {
    for (const char* at = list; *at != '\0';) {
        const char* comma = std::strchr(at, ',');
        const std::size_t length = comma != nullptr ? static_cast<std::size_t>(comma - at) : std::strlen(at);
        if (rule.call_count == k_calls || length == 0) {
            refuse("a list of calls is empty or too long", list);
        }
        copy(rule.calls[rule.call_count++], k_name_size, at, length);
        // Steps over the comma as well: in "open,openat" the first name has length 4 and the next
        // starts at offset 5. At the last name there is no comma, and the step lands on the NUL
        // that ends the loop.
        at += length + (comma != nullptr ? 1 : 0);
    }
}

// Repeated fields add up, so a rule limited to several folders has one field for each. The
// single-valued fields overwrite instead.
void add(Paths& paths, const char* value) {
    if (paths.count == k_folders) {
        refuse("too many folders or paths", value);
    }
    copy(paths.items[paths.count++], k_path_size, value, std::strlen(value));
}

// One "key=value" field of a rule.
void read_field(Rule& rule, const char* key, const char* value) {
    if (std::strcmp(key, "calls") == 0) {
        read_calls(rule, value);
    } else if (std::strcmp(key, "under") == 0) {
        add(rule.under, value);
    } else if (std::strcmp(key, "inside") == 0) {
        add(rule.inside, value);
    } else if (std::strcmp(key, "at") == 0) {
        add(rule.at, value);
    } else if (std::strcmp(key, "when") == 0) {
        rule.when = number(value);
    } else if (std::strcmp(key, "every") == 0) {
        // Shares its number with "when"; the flag alone tells the two apart.
        rule.when = number(value);
        rule.every = true;
    } else if (std::strcmp(key, "until") == 0) {
        rule.until = number(value);
    } else if (std::strcmp(key, "delay") == 0) {
        rule.delay_ms = number(value);
    } else if (std::strcmp(key, "error") == 0) {
        // An error of "0" still fails the call but leaves errno alone, which is how readdir
        // reports the end of a folder.
        rule.fail = true;
        rule.error =
            std::strcmp(value, "0") == 0 ? 0 : named(k_errors, std::size(k_errors), value, "no such error");
    } else if (std::strcmp(key, "signal") == 0) {
        rule.signal = named(k_signals, std::size(k_signals), value, "no such signal");
    } else {
        refuse("no such field", key);
    }
}

void read_rule(Rule& rule, const char* text) {
    char line[k_path_size + 16];
    for (const char* at = text; *at != '\0';) {
        const char* newline = std::strchr(at, '\n');
        const std::size_t length =
            newline != nullptr ? static_cast<std::size_t>(newline - at) : std::strlen(at);
        if (length > 0) {
            copy(line, sizeof line, at, length);
            // Splits at the first '=', so a path may itself contain one.
            char* equals = std::strchr(line, '=');
            if (equals == nullptr) {
                refuse("a field is not key=value", line);
            }
            *equals = '\0';
            read_field(rule, line, equals + 1);
        }
        at += length + (newline != nullptr ? 1 : 0);
    }
    if (rule.call_count == 0) {
        refuse("a rule names no call", text);
    }
    // Set last, once the rule is complete, since `watched` and `consider` pass over a rule without
    // it.
    rule.set = true;
}

// Read before the tool's own code runs; a library's initialisers run before the program's.
__attribute__((constructor)) void read_settings() {
    for (int i = 0; i < k_rules; ++i) {
        char name[32];
        // The variables are numbered from 1 and the table from 0. A gap in the numbers just leaves
        // that rule unset.
        std::snprintf(name, sizeof name, "TOVREL_FAULT_%d", i + 1);
        if (const char* text = std::getenv(name)) {
            read_rule(g_rules[i], text);
        }
    }
    if (const char* log = std::getenv("TOVREL_FAULT_LOG")) {
        copy(g_log, sizeof g_log, log, std::strlen(log));
    }
}

bool names(const Rule& rule, const char* call) {
    for (int i = 0; i < rule.call_count; ++i) {
        if (std::strcmp(rule.calls[i], call) == 0) {
            return true;
        }
    }
    return false;
}

// The character after the prefix decides: "/a/b" holds "/a/b" and "/a/b/c" but not "/a/bc". The
// folder has to be given without a trailing slash, or the names inside it do not match.
bool in_folder(const char* path, const char* folder) {
    const std::size_t length = std::strlen(folder);
    return std::strncmp(path, folder, length) == 0 && (path[length] == '\0' || path[length] == '/');
}

// Whether `path` is one of `paths` (At), in one (Inside), or either (Under).
enum class Match { Under, Inside, At };
bool matches(const char* path, const Paths& paths, Match match) {
    for (int i = 0; i < paths.count; ++i) {
        const bool same = std::strcmp(path, paths.items[i]) == 0;
        // `in_folder` also accepts the folder itself, so that case is taken out here and let back
        // in for Under alone.
        const bool inside = in_folder(path, paths.items[i]) && !same;
        if (match == Match::At ? same : inside || (same && match == Match::Under)) {
            return true;
        }
    }
    return false;
}

bool applies(const Rule& rule, const char* const* paths, std::size_t count) {
    // A rule without limits applies even when no path could be told.
    if (rule.under.count == 0 && rule.inside.count == 0 && rule.at.count == 0) {
        return true;
    }
    // One matching path is enough, so a rename is caught by either its source or its target.
    for (std::size_t p = 0; p < count; ++p) {
        if (paths[p] != nullptr &&
            (matches(paths[p], rule.under, Match::Under) || matches(paths[p], rule.inside, Match::Inside) ||
             matches(paths[p], rule.at, Match::At))) {
            return true;
        }
    }
    return false;
}

// The path of `name` relative to the folder open as `folder`, in `out` when it has to be
// made; nothing when that folder cannot be told.
const char* path_at(NameAt at, char* out, std::size_t size) {
    // These names are returned as given, so one relative to the working directory stays relative
    // and is compared as plain text.
    if (at.name == nullptr || at.folder == AT_FDCWD || at.name[0] == '/') {
        return at.name;
    }
    char folder[k_path_size];
    return descriptor_path(at.folder, folder, sizeof folder) && joined_path(folder, at.name, out, size)
               ? out
               : nullptr;
}

// Opened anew for each line: the tool closes every descriptor it inherits or did not open
// itself, and a kept one could meet a number the tool has reused.
void log_applied(int rule, const char* call) {
    if (g_log[0] == '\0') {
        return;
    }
    // Restored at the end, because a call that goes ahead, or fails with error 0, must not show an
    // errno left by the logging.
    const int saved_errno = errno;
    // Opened and written past the wrappers: logging a call to "write" through the wrapped one
    // would come back into `consider`.
    const int fd = open_for_append(g_log);
    if (fd >= 0) {
        char line[k_name_size + 16];
        const int length = std::snprintf(line, sizeof line, "%d %s\n", rule + 1, call);
        if (length > 0 && write_unwrapped(fd, line, static_cast<std::size_t>(length)) < 0) {
            say("tovrel fault library: the log cannot be written\n");
        }
        ::close(fd);
    }
    errno = saved_errno;
}

}  // namespace

// The tool's end, once its job is done: "exit" kills it there, as a power cut would.
__attribute__((destructor)) void at_exit() {
    // Runs on exit() or a return from main, not after _exit() or a fatal signal. The verdict is
    // dropped, so a rule's error has no effect here, only its delay and signal.
    if (watched("exit")) {
        consider("exit");
    }
}

bool watched(const char* call) {
    for (const Rule& rule : g_rules) {
        if (rule.set && names(rule, call)) {
            return true;
        }
    }
    return false;
}

Verdict consider(const char* call, const char* const* paths, std::size_t count) {
    for (int i = 0; i < k_rules; ++i) {
        Rule& rule = g_rules[i];
        if (!rule.set || !names(rule, call) || !applies(rule, paths, count)) {
            continue;
        }
        // The atomic increment gives each call its own number, even when threads race.
        const long seen = rule.seen.fetch_add(1) + 1;
        // With when=3 and until=5 calls 3, 4 and 5 pass; with until left at 0 the maximum is 3, so
        // only the third does. With every=3 calls 3, 6 and 9 pass. A rule that is not due lets
        // later rules look at the call.
        if (rule.when != 0 && (rule.every ? seen % rule.when != 0
                                          : seen < rule.when || seen > std::max(rule.when, rule.until))) {
            continue;
        }
        // Logged before the delay and the signal: SIGKILL would leave no later chance, and a
        // reader of the log can see that a hold has begun.
        log_applied(i, call);
        if (rule.delay_ms > 0) {
            hold_for(rule.delay_ms);
        }
        if (rule.signal != 0) {
            kill_unwrapped(::getpid(), rule.signal);
        }
        // The first rule that is due ends the search, so later rules do not count this call.
        return {.fail = rule.fail, .error = rule.error};
    }
    return {};
}

Verdict on_paths(const char* call, const char* first, const char* second) {
    if (!watched(call)) {
        return {};
    }
    const char* paths[] = {first, second};
    return consider(call, paths, second != nullptr ? 2 : 1);
}

Verdict on_names_at(const char* call, NameAt first, NameAt second) {
    if (!watched(call)) {
        return {};
    }
    // Room for the longest folder and a name as long: 1023 + 1 for the slash + 1023 + 1 for the
    // NUL is 2048. The buffers stay here because `paths` points into them during `consider`.
    char first_path[2 * k_path_size];
    char second_path[2 * k_path_size];
    const char* paths[] = {path_at(first, first_path, sizeof first_path),
                           path_at(second, second_path, sizeof second_path)};
    // Counts the second by its name, not its path: if its folder cannot be told, a null path is
    // passed and `applies` skips it.
    return consider(call, paths, second.name != nullptr ? 2 : 1);
}

Verdict on_descriptor(const char* call, int fd) {
    if (!watched(call)) {
        return {};
    }
    char path[k_path_size];
    // A descriptor without a path still reaches `consider`, where only rules without path limits
    // can match it.
    const char* found = descriptor_path(fd, path, sizeof path) ? path : nullptr;
    return consider(call, &found, 1);
}

bool joined_path(const char* folder, const char* name, char* out, std::size_t size) {
    const int length = std::snprintf(out, size, "%s/%s", folder, name);
    // snprintf returns the length it needed, without the NUL: "/a" and "b" give 4 and need a size
    // of at least 5. A cut path is reported as false, so it is never matched against a rule.
    return length > 0 && static_cast<std::size_t>(length) < size;
}

}  // namespace tovrel::interposer
