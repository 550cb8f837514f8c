#include "support/strace.hpp"

#include <cstdlib>

#include "support/helpers.hpp"
#include "support/tool_run.hpp"

namespace tovrel::test {

std::optional<std::vector<std::string>> strace_wrapper(const std::vector<std::string>& options) {
    if (emulated()) {
        return std::nullopt;  // it would trace the emulator's calls, not the tool's
    }
    static const std::optional<std::string> strace = []() -> std::optional<std::string> {
        const auto found = find_program("strace");
        if (!found) {
            return std::nullopt;
        }
        // Tracing may be refused (no ptrace in a sandbox): try it once.
        const std::string probe = *found + " -o /dev/null /bin/true >/dev/null 2>&1";
        return std::system(probe.c_str()) == 0 ? found : std::nullopt;
    }();
    if (!strace) {
        return std::nullopt;
    }
    std::vector<std::string> wrapper{*strace, "-f"};
    wrapper.insert(wrapper.end(), options.begin(), options.end());
    return wrapper;
}

}  // namespace tovrel::test
