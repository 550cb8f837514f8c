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

// The folders one injection is limited to, as the tool names them and, where the
// temporary folder is reached through a link (macOS's /var), as a descriptor's path
// names them.
std::vector<std::string> folders(const fs::path& base, const Injection& injection) {
    std::vector<std::string> out;
    for (const std::string& under : injection.under) {
        const std::string path = placeholder_path(base, under);
        out.push_back(path);
        std::error_code ignored;
        if (const fs::path real = fs::weakly_canonical(path, ignored); !ignored && real != path) {
            out.push_back(real.string());
        }
    }
    return out;
}

std::vector<std::string> strace_options(const fs::path& base, const std::vector<Injection>& injections) {
    // strace's -P holds for the whole run: the injections must agree on it.
    std::vector<std::string> options;
    for (const std::string& under : injections.front().under) {
        options.insert(options.end(), {"-P", placeholder_path(base, under)});
    }
    for (const Injection& injection : injections) {
        if (injection.under != injections.front().under) {
            throw std::logic_error("the injections of one strace run differ in their folders");
        }
        std::string rule = "inject=" + joined(injection.call.strace);
        if (!injection.error.empty()) {
            rule += ":error=" + injection.error;
        } else if (injection.ends) {
            rule += ":retval=0";
        } else if (injection.kill) {
            rule += ":signal=SIGKILL";
        }
        if (injection.delay.count() > 0) {
            rule += ":delay_enter=" + std::to_string(injection.delay.count() * 1000);
        }
        if (injection.when > 0) {
            rule += ":when=" + std::to_string(injection.when);
            if (injection.until > injection.when) {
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
        for (const std::string& folder : folders(base, injection)) {
            rule += "\nunder=" + folder;
        }
        if (const int when = injection.library_when > 0 ? injection.library_when : injection.when; when > 0) {
            rule += "\nwhen=" + std::to_string(when);
            if (injection.until > when) {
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
