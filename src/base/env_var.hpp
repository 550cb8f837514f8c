// Looking up one environment variable whose value must be valid UTF-8.
#pragma once

#include <string>
#include <tl/expected.hpp>

namespace tovrel {

struct EnvVarError {
    bool present;           // false: the variable is not set
    std::string raw_value;  // when set: its value, which is not UTF-8

    // "environment variable not found", or "environment variable was not valid
    // unicode: " and the quoted form of the raw value.
    std::string display() const;
};

// The value of the variable named exactly `name`.
tl::expected<std::string, EnvVarError> read_env_var(const char* name);

}  // namespace tovrel
