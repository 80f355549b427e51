#include "platform/runtime/signals.hpp"

namespace velkor::platform::runtime {

void chain_signal(int sig, siginfo_t* info, void* ctx, const struct sigaction& previous) noexcept {
  if (previous.sa_flags & SA_SIGINFO) {
    if (previous.sa_sigaction) {
      previous.sa_sigaction(sig, info, ctx);
      return;
    }
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(sig);
    return;
  }
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  // Sent rather than a fault: deliver it again (on return, as it is blocked here). A real fault
  // returns and faults again, now with the default action.
  if (info == nullptr || info->si_code <= 0) ::raise(sig);
}

}  // namespace velkor::platform::runtime
