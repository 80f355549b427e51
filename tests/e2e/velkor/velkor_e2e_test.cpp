// The real velkor program in tmux against the emulator program, with HOME in a temporary folder
// and an empty project: the welcome screen, commands by key, the abort, the paste and the quit.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>
#include "e2e/support/backend.hpp"
#include "e2e/support/tmux_harness.hpp"
#include "e2e/support/velkor_session.hpp"

#include "support/emulator/emulator_fixture.hpp"

namespace fs = std::filesystem;
using velkor::e2e::slurp;
using velkor::e2e::velkor_bin;

namespace {

// With the terminal's settings recorded around the program, for the quit rows.
struct Session : velkor::e2e::VelkorSession {
  // velkor under a shell that records `stty -a` before and after it, and its exit status.
  void start_wrapped() {
    start({}, {"sh", "-c",
               "stty -a > '" + stty_before().string() + "'; '" + velkor_bin() +
                   "'; echo \"status=$?\"; stty -a > '" + stty_after().string() + "'; cat"});
  }
  fs::path stty_before() const { return files.dir() / "stty-before"; }
  fs::path stty_after() const { return files.dir() / "stty-after"; }
  // Ends the wrapped program with /quit, /exit or C-q: status 0, the terminal as it was.
  void quit_and_check(const std::string& how) {
    if (how == "C-q") {
      tmux().send_keys({"C-q"});
    } else {
      tmux().send_text(how);
      tmux().send_keys({"Enter"});
    }
    tmux().wait_for_text("status=0", std::chrono::seconds(5));
    tmux().wait_for([&] { return !slurp(stty_after()).empty(); }, std::chrono::seconds(5),
                    "stty after");
    EXPECT_EQ(slurp(stty_before()), slurp(stty_after()));
    EXPECT_EQ(tmux().format("#{alternate_on}"), "0");
    EXPECT_EQ(tmux().format("#{mouse_sgr_flag}"), "0");
  }
};

const std::string built_version = VELKOR_BUILT_VERSION;

TEST(VelkorE2E, WelcomeCommandsAbortPasteAndQuit) {
  Session s;
  s.start_wrapped();
  std::string screen = s.tmux().capture();
  std::size_t at = 0;
  ASSERT_FALSE(built_version.empty());
  for (const std::string& row :
       {std::string("Welcome to velkor!"), "(Preview release: v" + built_version + ")",
        "Working directory: " + s.project.string(),
        std::string("Make sure the working directory above is the project root."),
        std::string("Steps to start velkoring!\U0001F918"),
        std::string("1. Add funds to your account using /add-funds <amount>"),
        std::string("2. Initialise velkor using /init"),
        std::string("(This will take some time but only needs to be done once.)"),
        std::string("Once ready, tell velkor your goal using /goal"),
        std::string("Chat with velkor about your codebase using /chat"),
        std::string("Enter /help for instructions.")}) {
    std::size_t found = screen.find(row, at);
    ASSERT_NE(found, std::string::npos) << row << "\n" << screen;
    at = found;
  }
  EXPECT_EQ(screen.find("New Features:"), std::string::npos);  // nothing new in this release

  // The settings file: defaults, readable by the user alone.
  fs::path settings = s.settings();
  s.tmux().wait_for([&] { return fs::exists(settings); }, std::chrono::seconds(5), "settings file");
  struct stat st{};
  ASSERT_EQ(::stat(settings.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(slurp(settings),
            "login:\n  auto: true\nbalance:\n  auto_charge: true\n  charge_amount: 10\n"
            "  trigger_balance: 2\n");

  s.tmux().send_text("/help");
  s.tmux().send_keys({"Enter"});
  s.tmux().wait_for_text("T&Cs are available at ");

  s.tmux().send_text("hello");
  s.tmux().send_keys({"C-s"});
  s.tmux().wait_for_text("Command not recognised. Type '/help' for a list of commands.");
  s.tmux().send_keys({"C-u"});  // the text was kept: clear it

  s.tmux().send_text("/goal");
  s.tmux().send_keys({"Enter"});
  s.tmux().wait_for_text(
      "You must be logged in before you can run the /goal command. Log in using /login");

  s.tmux().send_keys({"C-r"});
  s.tmux().wait_for_text("velkor has been reset, enter a command to continue.");
  s.tmux().wait_for_text("No specific goal action was cancelled");

  // F2 reads tmux's paste buffer (the program runs inside this tmux server).
  s.tmux().tmux({"set-buffer", "abc"});
  s.tmux().send_text("x");
  s.tmux().send_keys({"F2"});
  s.tmux().wait_for_text("xabc");
  s.tmux().send_keys({"C-u"});

  s.quit_and_check("/quit");
}

TEST(VelkorE2E, ExitAndCtrlQRestoreTheTerminal) {
  for (const char* how : {"/exit", "C-q"}) {
    SCOPED_TRACE(how);
    Session s;
    s.start_wrapped();
    s.quit_and_check(how);
  }
}

// The token ranks load on first use only: a missing ranks file leaves the start-up untouched.
TEST(VelkorE2E, MissingTokenRanksDoNotHoldTheStart) {
  Session s;
  s.backend.env["VELKOR_TOKEN_RANKS_FILE"] = "/nonexistent";
  s.start_wrapped();
  s.quit_and_check("/quit");
}

TEST(VelkorE2E, DelayedIndexAndReadmeDoNotHoldTheStart) {
  Session s;
  s.backend.control("PUT", "package-index",
                    R"({"status": 200, "body": {"info": {"name": "velkor", "version": "999.0"}}})");
  for (const char* route : {"package_index", "readme"})
    s.backend.control(
        "POST", "script",
        std::string(R"({"match": {"route": ")") + route + R"("}, "delay_ms": 4500, "times": 0})");
  s.start();
  // The command goes in once the delayed request is out, so the 4.5 s count from there.
  s.tmux().wait_for([&] { return s.backend.requests("package_index") > 0; },
                    std::chrono::seconds(30), "the index request");
  s.tmux().send_text("/help");
  s.tmux().send_keys({"Enter"});
  const std::string help_line = "T&Cs are available at ";
  s.tmux().wait_for_text(help_line);
  // The index's answer comes 4.5 s after its request (just inside the check's 5 s time-out): the
  // welcome text and the command were there before it, and its notice follows them.
  const std::string notice = "A new version of velkor is available: 999.0";
  EXPECT_EQ(s.tmux().capture().find(notice), std::string::npos);
  s.tmux().wait_for_text(notice, std::chrono::seconds(30));
  std::string screen = s.tmux().capture();
  EXPECT_LT(screen.find(help_line), screen.find(notice));
  s.tmux().send_keys({"C-q"});
  s.tmux().wait_dead(std::chrono::seconds(30));
  EXPECT_EQ(s.tmux().exit_status(), "0");
}

}  // namespace

namespace {

TEST(VelkorE2E, NewerReleaseGivesTheDevelopmentNotice) {
  Session s;
  s.backend.control("PUT", "package-index",
                    R"({"status": 200, "body": {"info": {"name": "velkor", "version": "999.0"}}})");
  s.start();
  s.tmux().wait_for_text("A new version of velkor is available: 999.0");
  s.tmux().wait_for_text("Automatic upgrade skipped for editable/development installs.");
  s.tmux().wait_for_text("To upgrade manually run: cd ");
  s.tmux().send_keys({"C-q"});
  s.tmux().wait_dead(std::chrono::seconds(30));
  EXPECT_EQ(s.tmux().exit_status(), "0");
}

TEST(VelkorE2E, SameReleasePrintsNothing) {
  Session s;  // the emulator's index answers with the built version
  s.start();
  s.tmux().wait_for([&] { return s.backend.requests("package_index") > 0; },
                    std::chrono::seconds(30), "the index request");
  // A command after the check's answer: a notice would stand above its line.
  s.tmux().send_text("/help");
  s.tmux().send_keys({"Enter"});
  s.tmux().wait_for_text("T&Cs are available at ");
  EXPECT_EQ(s.tmux().capture().find("A new version"), std::string::npos);
  s.tmux().send_keys({"C-q"});
  s.tmux().wait_dead(std::chrono::seconds(30));
}

}  // namespace

TEST(VelkorE2E, SummariesStoreThatIsNoDatabaseDoesNotStopTheStart) {
  Session s;
  fs::create_directories(s.project / ".velkor");
  std::ofstream(s.project / ".velkor/codebase_summaries.db") << "this is not a database\n";
  s.backend.env["VELKOR_DEV_ENV"] = "true";
  s.start();
  const fs::path log = s.project / ".velkor/log.txt";
  s.tmux().wait_for(
      [&] { return slurp(log).find("Could not load the summaries database") != std::string::npos; },
      std::chrono::seconds(10), "the load warning");
  const std::string text = slurp(log);
  EXPECT_NE(text.find("Could not load the summaries database " +
                      (fs::canonical(s.project) / ".velkor/codebase_summaries.db").string() + ": "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(". Starting with no summaries."), std::string::npos) << text;
  s.tmux().send_text("/quit");
  s.tmux().send_keys({"Enter"});
}

namespace {

// Runs `command` through the shell and returns what it printed on standard output.
std::string output_of(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// A library whose constructor leaves the file INJECTED in the working directory. On x86-64 it
// makes its system calls itself, so it loads under any name, libc's included.
void build_marker_library(const fs::path& out) {
  const fs::path src = out.parent_path() / "marker.c";
  velkor::e2e::write_file(src, R"C(
#if defined(__x86_64__)
static long sys3(long n, long a, long b, long c) {
  long r;
  __asm__ volatile("syscall" : "=a"(r) : "a"(n), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
  return r;
}
__attribute__((constructor)) static void mark(void) {
  long fd = sys3(2, (long)"INJECTED", 0101 /* O_WRONLY|O_CREAT */, 0644);
  if (fd >= 0) sys3(3, fd, 0, 0);
}
#else
#include <fcntl.h>
#include <unistd.h>
__attribute__((constructor)) static void mark(void) { close(open("INJECTED", O_WRONLY | O_CREAT, 0644)); }
#endif
)C");
  const std::string cmd = std::string("'") + VELKOR_C_COMPILER + "' -shared -fPIC -O1" +
#if defined(__x86_64__)
                          " -nostdlib" +
#endif
                          " -o '" + out.string() + "' '" + src.string() + "' 2>&1";
  ASSERT_EQ(::system(cmd.c_str()), 0) << cmd;
}

}  // namespace

// A project that ships files named like the libraries velkor loads runs none of them: not on
// `--help`, not up to the first frame of the screen.
TEST(VelkorE2E, LibrariesInTheProjectAreNeverLoaded) {
  Session s;
  const fs::path marker = s.files.dir() / "marker.so";
  ASSERT_NO_FATAL_FAILURE(build_marker_library(marker));
  // Every library the loader resolves for velkor (none of ours in a static build), and one of our
  // module libraries by name either way.
  std::set<std::string> names = {"libvelkor_platform_runtime.so"};
  std::istringstream ldd(output_of("ldd '" + velkor_bin() + "'"));
  for (std::string line; std::getline(ldd, line);) {
    std::istringstream words(line);
    std::string name;
    words >> name;
    if (name.find(".so") != std::string::npos && name.find('/') == std::string::npos)
      names.insert(name);
  }
  ASSERT_GT(names.size(), 3u) << "ldd listed too few libraries";
  for (const std::string& name : names) fs::copy_file(marker, s.project / name);

  const std::string help =
      output_of("cd '" + s.project.string() + "' && '" + velkor_bin() + "' --help 2>&1");
  EXPECT_NE(help.find("usage"), std::string::npos) << help;
  EXPECT_FALSE(fs::exists(s.project / "INJECTED")) << "a library of the project ran on --help";

  s.start_wrapped();
  EXPECT_FALSE(fs::exists(s.project / "INJECTED")) << "a library of the project ran at start";
  s.quit_and_check("/quit");
}
