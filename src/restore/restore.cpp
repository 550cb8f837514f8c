#include "restore/restore.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <csignal>

#include "base/os_error.hpp"
#include "base/path.hpp"

namespace tovrel::restore {

namespace {

// The signals that the renames do not hold: those whose default action is to stop the
// process, to let it go on, or nothing at all, none of which ends it; and those of a
// fault of the tool's own, which come from the very instruction that faulted. Linux
// unblocks such a signal and ends the process, but macOS only marks it pending while it
// is blocked, returns to the instruction, and the instruction faults again: held, the
// tool would spin at full CPU with the lock held, for ever.
constexpr int k_not_held[] = {
    SIGCHLD, SIGCONT, SIGURG, SIGWINCH, SIGTSTP, SIGTTIN, SIGTTOU,
#if defined(SIGINFO)
    SIGINFO,
#endif
    SIGSEGV, SIGBUS,  SIGILL, SIGFPE,   SIGTRAP, SIGSYS,
};

// Every signal whose action is to end the process held off while it lives: the renames
// of the restore are the one section that a stop must not cut, since a run that parked
// the live folder and ended before moving the saved one back would leave no mods at
// all. That is every signal but those of k_not_held (the tool catches or ignores a few
// of the others, which changes nothing while they are held); SIGKILL and SIGSTOP cannot
// be held. Everywhere else a stop keeps the action the launcher handed down; once the
// section ends, the mask handed in is set again, exactly, and a stop that came during it
// takes that action. A rename that a file system that no longer answers holds is held
// with the signals until it answers. The tool has one thread, so the process's mask is
// that thread's.
class HeldStops {
  public:
    HeldStops() {
        sigset_t ending;
        sigfillset(&ending);
        for (const int not_held : k_not_held) {
            sigdelset(&ending, not_held);
        }
        ::sigprocmask(SIG_BLOCK, &ending, &m_before);
    }
    HeldStops(const HeldStops&) = delete;
    HeldStops& operator=(const HeldStops&) = delete;
    ~HeldStops() { ::sigprocmask(SIG_SETMASK, &m_before, nullptr); }

  private:
    sigset_t m_before{};
};

// What a rename call gave: success, or its operating-system error alone.
Result<void> rename_outcome(int rc) {
    if (rc != 0) {
        return fail(ErrorReport::from(OsError::last()));
    }
    return {};
}

// Whether the saved folder is there. Only a path that leads nowhere (ENOENT, ENOTDIR:
// a dangling link among them) counts as absent: a saved folder that cannot be looked at
// (no access, a sandbox's denial, an I/O error) is reported, not taken for absent, or
// the run would end silently with nothing restored.
Result<bool> saved_folder_present(const BaseFolder& base) {
    struct stat info {};
    if (base.status(k_saved_name, info, Links::Followed) == 0) {
        return true;
    }
    const OsError error = OsError::last();
    if (error.code == ENOENT || error.code == ENOTDIR) {
        return false;
    }
    return fail(ErrorReport::wrap("couldn't check mods.orig", error));
}

// The park (when `park`), then the move back, undoing this run's own park where the
// saved folder is gone by then.
Result<void> move_folders(const BaseFolder& base, bool park) {
    const HeldStops held;
    if (park) {
        if (auto outcome = rename_outcome(base.rename_without_replacing(k_live_name, k_alternate_name));
            !outcome) {
            return outcome;
        }
    }
    // Replacing an empty live folder left in place is how this rename is meant to work.
    if (base.rename(k_saved_name, k_live_name) == 0) {
        return {};
    }
    const OsError error = OsError::last();
    // The saved folder was there when it was tested and is gone now: another run (or the
    // launcher) moved it to mods in between, so what was just parked is the user's own set
    // that it restored, which the next purge would delete. It goes back to mods, again
    // without replacing anything; the failed rename is still what the run reports.
    if (park && error.code == ENOENT) {
        base.rename_without_replacing(k_alternate_name, k_live_name);
    }
    return fail(ErrorReport::from(error));
}

}  // namespace

Result<void> restore_saved(const BaseFolder& base) {
    const auto saved = saved_folder_present(base);
    if (!saved) {
        return fail(saved.error());
    }
    if (!*saved) {
        return {};
    }
    // The alternate name is looked at only when there is a live folder to park. A folder
    // that took that name since it was found free (another run's parked folder, say) is
    // never replaced: the park fails.
    return move_folders(base, base.has(k_live_name) && !base.has(k_alternate_name));
}

}  // namespace tovrel::restore
