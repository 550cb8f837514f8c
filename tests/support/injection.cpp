#include "support/injection.hpp"

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/helpers.hpp"
#include "support/strace.hpp"

namespace tovrel::test {

namespace fs = std::filesystem;

namespace {

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names) {
        out += (out.empty() ? "" : ",") + name;
    }
    return out;
}

// What one injection is limited to: calls on exactly some paths, on what is inside some
// folders, or on some folders and what is inside them, the narrowest the injection and
// its call give; no paths at all: every call.
enum class Limit { At, Inside, Under };
struct Limited {
    Limit limit;
    std::vector<std::string> placeholders;
};
Limited limit_of(const Injection& injection) {
    std::vector<std::string> at = injection.at;
    at.insert(at.end(), injection.call.at.begin(), injection.call.at.end());
    if (!at.empty()) {
        return {Limit::At, at};
    }
    if (!injection.call.inside.empty()) {
        return {Limit::Inside, injection.call.inside};
    }
    return {Limit::Under, injection.under};
}

// The folders or paths one injection is limited to, as the tool
// names them and, where the temporary folder is reached through a link (macOS's /var), as
// a descriptor's path names them.
std::vector<std::string> spellings(const fs::path& base, const std::vector<std::string>& placeholders) {
    std::vector<std::string> out;
    for (const std::string& under : placeholders) {
        const std::string path = placeholder_path(base, under);
        out.push_back(path);
        std::error_code ignored;
        if (const fs::path real = fs::weakly_canonical(path, ignored); !ignored && real != path) {
            out.push_back(real.string());
        }
    }
    return out;
}

// The name of `path` inside `base`, the way the tool's calls relative to the base folder
// name it; empty when it is not inside.
std::string name_in_base(const fs::path& base, const std::string& path) {
    const std::string prefix = base.string() + "/";
    return path.starts_with(prefix) ? path.substr(prefix.size()) : std::string();
}

// strace's -P of one injection. A folder's path matches the calls on its descriptor (the
// entries' unlinks, the listing's reads), and its name in the base folder the calls
// relative to the base folder that name it: a folder and what is inside it takes both,
// what is inside it the path alone, the folder itself the name alone.
std::vector<std::string> strace_paths(const fs::path& base, const Injection& injection) {
    std::vector<std::string> out;
    const Limited limited = limit_of(injection);
    for (const std::string& placeholder : limited.placeholders) {
        const std::string path = placeholder_path(base, placeholder);
        const std::string name = name_in_base(base, path);
        if (limited.limit != Limit::At || name.empty()) {
            out.push_back(path);
        }
        if (limited.limit != Limit::Inside && !name.empty()) {
            out.push_back(name);
        }
    }
    return out;
}

// An errno by the name strace knows it by: Linux has one number for ENOTSUP and
// EOPNOTSUPP, and strace names it by the second only.
std::string strace_error(const std::string& name) {
    return name == "ENOTSUP" ? "EOPNOTSUPP" : name;
}

std::vector<std::string> strace_options(const fs::path& base, const std::vector<Injection>& injections) {
    // strace's -P holds for the whole run: the injections must agree on it.
    std::vector<std::string> options;
    const std::vector<std::string> paths = strace_paths(base, injections.front());
    for (const std::string& path : paths) {
        options.insert(options.end(), {"-P", path});
    }
    for (const Injection& injection : injections) {
        if (strace_paths(base, injection) != paths) {
            throw std::logic_error("the injections of one strace run differ in their folders");
        }
        std::string rule = "inject=" + joined(injection.call.strace);
        if (!injection.error.empty()) {
            rule += ":error=" + strace_error(injection.error);
        } else if (injection.ends) {
            rule += ":retval=0";
        } else if (injection.kill) {
            rule += ":signal=SIGKILL";
        }
        if (injection.delay.count() > 0) {
            rule += ":delay_enter=" + std::to_string(injection.delay.count() * 1000);
        }
        if (injection.when > 0) {
            const std::string when = std::to_string(injection.when);
            rule += ":when=" + when + (injection.repeats ? "+" + when : "");
            if (!injection.repeats && injection.until > injection.when) {
                rule += ".." + std::to_string(injection.until);
            }
        }
        options.insert(options.end(), {"-e", rule});
    }
    return options;
}

