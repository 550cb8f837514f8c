// The log filter: directives that set a level per target prefix, read from the
// filter variable's text, and the table that decides whether a record passes.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/level.hpp"

namespace tovrel::log {

// A level filter for the targets that start with `name`; no name matches every target.
struct Directive {
    std::optional<std::string> name;
    LevelFilter level;

    bool operator==(const Directive&) const = default;
};

// At most one directive per name (and one unnamed); a later one replaces an earlier one
// in its place. An insert costs one lookup in a sorted map, so a filter of thousands of
// directives is read in a moment. (A hash map would cost the release binary a library
// more to load: libm, for the float ceiling of its rehash.)
class DirectiveTable {
  public:
    void insert(Directive directive);

    // The directive with the longest name that prefixes `target` decides; without one,
    // the record is dropped.
    bool enabled(Level level, std::string_view target) const;

    // The most verbose level of any directive.
    LevelFilter max_level() const;

    const std::vector<Directive>& directives() const { return m_directives; }

  private:
    // Where the directive of `name` stands, or the end for a name not seen yet.
    std::size_t place_for(const std::optional<std::string>& name);

    std::vector<Directive> m_directives;                      // in the order the names first came
    std::map<std::string, std::size_t, std::less<>> m_named;  // name -> place in m_directives
    std::optional<std::size_t> m_unnamed;
};

// What the filter variable's text gives: the directives, the message pattern text (not
// yet compiled) and the warnings met on the way, each without its line feed.
struct FilterText {
    DirectiveTable directives;
    std::optional<std::string> pattern;
    std::vector<std::string> warnings;
};

// Parses "directive,directive/pattern"; `text` is valid UTF-8. Never fails: what cannot
// be used is left out with a warning.
FilterText parse_filter(std::string_view text);

}  // namespace tovrel::log
