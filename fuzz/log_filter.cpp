// The log-filter parser on any UTF-8 text: one directive per name, warnings in their
// two shapes, a pattern exactly when there is one "/", and a pattern that compiles
// searched without crashing or hanging.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "base/utf8.hpp"
#include "log/filter.hpp"
#include "log/message_pattern.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (!tovrel::is_valid_utf8(text)) {
        return 0;
    }
    const auto parsed = tovrel::log::parse_filter(text);
    const auto slashes = std::count(text.begin(), text.end(), '/');
    std::set<std::optional<std::string>> names;
    for (const auto& directive : parsed.directives.directives()) {
        if (!names.insert(directive.name).second) {
            std::abort();
        }
    }
    for (const std::string& warning : parsed.warnings) {
        if (!warning.starts_with("warning: invalid logging spec '")) {
            std::abort();
        }
    }
    if (parsed.pattern.has_value() != (slashes == 1)) {
        std::abort();
    }
    if (slashes > 1 && (parsed.warnings.size() != 1 || !names.empty())) {
        std::abort();
    }
    if (parsed.pattern) {
        if (auto pattern = tovrel::log::MessagePattern::compile(*parsed.pattern)) {
            (void)pattern->matches(text);
            (void)pattern->matches(
                "couldn't remove /base/varnok-mods/x\n\nCaused by:\n    Permission denied");
        }
    }
    return 0;
}
