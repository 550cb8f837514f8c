// The quoted form of raw bytes: a double-quoted text in which valid UTF-8 stands as
// it is, escapes mark what is invisible or ambiguous, and each byte outside a
// well-formed sequence shows as \xNN.
#pragma once

#include <string>
#include <string_view>

namespace tovrel {

std::string quoted_form(std::string_view bytes);

// True for the characters written as \u{...}: those of general category Cc, Cf, Co,
// Cn, Zl, Zp or Zs (bar U+0020), and those with the property Grapheme_Extend.
bool needs_unicode_escape(char32_t c);

}  // namespace tovrel
