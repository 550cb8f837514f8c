// The result type of every fallible step: a value, or the ErrorReport of its failure.
#pragma once

#include <tl/expected.hpp>
#include <utility>

#include "base/error_report.hpp"

namespace tovrel {

template <typename T>
using Result = tl::expected<T, ErrorReport>;

// A failed step's result, for `return fail(ErrorReport::...)` in functions of Result<T>.
inline tl::unexpected<ErrorReport> fail(ErrorReport report) {
    return tl::unexpected(std::move(report));
}

}  // namespace tovrel
