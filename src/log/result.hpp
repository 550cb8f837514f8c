// The result type of every fallible step: a value, or the ErrorReport of its failure.
#pragma once

#include <tl/expected.hpp>

namespace tovrel {

class ErrorReport;

template <typename T>
using Result = tl::expected<T, ErrorReport>;

}  // namespace tovrel
