/*
 * Cuts the filter text at '/' into a directive list and a pattern, cuts the list at commas, and
 * turns each trimmed item into either a table entry or a warning. The table keeps its directives
 * in a vector and the place of each name beside it, so a repeated name overwrites its entry.
 * Lookups for a record scan the vector for the longest matching prefix.
 */
#include "log/filter.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace tovrel::log {

namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// `text` without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text) {
    // The bounds start crossed, so text made up of white space alone leaves begin past end and
    // yields an empty view. For " a b " they finish at 1 and 4, giving "a b" with its inner space
    // kept.
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t at = 0; at < text.size();) {
        const Utf8Step step = decode_utf8(text.substr(at));
        // Bytes that do not decode count as content, so they are never trimmed away.
        if (!step.valid || !is_white_space(step.code_point)) {
            begin = std::min(begin, at);
            end = at + step.length;
        }
        at += step.length;
    }
    return begin < end ? text.substr(begin, end - begin) : std::string_view{};
}

// Empty parts are kept: "a,,b" gives three parts and empty text gives one, so the first part
// always exists. The views point into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t at = text.find(separator); at != std::string_view::npos;
         at = text.find(separator, start)) {
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    parts.push_back(text.substr(start));
    return parts;
}

std::string invalid_spec_warning(std::string_view what) {
    return "warning: invalid logging spec '" + std::string(what) + "', ignoring it";
}

// One comma-separated item, already trimmed and not empty.
void parse_directive(std::string_view item, FilterText& out) {
    const std::vector<std::string_view> sides = split(item, '=');
    if (sides.size() == 1) {
        // A lone word is tried as a level first: "info" sets the unnamed level, while "tovrel"
        // becomes a target name at Trace.
        if (auto level = parse_level_filter(item)) {
            out.directives.insert({std::nullopt, *level});
        } else {
            out.directives.insert({std::string(item), LevelFilter::Trace});
        }
        return;
    }
    if (sides.size() > 2) {
        out.warnings.push_back(invalid_spec_warning(item));
        return;
    }
    // Just the right side is trimmed here, so "b = OFF" names the target "b " with its space.
    const std::string_view right = trim_white_space(sides[1]);
    if (right.empty()) {
        out.directives.insert({std::string(sides[0]), LevelFilter::Trace});
    } else if (auto level = parse_level_filter(right)) {
        out.directives.insert({std::string(sides[0]), *level});
    } else {
        out.warnings.push_back(invalid_spec_warning(right));
    }
}

}  // namespace

std::size_t DirectiveTable::place_for(const std::optional<std::string>& name) {
    const std::size_t next = m_directives.size();
    if (!name) {
        if (!m_unnamed) {
            m_unnamed = next;
        }
        return *m_unnamed;
    }
    // try_emplace leaves a known name's entry untouched and returns its old place; a new name is
    // recorded at the current end.
    return m_named.try_emplace(*name, next).first->second;
}

void DirectiveTable::insert(Directive directive) {
    const std::size_t place = place_for(directive.name);
    // A place equal to the size means the name was registered a moment ago, so the directive must
    // be pushed now to keep the recorded place true.
    if (place == m_directives.size()) {
        m_directives.push_back(std::move(directive));
    } else {
        m_directives[place] = std::move(directive);
    }
}

bool DirectiveTable::enabled(Level level, std::string_view target) const {
    const Directive* best = nullptr;
    std::size_t best_length = 0;
    for (const Directive& d : m_directives) {
        const std::size_t length = d.name ? d.name->size() : 0;
        const bool prefixes = !d.name || target.starts_with(*d.name);
        // The null test lets a match of length 0 in, such as the unnamed directive. After that a
        // match must be strictly longer, so on a tie the earlier one stands.
        if (prefixes && (best == nullptr || length > best_length)) {
            best = &d;
            best_length = length;
        }
    }
    return best != nullptr && passes(level, best->level);
}

LevelFilter DirectiveTable::max_level() const {
    LevelFilter most = LevelFilter::Off;
    for (const Directive& d : m_directives) {
        most = std::max(most, d.level);
    }
    return most;
}

FilterText parse_filter(std::string_view text) {
    FilterText out;
    const std::vector<std::string_view> parts = split(text, '/');
    if (parts.size() > 2) {
        out.warnings.push_back("warning: invalid logging spec '" + std::string(text) +
                               "', ignoring it (too many '/'s)");
        return out;
    }
    for (std::string_view item : split(parts[0], ',')) {
        item = trim_white_space(item);
        if (!item.empty()) {
            parse_directive(item, out);
        }
    }
    // "a/" gives an empty pattern, which differs from having none.
    if (parts.size() == 2) {
        out.pattern = std::string(parts[1]);
    }
    return out;
}

}  // namespace tovrel::log
