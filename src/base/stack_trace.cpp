/*
 * Captures the calling thread's return addresses, leaves out those of the capture itself, resolves
 * the rest to names and formats them as numbered lines. The environment is read once, on the first
 * capture, and the answer is kept in a static, so a later change to the variables has no effect.
 */
#include "base/stack_trace.hpp"

#include <cxxabi.h>
#include <execinfo.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "base/frame_names.hpp"
#include "base/utf8.hpp"

namespace tovrel {

namespace {

constexpr int k_max_frames = 128;

std::string shown_name(const FrameName& name) {
    if (!name.symbol.empty()) {
        int status = 0;
        // __cxa_demangle returns memory from malloc, hence the free deleter. A name it cannot
        // demangle, such as main, gives a non-zero status and is shown as it stands.
        const std::unique_ptr<char, decltype(&std::free)> demangled(
            abi::__cxa_demangle(name.symbol.c_str(), nullptr, nullptr, &status), &std::free);
        return display_utf8(status == 0 && demangled ? demangled.get() : name.symbol);
    }
    return name.object.empty() ? "<unknown>" : display_path(name.object);
}

bool capture_enabled() {
    static const bool enabled =
        stack_trace_switch(std::getenv("TOVREL_REPORT_BACKTRACE"), std::getenv("TOVREL_BACKTRACE"));
    return enabled;
}

}  // namespace

bool stack_trace_switch(const char* specific, const char* general) {
    // A value that is not valid UTF-8 counts as unset and passes the decision on, while an empty
    // string is a value and switches capture on.
    for (const char* value : {specific, general}) {
        if (value != nullptr && is_valid_utf8(value)) {
            return std::strcmp(value, "0") != 0;
        }
    }
    return false;
}

std::optional<std::string> capture_stack_trace(const void* first) {
    if (!capture_enabled()) {
        return std::nullopt;
    }
    std::array<void*, k_max_frames> frames{};
    const int count = ::backtrace(frames.data(), k_max_frames);
    // The span covers only the entries that backtrace filled, so a null `first` cannot match the
    // zeroed rest of the array.
    const std::span<void* const> captured(frames.data(), static_cast<std::size_t>(std::max(count, 0)));
    // The trace starts at the frame that returns to `first`; without it, at the caller:
    // frame 0 is this function (a sanitizer's wrapper of backtrace may stand before it).
    std::size_t start = std::min<std::size_t>(1, captured.size());
    if (const auto found = std::ranges::find(captured, first); found != captured.end()) {
        start = static_cast<std::size_t>(found - captured.begin());
    }
    const std::vector<FrameName> names = frame_names(captured.subspan(start));
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        char index[32];
        // Numbering starts at 0 with the first frame kept, not the first one captured.
        std::snprintf(index, sizeof index, "%4zu: ", i);
        out += index;
        out += shown_name(names[i]);
        out += '\n';
    }
    while (!out.empty() &&
           (out.back() == ' ' || out.back() == '\t' || out.back() == '\n' || out.back() == '\r')) {
        out.pop_back();
    }
    if (out.empty()) {
        return std::nullopt;
    }
    return out;
}

}  // namespace tovrel
