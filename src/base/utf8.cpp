/*
 * Decodes, checks, encodes and escapes UTF-8. The loops of is_valid_utf8 and display_form call
 * decode_utf8 on the front of their view and drop the length it reports, which is at least one
 * even for ill-formed input, so they come to an end. display_utf8 and display_path share
 * display_form and differ only in whether controls are escaped.
 */
#include "base/utf8.hpp"

#include <utf8proc.h>

#include <cstdint>
#include <cstdio>

namespace tovrel {

namespace {

bool is_continuation(unsigned char byte) {
    return (byte & 0xC0U) == 0x80U;
}

enum class Controls { AsThey, Escaped };

// Each maximal ill-formed subpart as U+FFFD, and the characters of is_escaped_in_display
// escaped or kept as `controls` says.
std::string display_form(std::string_view bytes, Controls controls) {
    std::string out;
    // A first guess only: a lone 0xFF grows from one byte to the three of U+FFFD.
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const Utf8Step step = decode_utf8(bytes);
        if (!step.valid) {
            append_utf8(out, U'\uFFFD');
        } else if (controls == Controls::Escaped && is_escaped_in_display(step.code_point)) {
            append_control_escape(out, step.code_point);
        } else {
            // Copying the input bytes equals encoding the character again, since the decoder
            // accepts no overlong form.
            out.append(bytes.substr(0, step.length));
        }
        bytes.remove_prefix(step.length);
    }
    return out;
}

}  // namespace

Utf8Step decode_utf8(std::string_view bytes) {
    const auto lead = static_cast<unsigned char>(bytes[0]);
    if (lead < 0x80U) {
        return {true, lead, 1};
    }
    std::size_t length = 0;
    char32_t value = 0;
    // The second byte's range depends on the lead byte: this rules out overlong forms,
    // surrogates and values above U+10FFFF (Unicode table 3-7).
    unsigned char low = 0x80U;
    unsigned char high = 0xBFU;
    // C0 and C1 could only begin overlong forms and F5 upward would pass U+10FFFF, so these leads,
    // like a stray continuation byte, reach the last branch and count as one ill-formed byte.
    if (lead >= 0xC2U && lead <= 0xDFU) {
        length = 2;
        value = lead & 0x1FU;
    } else if (lead >= 0xE0U && lead <= 0xEFU) {
        length = 3;
        value = lead & 0x0FU;
        low = lead == 0xE0U ? 0xA0U : 0x80U;
        high = lead == 0xEDU ? 0x9FU : 0xBFU;
    } else if (lead >= 0xF0U && lead <= 0xF4U) {
        length = 4;
        value = lead & 0x07U;
        low = lead == 0xF0U ? 0x90U : 0x80U;
        high = lead == 0xF4U ? 0x8FU : 0xBFU;
    } else {
        return {false, 0, 1};
    }
    // A failure at index i reports the i bytes accepted so far and leaves the offending byte to
    // start the next step: E2 82 7A gives an ill-formed subpart of 2, then a valid z.
    for (std::size_t i = 1; i < length; ++i) {
        if (i >= bytes.size()) {
            return {false, 0, i};
        }
        const auto byte = static_cast<unsigned char>(bytes[i]);
        const bool in_range = i == 1 ? (byte >= low && byte <= high) : is_continuation(byte);
        if (!in_range) {
            return {false, 0, i};
        }
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        value = (value << 6U) | (byte & 0x3FU);
    }
    return {true, value, length};
}

bool is_valid_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        const Utf8Step step = decode_utf8(bytes);
        if (!step.valid) {
            return false;
        }
        bytes.remove_prefix(step.length);
    }
    return true;
}

std::string display_utf8(std::string_view bytes) {
    return display_form(bytes, Controls::AsThey);
}

bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

bool is_escaped_in_display(char32_t c) {
    if (is_control(c)) {
        return true;
    }
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
        case UTF8PROC_CATEGORY_ZL:
        case UTF8PROC_CATEGORY_ZP:
            return true;
        default:
            break;
    }
    // These have category Cf, which also holds the zero width joiner, so they are listed by value
    // rather than picked by category.
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

void append_control_escape(std::string& out, char32_t c) {
    switch (c) {
        case U'\t':
            out += "\\t";
            return;
        case U'\r':
            out += "\\r";
            return;
        case U'\n':
            out += "\\n";
            return;
        default:
            append_unicode_escape(out, c);
    }
}

std::string display_path(std::string_view bytes) {
    return display_form(bytes, Controls::Escaped);
}

void append_unicode_escape(std::string& out, char32_t code_point) {
    // Room for the longest case: eight hexadecimal digits, four characters around them and the
    // terminator make 13.
    char text[16];
    std::snprintf(text, sizeof text, "\\u{%x}", static_cast<unsigned>(code_point));
    out += text;
}

void append_utf8(std::string& out, char32_t code_point) {
    // The limits are where 7, 11 and 16 payload bits run out; U+00E9 takes the second branch and
    // gives C3 A9. The value is not checked here: a surrogate would become three bytes that
    // decode_utf8 rejects.
    const auto c = static_cast<std::uint32_t>(code_point);
    if (c < 0x80U) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800U) {
        out.push_back(static_cast<char>(0xC0U | (c >> 6U)));
        out.push_back(static_cast<char>(0x80U | (c & 0x3FU)));
    } else if (c < 0x10000U) {
        out.push_back(static_cast<char>(0xE0U | (c >> 12U)));
        out.push_back(static_cast<char>(0x80U | ((c >> 6U) & 0x3FU)));
        out.push_back(static_cast<char>(0x80U | (c & 0x3FU)));
    } else {
        out.push_back(static_cast<char>(0xF0U | (c >> 18U)));
        out.push_back(static_cast<char>(0x80U | ((c >> 12U) & 0x3FU)));
        out.push_back(static_cast<char>(0x80U | ((c >> 6U) & 0x3FU)));
        out.push_back(static_cast<char>(0x80U | (c & 0x3FU)));
    }
}

}  // namespace tovrel
