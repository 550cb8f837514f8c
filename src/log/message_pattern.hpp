// The optional message pattern of the log filter: a PCRE2 regular expression, compiled
// in UTF mode with Unicode properties, searched for anywhere in a record's message.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tovrel::log {

class MessagePattern {
  public:
    // Fails with PCRE2's description of the error and its offset in the pattern.
    static tl::expected<MessagePattern, std::string> compile(std::string_view pattern);

    // True when the pattern occurs in `message`. A search that hits a resource limit or
    // fails otherwise counts as a match, so that a record is never lost to it.
    bool matches(std::string_view message) const;

  private:
    struct Compiled;
    explicit MessagePattern(std::shared_ptr<const Compiled> compiled) : m_compiled(std::move(compiled)) {}

    std::shared_ptr<const Compiled> m_compiled;
};

}  // namespace tovrel::log
