#pragma once
// The terminal driver's signal-safe restore, shared by terminal.cpp and restore.cpp.
#include <termios.h>

#include <string>

namespace velkor::platform::tui::detail {

// Remembers the descriptor and the saved attributes; installs the fatal-signal handlers and the
// atexit hook once.
void arm_restore(int fd, const termios* saved);
// The bytes the restore writes (kept in a static buffer for signal context).
void set_restore_bytes(const std::string& bytes);
// Writes the restore bytes and the saved attributes once; false when not armed.
bool restore_now();
// Removes the fatal-signal handlers after a normal restore.
void disarm_restore();

}  // namespace velkor::platform::tui::detail
