// What the system tells of the return addresses of a stack trace, read per platform:
// frame_names_linux.cpp (backtrace_symbols, in the C library itself), and
// frame_names_dladdr.cpp (dladdr, which libSystem has) everywhere else.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace tovrel {

struct FrameName {
    std::string symbol;  // the mangled name of the function, empty when unknown
    std::string object;  // the path of the binary it is in, empty when unknown
};

// One name for each of `frames`, in their order.
std::vector<FrameName> frame_names(std::span<void* const> frames);

}  // namespace tovrel
