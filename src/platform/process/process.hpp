#pragma once
// Running commands: an argv (no shell) or a command line through /bin/sh -c, each in its own
// process group, with output captured separately and bounded. A time-out or a cancellation stops
// the whole group (SIGTERM, a grace period, then SIGKILL); Cancelled reaches the caller only once
// the child is reaped. Groups still running when the program ends are killed. Every program
// started here gets descriptors 0, 1 and 2 only.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/async.hpp"

namespace velkor::platform::process {

// Seconds a stopped group has between SIGTERM and SIGKILL.
inline constexpr double STOP_GRACE_SECONDS = 1.0;

struct RunOptions {
  std::optional<std::string> cwd;
  // Replaces the environment when set; otherwise the child inherits ours.
  std::optional<std::map<std::string, std::string>> env;
  // Extra variables on top of the inherited (or given) environment.
  std::map<std::string, std::string> env_extra;
  // Standard input: closed (reads EOF) when unset.
  std::optional<std::string> input;
  // Seconds; unset = no limit. Zero, negative or non-finite values are a ValueError.
  std::optional<double> timeout;
  // Per stream; the rest is read and dropped, and truncated is set.
  std::size_t max_output = 16 * 1024 * 1024;
  // Merge stderr into stdout (2>&1).
  bool merge_stderr = false;
};

struct RunResult {
  std::vector<std::string> argv;
  std::string stdout_text;  // decoded with U+FFFD for invalid UTF-8
  std::string stderr_text;
  // Exit status; for a signal, -signal (Python's convention). Unset when it timed out.
  std::optional<int> returncode;
  bool timed_out = false;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
};

// Runs argv[0] (searched in PATH) with argv. A program that cannot start is a FileError
// ("[Errno 2] No such file or directory: 'name'").
runtime::Async<RunResult> run(std::vector<std::string> argv, RunOptions options = {});
// Runs a command line through /bin/sh -c.
runtime::Async<RunResult> run_shell(std::string command_line, RunOptions options = {});
// The most bytes a command line may have for run_shell with `options` to start it, as exec counts
// them: one argument may hold 32 pages with its NUL (Linux), and the program's path, the
// arguments and the environment together (each text with its NUL and a pointer to it) a quarter
// of the stack's limit, within 128 KiB to 6 MiB (Linux; elsewhere sysconf's ARG_MAX), of which
// "/bin/sh", "-c" and the environment the child gets take their share. A longer line fails to
// start ("Argument list too long").
std::size_t shell_line_limit(const RunOptions& options = {});

// Starts argv[0] (searched in PATH) in a session of its own with the standard streams on
// /dev/null and waits until it exits; its exit status, or -signal. Unlike run() it is not killed
// when the program quits and reads nothing back, so a program that leaves a process running (a
// browser) is free to. Blocks: worker threads only. A program that cannot start is a FileError.
int run_detached(std::vector<std::string> argv);

// Sends SIGKILL to every process group a run has started and not yet reaped; those runs then end
// as killed by that signal. The application calls it when it quits. Once the first child has
// started it also runs at exit() and on a fatal signal (HUP, INT, QUIT and TERM only while they
// have their default action; SEGV, BUS, ILL, FPE and ABRT before any earlier handler).
// Async-signal-safe.
void kill_all_running() noexcept;

// Writing to a pipe whose reader has gone must be an EPIPE error, not the end of the program:
// SIGPIPE is ignored unless someone set a handler of their own. Once per process.
void ignore_sigpipe();

}  // namespace velkor::platform::process
