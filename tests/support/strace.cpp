#include "support/strace.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "support/tool_run.hpp"

namespace tovrel::test {

std::optional<std::vector<std::string>> strace_wrapper(const std::vector<std::string>& options) {
    if (emulated()) {
        return std::nullopt;  // it would trace the emulator's calls, not the tool's
    }
    static const std::optional<std::string> strace = []() -> std::optional<std::string> {
        const char* path = std::getenv("PATH");
        std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
        std::size_t start = 0;
        while (start <= dirs.size()) {
            const std::size_t end = std::min(dirs.find(':', start), dirs.size());
            const std::string candidate = dirs.substr(start, end - start) + "/strace";
            if (::access(candidate.c_str(), X_OK) == 0) {
                // Tracing may be refused (no ptrace in a sandbox): try it once.
                const std::string probe = candidate + " -o /dev/null /bin/true >/dev/null 2>&1";
                return std::system(probe.c_str()) == 0 ? std::optional(candidate) : std::nullopt;
            }
            start = end + 1;
        }
        return std::nullopt;
    }();
    if (!strace) {
        return std::nullopt;
    }
    std::vector<std::string> wrapper{*strace, "-f"};
    wrapper.insert(wrapper.end(), options.begin(), options.end());
    return wrapper;
}

}  // namespace tovrel::test
