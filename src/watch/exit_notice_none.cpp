// Platforms without an exit notice: the wait polls.
#include "watch/exit_notice.hpp"

namespace tovrel::watch {

NoticeWatch ExitNotice::watch(std::int32_t) {
    return {};
}

ExitNotice::Outcome ExitNotice::wait(std::chrono::milliseconds) const {
    return Outcome::Failed;
}

}  // namespace tovrel::watch
