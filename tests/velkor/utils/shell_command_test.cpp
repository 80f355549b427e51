/*
 * Runs real shell commands through run_shell_command and checks the record it gives back for
 * normal ends, signal deaths, time-outs, cancellation, odd bytes, huge output and failed starts.
 * Most tests use a blocking helper that drives one command to its end on the runtime loop; the
 * tests that need something to happen meanwhile spawn tasks on the loop themselves. The last test
 * changes the process environment, so it reloads the settings after each change and once more at
 * its end.
 */
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/errors.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/cancel.hpp"
#include "support/error_of.hpp"
#include "support/process_gone.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_project.hpp"
#include "velkor/core/settings.hpp"
#include "velkor/utils/shell_command.hpp"

namespace {

namespace rt = velkor::platform::runtime;
namespace utils = velkor::utils;
using velkor::testing::gone;
using velkor::testing::TempProject;

// Blocks until the command's record is ready. An exception from the coroutine, such as the
// ValueError for a bad time-out setting, comes out of this call.
utils::ShellResult run(const std::string& command, std::optional<double> timeout = {}) {
  return rt::run_until_complete(utils::run_shell_command(command, timeout));
}

TEST(RunShellCommand, ExitStatusAndSignalDeath) {
  struct Row {
    const char* command;
    int returncode;
    const char* out;
    const char* err;
  };
  // In the last row $$ is the shell's own pid, so the shell dies of SIGTERM, signal 15, and the
  // record holds the negated number, -15.
  const std::vector<Row> rows = {
      {"echo hi", 0, "hi\n", ""},
      {"echo oops >&2; exit 3", 3, "", "oops\n"},
      {"kill -TERM $$", -15, "", ""},
  };
  for (const auto& r : rows) {
    const auto res = run(r.command);
    EXPECT_EQ(res.command, r.command);
    EXPECT_EQ(res.returncode, r.returncode) << r.command;
    EXPECT_EQ(res.stdout_text, r.out);
    EXPECT_EQ(res.stderr_text, r.err);
    // A non-zero exit or a signal death still counts as a completed run, so error stays false for
    // these rows.
    EXPECT_FALSE(res.error);
    EXPECT_FALSE(res.timed_out);
  }
}

TEST(RunShellCommand, JsonMembersInOrder) {
  utils::ShellResult r{"ls", "a", "b", std::nullopt, true, true};
  EXPECT_EQ(
      utils::to_json(r).dump(),
      R"({"command":"ls","stdout":"a","stderr":"b","returncode":null,"error":true,"timed_out":true})");
  r.returncode = -9;
  EXPECT_EQ(utils::to_json(r)["returncode"], -9);
}

TEST(RunShellCommand, TimeOutStopsTheWholeGroup) {
  const auto start = std::chrono::steady_clock::now();
  // The shell starts sleep in the background, prints its pid and waits. Killing only the shell
  // would leave sleep running, so the pid is used below to check that it has gone too.
  const auto res = run("sleep 30 & echo $!; wait", 0.3);
  // Far less than the 30 s the sleep would last, with room for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(res.timed_out);
  EXPECT_TRUE(res.error);
  EXPECT_FALSE(res.returncode.has_value());
  EXPECT_EQ(res.stderr_text, "Command timed out after 0.3 seconds.");
  // Output written before the time-out is kept in the record. stoi stops at the newline after the
  // pid.
  const pid_t child = std::stoi(res.stdout_text);
  EXPECT_TRUE(gone(child));
  // The message prints whole seconds without a fraction: 1.0 becomes "1", while 0.3 above stays
  // "0.3".
  EXPECT_EQ(run("sleep 5", 1.0).stderr_text, "Command timed out after 1 seconds.");
}

TEST(RunShellCommand, CancellationStopsTheGroup) {
  TempProject project;
  rt::run_until_complete([]() -> rt::Async<void> {
    // A cancelled run hands back no record, so the pid goes to a file instead of stdout.
    auto task = rt::spawn(utils::run_shell_command("sleep 30 & echo $! > pid.txt; wait"));
    // Gives the shell time to write pid.txt; a cancellation before that would leave no pid to
    // check.
    co_await rt::sleep(0.3);
    task.cancel();
    const bool cancelled = co_await velkor::testing::ends_cancelled(task);
    EXPECT_TRUE(cancelled);
  }());
  const pid_t child = std::stoi(TempProject::read(project.root() / "pid.txt"));
  EXPECT_TRUE(gone(child));
}

TEST(RunShellCommand, InvalidUtf8IsReplaced) {
  struct Row {
    const char* bytes;  // printf octal escapes
    std::string text;
  };
  const std::string R = "\xef\xbf\xbd";
  // Bytes that form the start of a valid sequence are replaced together, others one by one.
  // \342\202 is a three-byte sequence cut short, giving one R; \355\240\200 would encode a
  // surrogate, which UTF-8 forbids from its second byte on, giving three.
  const std::vector<Row> rows = {
      {"\\141\\377\\142", "a" + R + "b"},
      {"\\342\\202", R},
      {"\\342\\202\\141", R + "a"},
      {"\\355\\240\\200", R + R + R},
      {"\\360\\237\\230", R},
      {"\\300\\257", R + R},
      {"\\364\\220\\200\\200", R + R + R + R},
      {"\\342\\050\\241", R + "(" + R},
  };
  for (const auto& r : rows) {
    const std::string cmd = std::string("printf '") + r.bytes + "'; printf '" + r.bytes + "' >&2";
    const auto res = run(cmd);
    EXPECT_EQ(res.stdout_text, r.text) << r.bytes;
    EXPECT_EQ(res.stderr_text, r.text) << r.bytes;
  }
}

TEST(RunShellCommand, LargeOutputOnBothStreamsAndTheCaptureLimit) {
  // Each stream gets far more than a pipe holds, so the command can finish only if both pipes are
  // drained while it runs. The comparisons also need a capture limit of at least 5000000 bytes.
  const auto both =
      run("head -c 5000000 /dev/zero | tr '\\0' a; head -c 5000000 /dev/zero | tr '\\0' b >&2");
  EXPECT_EQ(both.returncode, 0);
  EXPECT_EQ(both.stdout_text, std::string(5000000, 'a'));
  EXPECT_EQ(both.stderr_text, std::string(5000000, 'b'));

  const std::size_t limit = velkor::env::SHELL_OUTPUT_CAPTURE_LIMIT;
  const auto big = run("head -c " + std::to_string(limit + 1000) + " /dev/zero | tr '\\0' x");
  const std::string marker = "\n[output truncated after " + std::to_string(limit) + " bytes]";
  EXPECT_EQ(big.returncode, 0);
  // The marker is added after the captured bytes, so a cut text is longer than the limit by the
  // marker's size.
  EXPECT_EQ(big.stdout_text.size(), limit + marker.size());
  EXPECT_EQ(big.stdout_text.substr(limit), marker);
}

TEST(RunShellCommand, NoStdinAndNoTerminal) {
  // The first cat returns 0 only if stdin is at its end; a stdin that waited would run into the 10
  // s time-out. Opening /dev/tty fails without a controlling terminal, so the second status must
  // not be 0.
  const auto res = run("cat; echo stdin=$?; cat /dev/tty 2>/dev/null; echo tty=$?", 10);
  EXPECT_EQ(res.stdout_text.substr(0, 8), "stdin=0\n");
  EXPECT_NE(res.stdout_text.find("tty="), std::string::npos);
  EXPECT_EQ(res.stdout_text.find("tty=0"), std::string::npos);
}

TEST(RunShellCommand, StartFailureIsARecord) {
  // The explicit length 8 keeps the NUL and the "b" in the string. A C-string argument cannot
  // carry a NUL, and the failure comes back as a record, not as an exception.
  const auto res = run(std::string("echo a\0b", 8));
  EXPECT_TRUE(res.error);
  EXPECT_FALSE(res.timed_out);
  EXPECT_FALSE(res.returncode.has_value());
  EXPECT_EQ(res.stdout_text, "");
  EXPECT_EQ(res.stderr_text.rfind("Failed to run command: ", 0), 0u) << res.stderr_text;
}

TEST(RunShellCommand, LoopStaysResponsive) {
  // The command waits for a file that a timer on the loop writes after ten ticks: it ends only
  // when the loop runs while the command does, however slow the machine (a minute's time-out).
  const std::string flag = std::string(std::getenv("HOME")) + "/ticked";
  rt::run_until_complete([](std::string flag) -> rt::Async<void> {
    auto ticks = std::make_shared<int>(0);
    // The values are parameters, not captures: parameters are copied into the coroutine's frame,
    // while captures would die with the temporary lambda at the end of this statement.
    auto ticker = rt::spawn([](std::shared_ptr<int> ticks, std::string flag) -> rt::Async<void> {
      while (true) {
        co_await rt::sleep(0.01);
        if (++*ticks == 10) std::ofstream(flag) << "x";
      }
    }(ticks, flag));
    const auto res = co_await utils::run_shell_command(
        "while [ ! -e '" + flag + "' ]; do sleep 0.01; done", 60.0);
    ticker.cancel();
    EXPECT_FALSE(res.timed_out);
    EXPECT_EQ(res.returncode, 0);
    EXPECT_GE(*ticks, 10);
  }(flag));
}

}  // namespace

