#pragma once
// Helpers for the last-resort handlers of fatal signals (SIGSEGV, SIGABRT, ...), which several
// layers install to undo their state before the process dies.
#include <signal.h>

namespace velkor::platform::runtime {

// Hands `sig` on to `previous` (the handler that was installed before ours, so the sanitizers
// still report), or, when that was the default or ignore, dies by the default action: a sent
// signal is raised again, a real fault faults again on return. Async-signal-safe.
void chain_signal(int sig, siginfo_t* info, void* ctx, const struct sigaction& previous) noexcept;

}  // namespace velkor::platform::runtime
