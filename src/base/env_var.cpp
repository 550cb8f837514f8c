/*
 * Looks a variable up with getenv and copies its value out, telling an unset one from one that is
 * not UTF-8.
 */
#include "base/env_var.hpp"

#include <cstdlib>

#include "base/quoted_form.hpp"
#include "base/utf8.hpp"

namespace tovrel {

std::string EnvVarError::display() const {
    if (!present) {
        return "environment variable not found";
    }
    return "environment variable was not valid unicode: " + quoted_form(raw_value);
}

tl::expected<std::string, EnvVarError> read_env_var(const char* name) {
    const char* value = std::getenv(name);
    // Null means unset; a variable set to nothing gives an empty string instead.
    if (value == nullptr) {
        return tl::unexpected(EnvVarError{false, {}});
    }
    if (!is_valid_utf8(value)) {
        return tl::unexpected(EnvVarError{true, value});
    }
    return std::string(value);
}

}  // namespace tovrel