// Without a time-out of its own a run takes the project command setting, read when it is needed.
TEST(RunShellCommand, DefaultTimeOutIsTheProjectCommandSetting) {
  TempProject project;
  using velkor::testing::ScopedEnvVar;
  namespace env = velkor::env;
  {
    ScopedEnvVar var("VELKOR_PROJECT_COMMAND_TIMEOUT", std::nullopt);
    env::detail::reload_backend_settings();
    EXPECT_EQ(env::PROJECT_COMMAND_TIMEOUT(), 1800);
    // Lasts longer than the 1 s setting of the next block, so it would be cut short if that value
    // were in force here.
    const auto res = run("sleep 1.2; echo done");
    EXPECT_EQ(res.returncode, 0);
    EXPECT_EQ(res.stdout_text, "done\n");
  }
  {
    ScopedEnvVar var("VELKOR_PROJECT_COMMAND_TIMEOUT", "1");
    env::detail::reload_backend_settings();
    const auto start = std::chrono::steady_clock::now();
    const auto res = run("sleep 30");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_TRUE(res.timed_out);
    EXPECT_TRUE(res.error);
    EXPECT_EQ(res.stderr_text, "Command timed out after 1 seconds.");
    // An explicit time-out ignores the setting.
    const auto longer = run("sleep 1.5; echo done", 15);
    EXPECT_FALSE(longer.error);
    EXPECT_EQ(longer.stdout_text, "done\n");
  }
  {
    ScopedEnvVar var("VELKOR_PROJECT_COMMAND_TIMEOUT", "abc");
    env::detail::reload_backend_settings();
    // The bad setting raises before a shell is started, which the missing file proves. With an
    // explicit time-out the same command runs although the setting is still bad.
    EXPECT_EQ(velkor::testing::error_of<rt::ValueError>([] { run("touch started"); }),
              "VELKOR_PROJECT_COMMAND_TIMEOUT must be a positive number of seconds, not 'abc'");
    EXPECT_FALSE(std::filesystem::exists(project.root() / "started"));
    EXPECT_EQ(run("touch started", 15).returncode, 0);
    EXPECT_TRUE(std::filesystem::exists(project.root() / "started"));
  }
  // By now the last scoped variable has ended, so this drops "abc" from the settings for tests
  // that run later in the same process.
  env::detail::reload_backend_settings();
}
