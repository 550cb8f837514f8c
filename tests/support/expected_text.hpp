// The text the tests expect on standard error, built from the platform's own error
// texts and with timestamps masked.
#pragma once

#include <string>

namespace tovrel::test {

// Replaces each 20-character timestamp "YYYY-MM-DDTHH:MM:SSZ" by "<time>".
std::string mask_timestamps(const std::string& text);

// The short form of an operating-system error, from the platform's own strerror text.
std::string os_error(int code);

// The line of an error or warning record, as mask_timestamps leaves it: "[<time> ERROR
// tovrel] " (or "WARN  ") and the message with its continuation indents.
std::string error_line(const std::string& message);
std::string warn_line(const std::string& message);

}  // namespace tovrel::test
