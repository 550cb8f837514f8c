/*
 * Turns the style word into a choice and the choice into a yes or no. Both functions depend on
 * their arguments alone, so the caller supplies the environment values and the terminal state.
 */
#include "log/colour.hpp"

#include <cstring>

namespace tovrel::log {

ColourChoice parse_colour_choice(const char* value) {
    if (value == nullptr) {
        return ColourChoice::Auto;
    }
    if (std::strcmp(value, "always") == 0) {
        return ColourChoice::Always;
    }
    if (std::strcmp(value, "never") == 0) {
        return ColourChoice::Never;
    }
    return ColourChoice::Auto;
}

bool decide_colour(ColourChoice choice, bool stderr_is_terminal, const char* term, const char* no_color) {
    switch (choice) {
        case ColourChoice::Always:
            return true;
        case ColourChoice::Never:
            return false;
        case ColourChoice::Auto:
            break;
    }
    // The null test must precede strcmp, which cannot take a null pointer. An empty NO_COLOR is
    // non-null and still turns colour off.
    return stderr_is_terminal && term != nullptr && std::strcmp(term, "dumb") != 0 && no_color == nullptr;
}

}  // namespace tovrel::log
