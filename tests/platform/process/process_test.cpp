#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/process.hpp"
#include "platform/runtime/runtime.hpp"

namespace fs = std::filesystem;
namespace rt = velkor::platform::runtime;
using velkor::platform::process::kill_all_running;
using velkor::platform::process::run;
using velkor::platform::process::run_shell;
using velkor::platform::process::RunOptions;
using velkor::platform::process::RunResult;
using velkor::platform::process::STOP_GRACE_SECONDS;

namespace {

template <typename T>
T on_loop(rt::Async<T> aw) {
  return rt::run_until_complete(std::move(aw));
}

std::size_t open_fd_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Processes of the group that are still alive (zombies count as gone: they are dead, and an
// orphan's zombie belongs to whoever adopted it).
std::vector<pid_t> live_members(pid_t pgid) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Read with plain read(): a process that ends meanwhile makes the read fail (ESRCH), which
    // an ifstream turns into an exception.
    std::string stat;
    int fd = ::open((e.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[1024];
    ssize_t got = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (got <= 0) continue;
    stat.assign(buf, static_cast<std::size_t>(got));
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z' && state != 'X') out.push_back(std::stoi(name));
  }
  return out;
}

// SIGKILL is delivered at once, but a dying process may need a moment to leave the table.
bool group_gone(pid_t pgid) {
  for (int i = 0; i < 300; ++i) {
    if (live_members(pgid).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Inside the test's temporary HOME, which goes when the program ends: a death test's child makes
// one too and ends without its TearDown.
std::string make_temp_dir() {
  std::string tmpl = (fs::path(std::getenv("HOME")) / "velkor-process-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

void write_file(const std::string& path, const std::string& text, fs::perms perms) {
  std::ofstream(path) << text;
  fs::permissions(path, perms);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

RunOptions with_timeout(double seconds) {
  RunOptions o;
  o.timeout = seconds;
  return o;
}

class Process : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The loop's own descriptors (epoll, timers) appear on first use; count from after that.
    on_loop(run({"true"}));
  }
  void SetUp() override {
    dir_ = make_temp_dir();
    fds_before_ = open_fd_count();
  }
  void TearDown() override {
    EXPECT_EQ(open_fd_count(), fds_before_) << "a descriptor was left open";
    int status = 0;
    errno = 0;
    pid_t left = ::waitpid(-1, &status, WNOHANG);
    EXPECT_EQ(left, -1) << "a child (or its zombie) was left behind: " << left;
    EXPECT_EQ(errno, ECHILD);
    fs::remove_all(dir_);
  }
  std::string dir_;
  std::size_t fds_before_ = 0;
};

TEST_F(Process, ReturnCodes) {
  struct Case {
    std::vector<std::string> argv;
    int returncode;
  };
  const std::vector<Case> cases = {
      {{"true"}, 0},
      {{"false"}, 1},
      {{"sh", "-c", "exit 7"}, 7},
      {{"sh", "-c", "kill -TERM $$"}, -SIGTERM},
      {{"sh", "-c", "kill -KILL $$"}, -SIGKILL},
  };
  for (const auto& c : cases) {
    RunResult r = on_loop(run(c.argv));
    EXPECT_EQ(r.returncode, c.returncode) << c.argv.back();
    EXPECT_EQ(r.argv, c.argv);
    EXPECT_FALSE(r.timed_out);
  }
  RunResult shell = on_loop(run_shell("exit 3"));
  EXPECT_EQ(shell.returncode, 3);
  EXPECT_EQ(shell.argv, (std::vector<std::string>{"/bin/sh", "-c", "exit 3"}));
}

TEST_F(Process, StdoutAndStderrSeparateOrMerged) {
  RunResult r = on_loop(run_shell("printf out; printf err >&2; printf more"));
  EXPECT_EQ(r.stdout_text, "outmore");
  EXPECT_EQ(r.stderr_text, "err");
  RunOptions merged;
  merged.merge_stderr = true;
  RunResult m = on_loop(run_shell("printf out; printf err >&2; printf more", merged));
  EXPECT_EQ(m.stdout_text, "outerrmore");
  EXPECT_EQ(m.stderr_text, "");
}

TEST_F(Process, StdinClosedOrGiven) {
  RunResult closed = on_loop(run({"cat"}));
  EXPECT_EQ(closed.returncode, 0);
  EXPECT_EQ(closed.stdout_text, "");

  struct Case {
    std::string input;
  };
  const std::vector<Case> cases = {
      {""},
      {std::string("two\nlines with a \0 byte\n", 23)},
      // Larger than any pipe buffer both ways: writing must go on while output is read.
      {std::string(4 * 1024 * 1024, 'x')},
  };
  for (const auto& c : cases) {
    RunOptions o;
    o.input = c.input;
    RunResult r = on_loop(run({"cat"}, o));
    EXPECT_EQ(r.returncode, 0);
    EXPECT_EQ(r.stdout_text.size(), c.input.size());
    EXPECT_TRUE(r.stdout_text == c.input);
  }

  // A child that never reads its input neither blocks the run nor breaks our process.
  RunOptions unread;
  unread.input = std::string(4 * 1024 * 1024, 'y');
  RunResult r = on_loop(run({"true"}, unread));
  EXPECT_EQ(r.returncode, 0);
}

TEST_F(Process, OutputBoundedPerStream) {
  struct Case {
    std::string command;
    std::size_t max_output;
    std::size_t stdout_size, stderr_size;
    bool stdout_truncated, stderr_truncated;
  };
  const std::vector<Case> cases = {
      {"head -c 6000000 /dev/zero; head -c 3000000 /dev/zero >&2", 1000000, 1000000, 1000000, true,
       true},
      {"head -c 6000000 /dev/zero; printf abc >&2", 1000000, 1000000, 3, true, false},
      {"head -c 6000000 /dev/zero", 16 * 1024 * 1024, 6000000, 0, false, false},
      {"printf abcd", 4, 4, 0, false, false},
      {"printf abcd", 3, 3, 0, true, false},
  };
  for (const auto& c : cases) {
    RunOptions o;
    o.max_output = c.max_output;
    RunResult r = on_loop(run_shell(c.command, o));
    EXPECT_EQ(r.returncode, 0) << c.command;
    EXPECT_EQ(r.stdout_text.size(), c.stdout_size) << c.command;
    EXPECT_EQ(r.stderr_text.size(), c.stderr_size) << c.command;
    EXPECT_EQ(r.stdout_truncated, c.stdout_truncated) << c.command;
    EXPECT_EQ(r.stderr_truncated, c.stderr_truncated) << c.command;
  }
}

TEST_F(Process, InvalidUtf8IsReplaced) {
  RunResult r = on_loop(run_shell("printf '\\377ok\\303'; printf '\\200\\342\\202\\254' >&2"));
  EXPECT_EQ(r.stdout_text, "\xEF\xBF\xBDok\xEF\xBF\xBD");
  EXPECT_EQ(r.stderr_text, "\xEF\xBF\xBD\xE2\x82\xAC");
}

TEST_F(Process, TimeoutKillsTheWholeGroup) {
  struct Case {
    std::string command;
  };
  const std::vector<Case> cases = {
      // A grandchild in the background and the shell waiting in the foreground.
      {"echo $$; sleep 100 & sleep 100"},
      // The shell is done, but its background child keeps the output open.
      {"sleep 100 & echo $$"},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    RunResult r = on_loop(run_shell(c.command, with_timeout(0.3)));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(r.timed_out) << c.command;
    EXPECT_FALSE(r.returncode.has_value()) << c.command;
    EXPECT_GE(took, 0.3) << c.command;
    EXPECT_LT(took, 10.0) << c.command;
    // Output written before the kill is kept.
    ASSERT_FALSE(r.stdout_text.empty()) << c.command;
    pid_t pgid = std::stoi(r.stdout_text);
    EXPECT_TRUE(group_gone(pgid)) << c.command << ": a process of the group survived";
  }

  RunResult quick = on_loop(run_shell("echo hi", with_timeout(30)));
  EXPECT_FALSE(quick.timed_out);
  EXPECT_EQ(quick.returncode, 0);
  EXPECT_EQ(quick.stdout_text, "hi\n");
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(Process, TimeoutSendsTermThenKillAfterTheGrace) {
  struct Case {
    std::string command;
    std::string output;  // after the pid line
    double min_took, max_took;
  };
  const double timeout = 0.3;
  const std::vector<Case> cases = {
      // Ends on TERM (after its clean-up, which shows TERM came first): no waiting for the grace.
      {"trap 'echo cleaned; exit 0' TERM; echo $$; sleep 100 & wait", "cleaned\n", timeout,
       timeout + STOP_GRACE_SECONDS - 0.05},
      // Ignores TERM, and so does its background child: KILL when the grace is over.
      {"trap '' TERM; echo $$; sleep 100 & sleep 100", "", timeout + STOP_GRACE_SECONDS - 0.05,
       timeout + STOP_GRACE_SECONDS + 10},
      // The shell ends on TERM, the background child that holds the output ignores it.
      {"(trap '' TERM; sleep 100) & echo $$; sleep 100", "", timeout + STOP_GRACE_SECONDS - 0.05,
       timeout + STOP_GRACE_SECONDS + 10},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    RunResult r = on_loop(run_shell(c.command, with_timeout(timeout)));
    double took = seconds_since(start);
    EXPECT_TRUE(r.timed_out) << c.command;
    EXPECT_FALSE(r.returncode.has_value()) << c.command;
    EXPECT_GE(took, c.min_took) << c.command;
    EXPECT_LT(took, c.max_took) << c.command;
    auto newline = r.stdout_text.find('\n');
    ASSERT_NE(newline, std::string::npos) << c.command;
    EXPECT_EQ(r.stdout_text.substr(newline + 1), c.output) << c.command;
    EXPECT_TRUE(group_gone(std::stoi(r.stdout_text))) << c.command << ": a process survived";
  }
}

struct CancelSeen {
  pid_t pgid = 0;
  bool cancelled = false;
  bool leader_reaped = false;
  bool awaited_again = false;
};

rt::Async<void> cancelled_run(std::string command, std::string pid_file,
                              std::shared_ptr<CancelSeen> seen) {
  try {
    co_await run_shell(command);
  } catch (const rt::Cancelled&) {
    seen->cancelled = true;
    seen->pgid = std::stoi(read_file(pid_file));
    int status = 0;
    // Reaped already: neither a process nor a zombie of that id is our child any more.
    seen->leader_reaped = ::waitpid(seen->pgid, &status, WNOHANG) == -1 && errno == ECHILD;
  }
  co_await rt::sleep(0.001);
  seen->awaited_again = true;
}

bool wait_for_file(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    if (!read_file(path).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Returns the seconds from the (first) cancel until the task has ended.
rt::Async<double> cancel_when_started(std::string prefix, std::string pid_file,
                                      std::shared_ptr<CancelSeen> seen, bool cancel_twice) {
  std::string command = prefix + "echo $$ > '" + pid_file + "'; sleep 100 & sleep 100";
  auto task = rt::spawn(cancelled_run(command, pid_file, seen));
  for (int i = 0; i < 1000 && read_file(pid_file).empty(); ++i) co_await rt::sleep(0.01);
  auto start = std::chrono::steady_clock::now();
  task.cancel();
  if (cancel_twice) {
    co_await rt::sleep(0.2);
    task.cancel();
  }
  co_await task.join();
  co_return seconds_since(start);
}

TEST_F(Process, CancellationStopsTheGroupBeforeCancelledArrives) {
  struct Case {
    std::string prefix;
    bool cancel_twice;
    double min_took, max_took;
  };
  const std::vector<Case> cases = {
      {"", false, 0.0, STOP_GRACE_SECONDS - 0.05},
      // TERM is ignored: KILL after the grace, and a second cancel meanwhile changes nothing.
      {"trap '' TERM; ", true, STOP_GRACE_SECONDS - 0.05, STOP_GRACE_SECONDS + 10},
  };
  for (const auto& c : cases) {
    auto seen = std::make_shared<CancelSeen>();
    std::string pid_file = dir_ + "/pid";
    fs::remove(pid_file);
    double took = on_loop(cancel_when_started(c.prefix, pid_file, seen, c.cancel_twice));
    EXPECT_TRUE(seen->cancelled) << c.prefix;
    EXPECT_TRUE(seen->leader_reaped) << c.prefix;
    // Exactly one Cancelled: the task goes on awaiting after catching it.
    EXPECT_TRUE(seen->awaited_again) << c.prefix;
    EXPECT_GE(took, c.min_took) << c.prefix;
    EXPECT_LT(took, c.max_took) << c.prefix;
    ASSERT_GT(seen->pgid, 0);
    EXPECT_TRUE(group_gone(seen->pgid)) << c.prefix << ": a process of the group survived";
  }
}

rt::Async<RunResult> run_then_kill_all(std::string pid_file) {
  auto task = rt::spawn(run_shell("echo $$ > '" + pid_file + "'; sleep 100 & sleep 100"));
  for (int i = 0; i < 1000 && read_file(pid_file).empty(); ++i) co_await rt::sleep(0.01);
  kill_all_running();
  co_return co_await task.join();
}

TEST_F(Process, KillAllRunningKillsEveryLiveGroup) {
  std::string pid_file = dir_ + "/pid";
  auto start = std::chrono::steady_clock::now();
  RunResult r = on_loop(run_then_kill_all(pid_file));
  EXPECT_LT(seconds_since(start), 5.0);
  EXPECT_EQ(r.returncode, -SIGKILL);
  EXPECT_FALSE(r.timed_out);
  EXPECT_TRUE(group_gone(std::stoi(read_file(pid_file))));
  // Nothing is left registered: a later call touches nothing, and runs go on working.
  kill_all_running();
  EXPECT_EQ(on_loop(run_shell("exit 4")).returncode, 4);
}

rt::Async<void> run_and_drop(std::string command) {
  co_await run_shell(std::move(command));
}

// Leaves a group running in the background of the loop and ends the program once it has started.
rt::Async<void> end_while_running(std::string pid_file, std::function<void()> end) {
  rt::background_task(run_and_drop("echo $$ > '" + pid_file + "'; sleep 100 & sleep 100"), "child");
  for (int i = 0; i < 1000 && read_file(pid_file).empty(); ++i) co_await rt::sleep(0.01);
  end();
}

using ProcessExit = Process;

TEST_F(ProcessExit, NoChildOutlivesTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string name;
    std::function<void()> end;
    std::function<bool(int)> status;
  };
  const std::vector<Case> cases = {
      {"exit", [] { std::exit(3); }, ::testing::ExitedWithCode(3)},
      {"SIGTERM", [] { ::raise(SIGTERM); }, ::testing::KilledBySignal(SIGTERM)},
      {"abort", [] { std::abort(); }, ::testing::KilledBySignal(SIGABRT)},
  };
  // The death test's child runs this test again from the start, in a folder of its own; the
  // pid files go to the parent's.
  ::setenv("VELKOR_PROCESS_EXIT_DIR", dir_.c_str(), 0);
  const std::string shared_dir = std::getenv("VELKOR_PROCESS_EXIT_DIR");
  for (const auto& c : cases) {
    std::string pid_file = shared_dir + "/pid-" + c.name;
    EXPECT_EXIT({ on_loop(end_while_running(pid_file, c.end)); }, c.status, "") << c.name;
    ASSERT_TRUE(wait_for_file(pid_file)) << c.name;
    EXPECT_TRUE(group_gone(std::stoi(read_file(pid_file)))) << c.name << ": the child outlived us";
  }
  ::unsetenv("VELKOR_PROCESS_EXIT_DIR");
}

TEST_F(Process, ProgramThatCannotStart) {
  std::string plain = dir_ + "/not-executable";
  write_file(plain, "echo no\n", fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> cwd;
    int errnum;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"velkor-no-such-program", "x"},
       std::nullopt,
       ENOENT,
       "[Errno 2] No such file or directory: 'velkor-no-such-program'"},
      {{"/nonexistent/prog"},
       std::nullopt,
       ENOENT,
       "[Errno 2] No such file or directory: '/nonexistent/prog'"},
      {{plain}, std::nullopt, EACCES, "[Errno 13] Permission denied: '" + plain + "'"},
      {{"true"},
       "/nonexistent-velkor-dir",
       ENOENT,
       "[Errno 2] No such file or directory: '/nonexistent-velkor-dir'"},
  };
  for (const auto& c : cases) {
    RunOptions o;
    o.cwd = c.cwd;
    try {
      on_loop(run(c.argv, o));
      ADD_FAILURE() << c.message << ": no error";
    } catch (const rt::FileError& e) {
      EXPECT_EQ(e.errnum(), c.errnum);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// The longest line run_shell can start is what exec takes: at the limit it runs, a little over it
// exec refuses. Under the default stack the limit of one argument decides; under a small one the
// limit of all of them together, which the environment shares (the child inherits the stack's
// limit that exec applies).
TEST_F(Process, TheLongestCommandLineIsWhatExecTakes) {
  using velkor::platform::process::shell_line_limit;
  const auto starts = [](std::size_t size, const RunOptions& o) {
    try {
      return on_loop(run_shell(": " + std::string(size - 2, 'x'), o)).returncode == 0;
    } catch (const rt::FileError& e) {
      EXPECT_EQ(e.errnum(), E2BIG);
      return false;
    }
  };
  RunOptions big_environment;
  big_environment.env_extra["VELKOR_TEST_FILL"] = std::string(20000, 'f');
  struct rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_STACK, &saved), 0);
  for (const rlim_t stack : {saved.rlim_cur, rlim_t{256} << 10}) {
    SCOPED_TRACE(stack);
    struct rlimit lowered = saved;
    lowered.rlim_cur = std::min(stack, saved.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_STACK, &lowered), 0);
    for (const RunOptions& o : {RunOptions{}, big_environment}) {
      const std::size_t limit = shell_line_limit(o);
      EXPECT_TRUE(starts(limit, o)) << limit;
      // A few pointers' worth of room is left to spare.
      EXPECT_FALSE(starts(limit + 64, o)) << limit;
    }
    // The environment counts only where the limit of all of them decides.
    if (stack != saved.rlim_cur) {
      EXPECT_LT(shell_line_limit(big_environment) + 20000, shell_line_limit());
    } else if (saved.rlim_cur == RLIM_INFINITY || saved.rlim_cur >= (rlim_t{8} << 20)) {
      EXPECT_EQ(shell_line_limit(), 32 * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) - 1);
      EXPECT_EQ(shell_line_limit(big_environment), shell_line_limit());
    }
  }
  ASSERT_EQ(::setrlimit(RLIMIT_STACK, &saved), 0);
}

TEST_F(Process, WorkingDirectoryAndEnvironment) {
  RunOptions in_dir;
  in_dir.cwd = dir_;
  EXPECT_EQ(on_loop(run({"pwd"}, in_dir)).stdout_text, fs::canonical(dir_).string() + "\n");

  // Replaced: exactly the given variables; with no PATH the program is found in /bin:/usr/bin.
  RunOptions replaced;
  replaced.env = std::map<std::string, std::string>{{"A", "1"}, {"B", "two words"}};
  EXPECT_EQ(on_loop(run({"env"}, replaced)).stdout_text, "A=1\nB=two words\n");

  // Extended: inherited variables stay, extra ones are added or win.
  ::setenv("VELKOR_PROCESS_TEST", "old", 1);
  RunOptions extended;
  extended.env_extra = {{"VELKOR_PROCESS_TEST", "new"}, {"VELKOR_PROCESS_EXTRA", "x"}};
  RunResult r = on_loop(run_shell(
      "printf '%s %s %s' \"$VELKOR_PROCESS_TEST\" \"$VELKOR_PROCESS_EXTRA\" \"$HOME\"", extended));
  EXPECT_EQ(r.stdout_text, std::string("new x ") + std::getenv("HOME"));
  EXPECT_EQ(on_loop(run_shell("printf %s \"$VELKOR_PROCESS_TEST\"")).stdout_text, "old");
  ::unsetenv("VELKOR_PROCESS_TEST");

  // The program is searched in the PATH the child gets.
  write_file(dir_ + "/velkor-hello", "#!/bin/sh\necho hello\n",
             fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  RunOptions own_path;
  own_path.env = std::map<std::string, std::string>{{"PATH", "/nonexistent:" + dir_}};
  EXPECT_EQ(on_loop(run({"velkor-hello"}, own_path)).stdout_text, "hello\n");
}

TEST_F(Process, RemovedVariablesAreLeftOut) {
  ::setenv("VELKOR_PROCESS_GONE", "1", 1);
  ::setenv("VELKOR_PROCESS_FUNC_a%%", "() { echo f; }", 1);
  ::setenv("VELKOR_PROCESS_FUNCTION", "2", 1);
  ::setenv("VELKOR_PROCESS_GONE_NOT", "3", 1);
  RunOptions inherited;
  inherited.env_remove = {"VELKOR_PROCESS_GONE", "VELKOR_PROCESS_FUNC_*"};
  const std::string listed = "\n" + on_loop(run({"env"}, inherited)).stdout_text;
  EXPECT_EQ(listed.find("\nVELKOR_PROCESS_GONE="), std::string::npos);
  EXPECT_EQ(listed.find("\nVELKOR_PROCESS_FUNC_"), std::string::npos);
  EXPECT_NE(listed.find("\nVELKOR_PROCESS_FUNCTION=2\n"), std::string::npos);  // not the prefix
  EXPECT_NE(listed.find("\nVELKOR_PROCESS_GONE_NOT=3\n"), std::string::npos);  // another name
  for (const char* name : {"VELKOR_PROCESS_GONE", "VELKOR_PROCESS_FUNC_a%%",
                           "VELKOR_PROCESS_FUNCTION", "VELKOR_PROCESS_GONE_NOT"}) {
    ::unsetenv(name);
  }
  // From a given environment too, before the extra variables, which still count.
  RunOptions given;
  given.env = std::map<std::string, std::string>{{"A", "1"}, {"B", "2"}, {"C", "3"}};
  given.env_remove = {"A", "C"};
  given.env_extra = {{"C", "extra"}};
  EXPECT_EQ(on_loop(run({"env"}, given)).stdout_text, "B=2\nC=extra\n");
}

TEST_F(Process, InvalidArguments) {
  const std::vector<std::function<void()>> cases = {
      [] { on_loop(run({})); },
      [] { on_loop(run({"true"}, with_timeout(0))); },
      [] { on_loop(run({"true"}, with_timeout(-1))); },
      [] { on_loop(run({"true"}, with_timeout(std::nan("")))); },
      [] { on_loop(run({"true"}, with_timeout(std::numeric_limits<double>::infinity()))); },
      [] { on_loop(run({"echo", std::string("a\0b", 3)})); },
      [] {
        RunOptions o;
        o.env_extra = {{"A=B", "c"}};
        on_loop(run({"true"}, o));
      },
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_THROW(cases[i](), rt::ValueError) << "case " << i;
  }
}

TEST_F(Process, ChildGetsOnlyItsStandardDescriptors) {
  // A descriptor opened without O_CLOEXEC must not reach the child either.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  RunResult r = on_loop(run({"ls", "/proc/self/fd"}));
  ::close(leaky);
  // ls itself holds one more descriptor: the directory it lists.
  EXPECT_EQ(r.stdout_text, "0\n1\n2\n3\n");
}

TEST_F(Process, ChildGetsDefaultSignals) {
  // With SIGPIPE ignored, `yes` would see EPIPE and complain instead of dying quietly.
  RunResult r = on_loop(run_shell("yes | head -c 4"));
  EXPECT_EQ(r.stdout_text, "y\ny\n");
  EXPECT_EQ(r.stderr_text, "");
}

// Each run marks its start and then waits for all n marks: they end only when all run at once
// (a minute's time-out ends them otherwise), whatever the machine's speed.
rt::Async<std::vector<RunResult>> run_concurrently(int n, std::string dir) {
  std::vector<rt::Async<RunResult>> runs;
  const std::string wait_all = "while [ $(ls '" + dir + "' | grep -c '^started-') -lt " +
                               std::to_string(n) + " ]; do sleep 0.01; done; echo ";
  for (int i = 0; i < n; ++i) {
    runs.push_back(run_shell(
        "touch '" + dir + "/started-" + std::to_string(i) + "'; " + wait_all + std::to_string(i),
        with_timeout(60)));
  }
  co_return co_await rt::gather(std::move(runs));
}

TEST_F(Process, RunsDoNotBlockTheLoop) {
  auto results = on_loop(run_concurrently(5, dir_));
  ASSERT_EQ(results.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(results[i].timed_out) << "runs waited for each other";
    EXPECT_EQ(results[i].stdout_text, std::to_string(i) + "\n");
  }
}

}  // namespace