// The fault library's settings (tests/interposer/faults.hpp), one variable a rule.
std::vector<std::string> library_settings(const fs::path& base, const std::vector<Injection>& injections) {
    std::vector<std::string> env;
    for (std::size_t i = 0; i < injections.size(); ++i) {
        const Injection& injection = injections[i];
        std::string rule =
            "TOVREL_FAULT_" + std::to_string(i + 1) + "=calls=" + joined(injection.call.library);
        const Limited limited = limit_of(injection);
        const char* field = limited.limit == Limit::At       ? "\nat="
                            : limited.limit == Limit::Inside ? "\ninside="
                                                             : "\nunder=";
        for (const std::string& path : spellings(base, limited.placeholders)) {
            rule += field + path;
        }
        if (const int when = injection.library_when > 0 ? injection.library_when : injection.when; when > 0) {
            rule += (injection.repeats ? "\nevery=" : "\nwhen=") + std::to_string(when);
            if (!injection.repeats && injection.until > when) {
                rule += "\nuntil=" + std::to_string(injection.until);
            }
        }
        if (injection.delay.count() > 0) {
            rule += "\ndelay=" + std::to_string(injection.delay.count());
        }
        if (!injection.error.empty()) {
            rule += "\nerror=" + injection.error;
        } else if (injection.ends) {
            rule += "\nerror=0";
        } else if (injection.kill) {
            rule += "\nsignal=SIGKILL";
        }
        env.push_back(rule);
    }
    return env;
}

ToolRun prepared_run(Injector injector, const fs::path& base, const std::vector<Injection>& injections,
                     pid_t pid, const fs::path& log, ToolRun run) {
    run.env.insert(run.env.begin(), {"PID=" + std::to_string(pid), "BASE_PATH=" + base.string()});
    if (injector == Injector::Strace) {
        std::vector<std::string> options = {"-o", log.string()};
        const std::vector<std::string> faults = strace_options(base, injections);
        options.insert(options.end(), faults.begin(), faults.end());
        auto wrapper = strace_wrapper(options);
        if (!wrapper) {
            throw std::logic_error("strace cannot trace the tool here: not an injector to use");
        }
        run.wrapper = std::move(*wrapper);
        run.env.emplace_back("ASAN_OPTIONS=detect_leaks=0");  // LeakSanitizer cannot work under ptrace
        return run;
    }
#if defined(__APPLE__)
    run.env.push_back(std::string("DYLD_INSERT_LIBRARIES=") + TOVREL_FAULT_LIBRARY);
#else
    run.env.push_back(std::string("LD_PRELOAD=") + TOVREL_FAULT_LIBRARY);
#endif
    run.env.push_back("TOVREL_FAULT_LOG=" + log.string());
    const std::vector<std::string> settings = library_settings(base, injections);
    run.env.insert(run.env.end(), settings.begin(), settings.end());
    if (k_sanitized) {
        // The sanitizer runtime wants to be the first library loaded; the fault library,
        // built without it, comes before it harmlessly.
        const char* given = std::getenv("ASAN_OPTIONS");
        run.env.push_back(std::string("ASAN_OPTIONS=") + (given != nullptr ? given : "") +
                          ":verify_asan_link_order=0");
    }
    return run;
}

// The system call a line of strace's log is about: "<pid> name(...", or
// "<pid> <... name resumed>..." where threads interleave.
std::string_view traced_call(std::string_view line) {
    line.remove_prefix(std::min(line.find_first_not_of("0123456789 "), line.size()));
    constexpr std::string_view k_resumed = "<... ";
    if (line.starts_with(k_resumed)) {
        line.remove_prefix(k_resumed.size());
        return line.substr(0, line.find(' '));
    }
    return line.substr(0, line.find('('));
}

std::vector<int> strace_fired(const std::string& log, const std::vector<Injection>& injections) {
    std::vector<int> fired(injections.size(), 0);
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const bool injected =
            line.find("(INJECTED)") != std::string::npos || line.find("(DELAYED)") != std::string::npos;
        for (std::size_t i = 0; i < injections.size(); ++i) {
            const std::vector<std::string>& names = injections[i].call.strace;
            if (injections[i].kill) {
                fired[i] += line.ends_with("+++ killed by SIGKILL +++") ? 1 : 0;
            } else if (injected && std::ranges::find(names, traced_call(line)) != names.end()) {
                ++fired[i];
            }
        }
    }
    return fired;
}

