// glibc names frames through backtrace_symbols, which the C library holds itself;
// dladdr would cost the release binary, built for glibc 2.17, libdl to load at every
// start. Each line reads "object(symbol+0xoffset) [address]", with the symbol, or the
// object and its parentheses, left out when unknown.
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <string_view>

#include "base/frame_names.hpp"

namespace tovrel {

namespace {

FrameName parse(std::string_view line) {
    const std::size_t open = line.rfind('(');
    const std::size_t close = line.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
        return {};
    }
    std::string_view inside = line.substr(open + 1, close - open - 1);
    inside = inside.substr(0, inside.rfind('+'));
    return {.symbol = std::string(inside), .object = std::string(line.substr(0, open))};
}

}  // namespace

std::vector<FrameName> frame_names(std::span<void* const> frames) {
    std::vector<FrameName> names;
    const std::unique_ptr<char*, decltype(&std::free)> lines(
        ::backtrace_symbols(frames.data(), static_cast<int>(frames.size())), &std::free);
    names.reserve(frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        names.push_back(lines ? parse(lines.get()[i]) : FrameName{});
    }
    return names;
}

}  // namespace tovrel
