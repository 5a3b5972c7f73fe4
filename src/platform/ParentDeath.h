#pragma once

// Children that must not outlive the application (the relay it launched, agent runs): a crash or
// SIGKILL of the application gives them no chance to be stopped, so the kernel is asked to signal
// them when it dies.

#include <csignal>
#include <sys/types.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace parent_death {

/// For a QProcess child process modifier: runs in the child between fork and exec. The child gets
/// `signal` when the thread that started it ends, so start such children on a thread that lives
/// as long as the application (the GUI thread). `parent` is the application's pid, read before
/// the start: a parent that died before the request was made ends the child at once. The request
/// survives exec, so a shell that execs its command passes it on.
inline void signalChildWhenParentDies(pid_t parent, int signal) noexcept
{
#if defined(__linux__)
    ::prctl(PR_SET_PDEATHSIG, signal);
    if (::getppid() != parent)
        ::_exit(128 + signal);
#else
    (void)parent;
    (void)signal;
#endif
}

} // namespace parent_death
