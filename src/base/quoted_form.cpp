#include "base/quoted_form.hpp"

#include <utf8proc.h>

#include <cstdio>

#include "base/utf8.hpp"

namespace tovrel {

namespace {

// utf8proc's grapheme-extend boundary class is Grapheme_Extend plus the emoji
// modifiers, which the property itself does not hold.
bool is_grapheme_extend(char32_t c) {
    if (c >= 0x1F3FB && c <= 0x1F3FF) {
        return false;
    }
    return utf8proc_get_property(static_cast<utf8proc_int32_t>(c))->boundclass == UTF8PROC_BOUNDCLASS_EXTEND;
}

void append_escape(std::string& out, char32_t c) {
    switch (c) {
        case U'\\':
            out += "\\\\";
            return;
        case U'"':
            out += "\\\"";
            return;
        case U'\'':
            out += "\\'";
            return;
        default:
            break;
    }
    if (is_control(c)) {
        append_control_escape(out, c);
    } else if (needs_unicode_escape(c)) {
        append_unicode_escape(out, c);
    } else {
        append_utf8(out, c);
    }
}

}  // namespace

bool needs_unicode_escape(char32_t c) {
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
        case UTF8PROC_CATEGORY_CC:
        case UTF8PROC_CATEGORY_CF:
        case UTF8PROC_CATEGORY_CO:
        case UTF8PROC_CATEGORY_CN:
        case UTF8PROC_CATEGORY_ZL:
        case UTF8PROC_CATEGORY_ZP:
            return true;
        case UTF8PROC_CATEGORY_ZS:
            return c != U' ';
        default:
            return is_grapheme_extend(c);
    }
}

std::string quoted_form(std::string_view bytes) {
    std::string out = "\"";
    while (!bytes.empty()) {
        const Utf8Step step = decode_utf8(bytes);
        if (step.valid) {
            append_escape(out, step.code_point);
        } else {
            // The cast keeps a byte such as 0xFF from being sign-extended where char is signed, so
            // two digits are enough and the text fits its buffer.
            for (std::size_t i = 0; i < step.length; ++i) {
                char text[8];
                std::snprintf(text, sizeof text, "\\x%02X", static_cast<unsigned char>(bytes[i]));
                out += text;
            }
        }
        bytes.remove_prefix(step.length);
    }
    out += '"';
    return out;
}

}  // namespace tovrel
