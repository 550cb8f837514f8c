// UTF-8 decoding by the Unicode standard's well-formedness rules, and the display
// form that turns any bytes into valid UTF-8 for log lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tovrel {

// One step of decoding: a scalar value and its length, or, when `valid` is false, the
// length of the maximal ill-formed subpart that starts here (at least one byte).
struct Utf8Step {
    bool valid;
    char32_t code_point;
    std::size_t length;
};

// Decodes the sequence that starts at `bytes[0]`; `bytes` must not be empty.
Utf8Step decode_utf8(std::string_view bytes);

// True when every byte of `bytes` is part of a well-formed UTF-8 sequence.
bool is_valid_utf8(std::string_view bytes);

// `bytes` with each maximal ill-formed subpart replaced by U+FFFD.
std::string display_utf8(std::string_view bytes);

// The display form of a path in a log line: display_utf8, and each character that
// is_escaped_in_display picks escaped as \t, \r, \n or \u{...}, so that a name cannot
// move the cursor, recolour a terminal, start a line that looks like another record or
// show itself reversed.
std::string display_path(std::string_view bytes);

// True for the characters of general category Cc: the C0 controls, DEL and the C1
// controls.
bool is_control(char32_t c);

// The characters a shown path escapes: the controls (Cc); the line and paragraph
// separators (Zl, Zp), at which many readers split lines; and the bidirectional
// formatting characters (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069),
// which reorder what a terminal shows. Nothing else: combining marks (macOS stores
// names decomposed), joiners and other format characters are part of real names.
bool is_escaped_in_display(char32_t c);

// Appends a control character as \t, \r or \n, or else as \u{...}.
void append_control_escape(std::string& out, char32_t c);

// Appends "\u{...}": the code point in lower-case hexadecimal.
void append_unicode_escape(std::string& out, char32_t code_point);

// Appends the UTF-8 encoding of a scalar value.
void append_utf8(std::string& out, char32_t code_point);

}  // namespace tovrel
