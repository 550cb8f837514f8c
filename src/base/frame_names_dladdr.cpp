/*
 * Names each return address through dladdr, with empty strings for whatever it can't tell.
 */
#include <dlfcn.h>

#include "base/frame_names.hpp"

namespace tovrel {

std::vector<FrameName> frame_names(std::span<void* const> frames) {
    std::vector<FrameName> names;
    names.reserve(frames.size());
    for (void* const address : frames) {
        Dl_info info{};
        FrameName& name = names.emplace_back();
        if (::dladdr(address, &info) != 0) {
            // dladdr can succeed without finding a symbol; dli_sname is then null, which
            // std::string can't take.
            name.symbol = info.dli_sname != nullptr ? info.dli_sname : "";
            name.object = info.dli_fname != nullptr ? info.dli_fname : "";
        }
    }
    return names;
}

}  // namespace tovrel
