// Platforms without an exit notice: the wait polls.
#include "watch/exit_notice.hpp"

namespace tovrel::watch {

std::optional<ExitNotice> ExitNotice::watch(std::int32_t) {
    return std::nullopt;
}

ExitNotice::Outcome ExitNotice::wait(std::chrono::milliseconds) const {
    return Outcome::Failed;
}

}  // namespace tovrel::watch
