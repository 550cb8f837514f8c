// Whether log lines are coloured: the style variable's choice, then, for auto, the
// terminal, TERM and NO_COLOR.
#pragma once

namespace tovrel::log {

enum class ColourChoice { Auto, Always, Never };

// Exactly "always" or "never"; anything else, and no value, is auto.
ColourChoice parse_colour_choice(const char* value);

// For auto, colour needs a terminal on standard error, TERM set and not "dumb", and
// NO_COLOR unset (null stands for an unset variable).
bool decide_colour(ColourChoice choice, bool stderr_is_terminal, const char* term, const char* no_color);

}  // namespace tovrel::log
