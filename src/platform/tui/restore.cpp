// The restore path that must work in signal context: precomputed bytes, write() and tcsetattr().
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/runtime/signals.hpp"
#include "platform/tui/terminal_internal.hpp"

namespace velkor::platform::tui::detail {

namespace {

// Puts the terminal back as it was when the process exits or dies: arming records the descriptor
// and old settings and hooks exit and the fatal signals. The bytes are prepared beforehand, so the
// restore itself only calls write() and tcsetattr(). Exit hook, signal handler and direct callers
// share one state, and whichever comes first does the work.
struct RestoreState {
  int fd = -1;
  termios saved{};
  bool have_termios = false;
  char bytes[512] = {};
  volatile sig_atomic_t length = 0;
  volatile sig_atomic_t armed = 0;
};

RestoreState g_state;
struct sigaction g_old[32];
bool g_handlers_installed = false;
constexpr int FATAL[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

void fatal_handler(int sig, siginfo_t* info, void* ctx) {
  restore_now();
  runtime::chain_signal(sig, info, ctx, g_old[sig]);
}

void at_exit_hook() {
  restore_now();
}

}  // namespace

void arm_restore(int fd, const termios* saved) {
  g_state.fd = fd;
  if (saved) {
    g_state.saved = *saved;
    g_state.have_termios = true;
  }
  // Set after the descriptor and settings are stored, since a restore acts only once this flag is
  // up.
  g_state.armed = 1;
  static bool at_exit_registered = false;
  if (!at_exit_registered) {
    std::atexit(at_exit_hook);
    at_exit_registered = true;
  }
  if (!g_handlers_installed) {
    for (int sig : FATAL) {
      struct sigaction sa{};
      sa.sa_sigaction = fatal_handler;
      sa.sa_flags = SA_SIGINFO | SA_NODEFER;
      sigemptyset(&sa.sa_mask);
      sigaction(sig, &sa, &g_old[sig]);
    }
    g_handlers_installed = true;
  }
}

void set_restore_bytes(const std::string& bytes) {
  std::size_t n = std::min(bytes.size(), sizeof(g_state.bytes));
  // Zero while the bytes change, so a handler interrupting the copy does not send a mixture; input
  // beyond 512 bytes is cut.
  g_state.length = 0;
  std::memcpy(g_state.bytes, bytes.data(), n);
  g_state.length = static_cast<sig_atomic_t>(n);
}

bool restore_now() {
  if (!g_state.armed) return false;
  // Cleared before writing, so a fault during the restore, or the exit hook after it, does not
  // start again.
  g_state.armed = 0;
  if (g_state.fd >= 0) {
    const char* p = g_state.bytes;
    ssize_t left = g_state.length;
    while (left > 0) {
      ssize_t w = ::write(g_state.fd, p, static_cast<std::size_t>(left));
      if (w <= 0) break;  // EIO after a hang-up: nothing more to do
      p += w;
      left -= w;
    }
    if (g_state.have_termios) tcsetattr(g_state.fd, TCSADRAIN, &g_state.saved);
  }
  return true;
}

void disarm_restore() {
  g_state.armed = 0;
  if (g_handlers_installed) {
    for (int sig : FATAL) sigaction(sig, &g_old[sig], nullptr);
    g_handlers_installed = false;
  }
}

}  // namespace velkor::platform::tui::detail