// The library's log: "<rule> <call>" each time a rule applied.
std::vector<int> library_fired(const std::string& log, std::size_t count) {
    std::vector<int> fired(count, 0);
    std::istringstream lines(log);
    for (std::size_t rule = 0; lines >> rule;) {
        std::string call;
        lines >> call;
        if (rule >= 1 && rule <= count) {
            ++fired[rule - 1];
        }
    }
    return fired;
}

}  // namespace

Call any_of(std::initializer_list<Call> calls) {
    Call out;
    for (const Call& call : calls) {
        out.strace.insert(out.strace.end(), call.strace.begin(), call.strace.end());
        out.numbers.insert(out.numbers.end(), call.numbers.begin(), call.numbers.end());
        out.library.insert(out.library.end(), call.library.begin(), call.library.end());
        out.at.insert(out.at.end(), call.at.begin(), call.at.end());
        out.inside.insert(out.inside.end(), call.inside.begin(), call.inside.end());
    }
    return out;
}

std::string parameter_name(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        out += kept ? c : '_';
    }
    return out;
}

const char* injector_name(Injector injector) {
    return injector == Injector::Strace ? "strace" : "library";
}

std::string placeholder_path(const fs::path& base, std::string_view text) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t open = text.find('{', at);
        out += text.substr(at, open - at);
        if (open == std::string_view::npos) {
            break;
        }
        const std::size_t close = text.find('}', open);
        const std::string_view name =
            text.substr(open, close == std::string_view::npos ? close : close - open + 1);
        if (name == "{alt}") {
            out += (base / "varnok-mods").string();
        } else if (name == "{saved}") {
            out += (base / "mods.orig").string();
        } else if (name == "{live}") {
            out += (base / "mods").string();
        } else if (name == "{base}") {
            out += base.string();
        } else {
            throw std::invalid_argument("no such placeholder: " + std::string(name) + " in " +
                                        std::string(text));
        }
        at = open + name.size();
    }
    return out;
}

std::vector<Injector> injectors() {
    std::vector<Injector> out;
    if (strace_wrapper({})) {
        out.push_back(Injector::Strace);
    }
    if (std::string_view(TOVREL_FAULT_LIBRARY).empty() || emulated()) {
        return out;  // the library would be loaded into the emulator, not the tool
    }
    out.push_back(Injector::Library);
    return out;
}

std::optional<Injector> preferred_injector() {
    const std::vector<Injector> all = injectors();
    const char* asked = std::getenv("TOVREL_TEST_INJECTOR");
    if (asked != nullptr && std::string_view(asked) == "library") {
        const bool built = std::ranges::find(all, Injector::Library) != all.end();
        return built ? std::optional(Injector::Library) : std::nullopt;
    }
    return all.empty() ? std::nullopt : std::optional(all.front());
}

InjectedRun::InjectedRun(Injector injector, const fs::path& base, std::vector<Injection> injections,
                         pid_t pid, ToolRun run)
    : m_injector(injector),
      m_injections(std::move(injections)),
      m_program(start_tool(
          prepared_run(injector, base, m_injections, pid, m_logs / "faults.log", std::move(run)))) {}

InjectedRun::~InjectedRun() = default;

pid_t InjectedRun::tool_pid() {
    return m_injector == Injector::Strace ? tool_child_of(m_program.pid()) : m_program.pid();
}

bool InjectedRun::wait_until_held(std::size_t index, std::chrono::milliseconds patience) {
    if (m_injector == Injector::Strace) {
        // Held calls come after the base-folder lock is taken: before it, the loader's own
        // calls would pass for the held one.
        const pid_t tool = tool_pid();
        const auto& numbers = m_injections.at(index).call.numbers;
        return tool > 0 && wait_until_lock_state(tool, LockState::Holding, patience) &&
               wait_until_in_syscall(tool, numbers, patience);
    }
    // The library logs the call before it holds it.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (library_fired(read_file(m_logs / "faults.log"), m_injections.size()).at(index) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

InjectedOutcome InjectedRun::finish() {
    InjectedOutcome out{.tool = m_program.finish()};
    const std::string log = read_file(m_logs / "faults.log");
    out.fired = m_injector == Injector::Strace ? strace_fired(log, m_injections)
                                               : library_fired(log, m_injections.size());
    return out;
}

InjectedOutcome injected_run(Injector injector, const fs::path& base,
                             const std::vector<Injection>& injections, std::optional<pid_t> pid) {
    return InjectedRun(injector, base, injections, pid.value_or(vanished_pid())).finish();
}

}  // namespace tovrel::test
