// The update check against the emulator's package index, with a fake package host over temporary
// folders and fake installer and manager scripts on a temporary PATH, run by the real shell runner.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "platform/misc/misc.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/cancel.hpp"
#include "support/emulator/emulator_fixture.hpp"
#include "support/fake_app.hpp"
#include "support/log_capture.hpp"
#include "velkor/app/fake_host.hpp"
#include "velkor/app/update_check.hpp"
#include "velkor/core/app.hpp"

namespace fs = std::filesystem;
namespace rt = velkor::platform::runtime;
namespace uc = velkor::update_check::detail;
using velkor::platform::misc::PackageHost;
using velkor::testing::FakeApp;
using velkor::testing::FakeHost;
using Print = FakeApp::Print;
using Json = nlohmann::ordered_json;

namespace {

// A file that cannot be opened gives an empty string, with no error. runs() relies on this: when
// no fake tool was started there is no runs.txt, and the test reads "".
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An existing file is replaced. The stream is a temporary, so it is flushed and closed at the end
// of its statement; a script still open for writing could not be executed. The mode is set as a
// whole, not added to: owner rwx and group read.
void write_file(const fs::path& p, const std::string& content, bool executable = false) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << content;
  if (executable) fs::permissions(p, fs::perms::owner_all | fs::perms::group_read);
}

// SetUp builds a folder tree with the fake tools and points host_ and PATH at it, a test changes
// what it needs, and check() runs the update check to its end. The outcome is then read from three
// places: app_.prints, log_ and runs(). The table tests call TearDown and SetUp again for each
// row, so the two must work as a pair more than once on one object.
class UpdateCheck : public ::testing::Test {
 public:  // the case tables set up the fixture through a reference
  void SetUp() override {
    // The request count in VersionsAreLoggedAndTheRequestIsPlain and the stall rules of other
    // tests both need an emulator that carries nothing over.
    velkor::testing::reset_emulator();
    // The members are reset by hand because the table tests call SetUp repeatedly on one fixture
    // object, where the members' own initialisers ran only once.
    host_ = FakeHost{};
    app_.prints.clear();
    terminals_ = {1};
    asked_.clear();
    // The process id keeps test processes running side by side apart, and the static counter keeps
    // repeated SetUp calls within one process apart: process 4711 gets uc-4711-0, then uc-4711-1.
    root_ = fs::temp_directory_path() /
            ("uc-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(root_);
    bin_ = root_ / "bin";
    runs_ = root_ / "runs.txt";
    site_ = root_ / "site";
    fs::create_directories(site_);
    // Every fake tool records its argv; the upgrade's exit status comes from rc.txt.
    std::string record = "echo \"$(basename \"$0\") $*\" >> '" + runs_.string() + "'\n";
    // Called with "list", the manager prints listing.txt; a missing listing has its error
    // discarded and still ends with status 0, so it counts as an empty list. Called with "upgrade
    // velkor", it only records the call and succeeds.
    write_file(bin_ / "fakemgr",
               "#!/bin/sh\n" + record + "[ \"$1\" = list ] && cat '" +
                   (root_ / "listing.txt").string() + "' 2>/dev/null\nexit 0\n",
               true);
    // Prints "upgraded" and ends with the number in rc.txt, or with 0 while that file does not
    // exist. A test makes the upgrade fail just by writing the file.
    write_file(bin_ / "fakepy",
               "#!/bin/sh\n" + record + "echo upgraded\nexit $(cat '" +
                   (root_ / "rc.txt").string() + "' 2>/dev/null || echo 0)\n",
               true);
    // The same script under a folder name with a space. The paths inside it are absolute and
    // basename drops the folder, so its calls land in the same runs.txt under the same name.
    write_file(root_ / "py dir" / "fakepy", slurp(bin_ / "fakepy"), true);
    // Taken before PATH is changed, for TearDown to put back. The old value also stays behind bin_
    // in the new PATH, since the fake scripts need basename, cat and sleep from it.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);

    // The host's own search list holds bin_ alone, so a manager named "nomgr" is not found there
    // whatever the machine has installed.
    host_.path_list = bin_.string();
    host_.interpreter = (bin_ / "fakepy").string();
    host_.sites = {site_.string()};
    host_.dist = PackageHost::Distribution{site_.string()};
    // The upgrade tables leave host_.version at FakeHost's default, so that default has to be
    // older than this version, or they would end at "up to date".
    set_latest("2.0");
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    // With an error code, a folder that cannot be removed does not throw out of the tear-down.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  static void set_latest(const std::string& version) {
    velkor::testing::emulator().set_package_index(
        200, Json{{"info", {{"name", "velkor"}, {"version", version}}}});
  }

  // The options point at host_ and capture this, so they must not outlive the fixture. A test that
  // needs another time-out or index takes this object, changes one field and passes it to
  // check_with.
  uc::Options options() {
    uc::Options o;
    o.host = &host_;
    o.index_url = velkor::testing::emulator().base_url();
    o.http_timeout = 2.0;
    o.list_timeout = 2.0;
    o.upgrade_timeout = 5.0;
    // Records each descriptor asked about, so a test can check the order of the questions and
    // where they stopped, not just the answer.
    o.is_terminal = [this](int fd) {
      asked_.push_back(fd);
      return terminals_.count(fd) > 0;
    };
    return o;
  }

  // Runs the check to its end; the log and the prints are kept.
  void check() { check_with(options()); }
  // The capture has to exist before the run starts. log_ is replaced by each run, while
  // app_.prints keeps growing until a test or SetUp clears it.
  void check_with(uc::Options o) {
    velkor::testing::LogCapture capture;
    rt::run_until_complete(uc::update_check_with(app_, std::move(o)));
    log_ = capture.text();
  }
  // One line for each start of a fake tool, in order, such as "fakemgr list". Empty means that no
  // tool was started.
  std::string runs() const { return slurp(runs_); }
  bool logged(const std::string& line) const { return log_.find(line) != std::string::npos; }

  static inline int counter_ = 0;
  fs::path root_, bin_, runs_, site_;
  std::string old_path_;
  FakeHost host_;
  FakeApp app_;
  std::set<int> terminals_ = {1};
  std::vector<int> asked_;
  std::string log_;
};

const std::vector<Print> NOTHING;

// The two prints that follow a failed upgrade, in order. The command is the shell-quoted one, as
// it appears in the log.
std::vector<Print> failed_lines(const std::string& command) {
  return {{"\nAutomatic upgrade failed.", "yellow"},
          {"To upgrade manually run: " + command, "default"}};
}

// ---- the outer guard and the early ends: nothing printed, nothing run ----

TEST_F(UpdateCheck, EarlyEndsLogTheirLineOnly) {
  struct Case {
    std::string name;
    std::function<void(UpdateCheck&)> setup;
    // Looked for as a part of the log, so the beginning of a line is enough where the rest is a
    // parser's own message, as in the "not json" row.
    std::string line;
  };
  // The returned function runs long after this call has ended, so it copies the arguments;
  // references to them would dangle. The third argument is a body sent as raw text, for an answer
  // that is not JSON.
  auto index = [](int status, std::optional<Json> body, std::optional<std::string> raw = {}) {
    return [=](UpdateCheck&) { velkor::testing::emulator().set_package_index(status, body, raw); };
  };
  // The rows follow the check from version comparison through bad index answers to the steps just
  // before an upgrade. "v2.0.0" counts as equal to "2.0" because a leading v and trailing zeros
  // carry no weight in Python's version rules.
  const std::vector<Case> cases = {
      {"equal", [](UpdateCheck& t) { t.host_.version = "2.0"; }, "[DEBUG] velkor is up to date."},
      {"installed newer", [](UpdateCheck& t) { t.host_.version = "2.1"; },
       "[DEBUG] velkor is up to date."},
      {"equal by the rules", [](UpdateCheck& t) { t.host_.version = "v2.0.0"; },
       "[DEBUG] velkor is up to date."},
      {"info without version", index(200, Json{{"info", Json::object()}}),
       "[WARNING] Package index response holds no version information."},
      {"empty version", index(200, Json{{"info", {{"version", ""}}}}),
       "[WARNING] Package index response holds no version information."},
      {"null version", index(200, Json{{"info", {{"version", nullptr}}}}),
       "[WARNING] Package index response holds no version information."},
      {"no info", index(200, Json::object()),
       "[WARNING] Package index response holds no version information."},
      {"status 404", index(404, Json{{"message", "Not Found"}}),
       "[WARNING] HTTP error checking for updates: 404\n"},
      {"not json", index(200, std::nullopt, "not json"),
       "[ERROR] An unexpected error occurred while checking for updates: "},
      {"rejected version", index(200, Json{{"info", {{"version", "latest"}}}}),
       "[ERROR] An unexpected error occurred while checking for updates: Invalid version: "
       "'latest'"},
      {"not installed", [](UpdateCheck& t) { t.host_.version.reset(); },
       "[DEBUG] Could not determine current velkor version. Skipping automatic upgrade."},
      {"records fail", [](UpdateCheck& t) { t.host_.version_fails = true; },
       "[ERROR] An unexpected error occurred while checking for updates: package records "
       "unreadable"},
      {"no terminal", [](UpdateCheck& t) { t.terminals_.clear(); },
       "[DEBUG] New version available but no TTY detected; skipping automatic upgrade."},
      {"no record", [](UpdateCheck& t) { t.host_.dist.reset(); },
       "[DEBUG] velkor distribution metadata not available; skipping automatic upgrade."},
      {"search path fails", [](UpdateCheck& t) { t.host_.which_fails = true; },
       "[ERROR] An unexpected error occurred while checking for updates: search path "
       "unreadable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // Has to come after SetUp, which would overwrite both the host's fields and the index answer
    // that a row puts in place.
    c.setup(*this);
    check();
    EXPECT_TRUE(logged(c.line)) << log_;
    EXPECT_EQ(app_.prints, NOTHING);
    EXPECT_EQ(runs(), "");
  }
}

TEST_F(UpdateCheck, VersionsAreLoggedAndTheRequestIsPlain) {
  // Equal to the index's version, so the check ends right after the comparison and the single
  // request is all it does. The line breaks in the expected log lines keep "2.0" from matching a
  // longer version such as "2.0.1".
  host_.version = "2.0";
  check();
  EXPECT_TRUE(logged("[DEBUG] Current velkor version: 2.0\n"));
  EXPECT_TRUE(logged("[DEBUG] Latest velkor version on the package index: 2.0\n"));
  Json reqs = velkor::testing::emulator_requests("package_index");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "GET");
  EXPECT_EQ(reqs[0]["target"], "/pypi/velkor/json");
  EXPECT_FALSE(reqs[0]["has_authorization"].get<bool>());
}

TEST_F(UpdateCheck, NetworkFailuresAreWarnings) {
  auto closed = options();
  // Port 1 on the loopback address is expected to have no listener, so the connection is refused
  // at once instead of timing out.
  closed.index_url = "http://127.0.0.1:1";
  check_with(std::move(closed));
  EXPECT_TRUE(logged("[WARNING] Network error checking for updates: ")) << log_;

  // Now the index accepts the request but does not answer, so the 0.2 s time-out has to end it.
  // The second look at the log cannot be met by the first run's line, because check_with replaced
  // log_.
  velkor::testing::emulator().add_rule(
      Json{{"match", {{"route", "package_index"}}}, {"stall", true}});
  auto slow = options();
  slow.http_timeout = 0.2;
  check_with(std::move(slow));
  EXPECT_TRUE(logged("[WARNING] Network error checking for updates: ")) << log_;
  EXPECT_EQ(app_.prints, NOTHING);
}

TEST_F(UpdateCheck, TerminalStreamsAskedInOrderUntilOne) {
  struct Case {
    std::set<int> terminals;
    std::vector<int> asked;
    bool upgrades;
  };
  // Descriptors 0, 1 and 2 are asked in that order and the first terminal ends the search: with
  // terminals {1, 2} the answers are no for 0 and yes for 1, and 2 is not asked.
  const std::vector<Case> cases = {
      {{0}, {0}, true}, {{2}, {0, 1, 2}, true}, {{1, 2}, {0, 1}, true}, {{}, {0, 1, 2}, false}};
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    terminals_ = c.terminals;
    check();
    EXPECT_EQ(asked_, c.asked);
    EXPECT_EQ(!runs().empty(), c.upgrades);
  }
  // An error thrown by the terminal question itself is caught by the check's outer guard and
  // becomes a log line; it does not reach the caller.
  auto failing = options();
  failing.is_terminal = [](int) -> bool { throw rt::RuntimeError("bad descriptor"); };
  check_with(std::move(failing));
  EXPECT_TRUE(
      logged("[ERROR] An unexpected error occurred while checking for updates: bad descriptor"));
}

// ---- editable installs: the notice, nothing run ----

TEST_F(UpdateCheck, EditableInstallGetsTheNoticeOnly) {
  // One print holds all the lines. The manual command names the bare "fakepy" although
  // host_.interpreter is a full path, unlike the command shown after a failed upgrade.
  const std::string notice =
      "\nA new version of velkor is available: 2.0\nAutomatic upgrade skipped for "
      "editable/development installs.\nTo upgrade manually run: fakepy -m fakeinstall install "
      "--upgrade velkor";
  struct Case {
    std::string name;
    std::function<void(UpdateCheck&)> setup;
  };
  const std::vector<Case> cases = {
      {"link in a system directory",
       [](UpdateCheck& t) {
         // An empty entry and a folder that does not exist come first, so the link is found only
         // if the search passes over both and goes on to the third.
         fs::path other = t.root_ / "other";
         t.host_.sites = {"", other.string(), t.site_.string()};
         write_file(t.site_ / "velkor.egg-link", "");
       }},
      {"link in the user directory, listing fails",
       [](UpdateCheck& t) {
         // With the system directories unreadable, the user directory must still be searched. In
         // the next row the mere presence of direct_url.json is enough, as its content is an empty
         // object.
         t.host_.sites_fail = true;
         t.host_.user = (t.root_ / "user").string();
         write_file(t.root_ / "user" / "velkor.egg-link", "");
       }},
      {"direct reference", [](UpdateCheck& t) { write_file(t.site_ / "direct_url.json", "{}"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.setup(*this);
    check();
    EXPECT_TRUE(
        logged("[DEBUG] Detected editable/development install; skipping automatic upgrade."));
    EXPECT_EQ(app_.prints, (std::vector<Print>{{notice, "yellow"}}));
    EXPECT_EQ(runs(), "");
  }
}

// ---- choosing and running the upgrade command ----

TEST_F(UpdateCheck, UpgradeCommandByInstallation) {
  // "fakepy " is 7 characters, so substr(7) leaves the arguments alone. The rows put the script's
  // base name in front again, because that is what the script records whatever path it was started
  // by.
  const std::string installer = "fakepy -m fakeinstall install --upgrade velkor";
  struct Case {
    std::string name;
    std::function<void(UpdateCheck&)> setup;
    // The exact text expected in the log, quoting included. The runs field beside it shows what
    // reached the tool after the shell had removed the quotes.
    std::string command;  // with <bin> for the PATH folder
    std::string runs;
  };
  // A location inside the manager's own folder settles the choice without a "list" call. Otherwise
  // the listing decides, and "Velkor" matches whatever its case. If the manager is absent or does
  // not hold the package, the interpreter's installer is used.
  const std::vector<Case> cases = {
      {"manager's environment, no listing",
       [](UpdateCheck& t) {
         t.host_.dist = PackageHost::Distribution{(t.root_ / "fakemgr/venvs/velkor").string()};
       },
       "fakemgr upgrade velkor", "fakemgr upgrade velkor\n"},
      {"manager lists it",
       [](UpdateCheck& t) { write_file(t.root_ / "listing.txt", "package Velkor 1.0\n"); },
       "fakemgr upgrade velkor", "fakemgr list\nfakemgr upgrade velkor\n"},
      {"manager does not hold it",
       [](UpdateCheck& t) { write_file(t.root_ / "listing.txt", "package other 1.0\n"); },
       "<bin>/fakepy -m fakeinstall install --upgrade velkor",
       "fakemgr list\nfakepy " + installer.substr(7) + "\n"},
      {"no manager on the path", [](UpdateCheck& t) { t.host_.manager = "nomgr"; },
       "<bin>/fakepy -m fakeinstall install --upgrade velkor",
       "fakepy " + installer.substr(7) + "\n"},
      {"interpreter path with a space",
       [](UpdateCheck& t) {
         t.host_.manager = "nomgr";
         t.host_.interpreter = (t.root_ / "py dir" / "fakepy").string();
       },
       "'<root>/py dir/fakepy' -m fakeinstall install --upgrade velkor",
       "fakepy " + installer.substr(7) + "\n"},
      {"no interpreter path",
       [](UpdateCheck& t) {
         t.host_.manager = "nomgr";
         // With no path the command falls back to the bare name, which the shell finds because
         // SetUp put bin_ first in PATH.
         t.host_.interpreter = "";
       },
       installer, "fakepy " + installer.substr(7) + "\n"},
      {"inside the user directory",
       [](UpdateCheck& t) {
         t.host_.manager = "nomgr";
         // Reduces to the root folder once the doubled slash and the dot are removed. The
         // package's location is site_ below it, so --user is added; a plain text comparison would
         // miss that.
         t.host_.user = t.root_.string() + "//./";
       },
       "<bin>/fakepy -m fakeinstall install --upgrade velkor --user",
       "fakepy " + installer.substr(7) + " --user\n"},
      {"user directory elsewhere",
       [](UpdateCheck& t) {
         t.host_.manager = "nomgr";
         t.host_.user = (t.root_ / "si").string();  // a text prefix of "site", not a sub-path
       },
       "<bin>/fakepy -m fakeinstall install --upgrade velkor",
       "fakepy " + installer.substr(7) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.setup(*this);
    check();
    std::string command = c.command;
    // The folders change with each SetUp, so the table holds place-holders. Only the first
    // occurrence of each is replaced, which is enough as no command holds the same one twice.
    for (auto [from, to] : {std::pair{std::string("<bin>"), bin_.string()},
                            std::pair{std::string("<root>"), root_.string()}}) {
      if (auto at = command.find(from); at != std::string::npos)
        command.replace(at, from.size(), to);
    }
    EXPECT_EQ(app_.prints, (std::vector<Print>{{"\nvelkor has been upgraded to 2.0. Please restart "
                                                "velkor.",
                                                "green"}}));
    EXPECT_EQ(runs(), c.runs);
    EXPECT_TRUE(logged("[DEBUG] Automatic upgrade: cmd=" + command + " rc=0 stdout=")) << log_;
  }
}

TEST_F(UpdateCheck, NewerByTheRulesNotByText) {
  // As text "1.9" sorts after "1.10", since '9' is greater than '1'; part by part 10 is greater
  // than 9, so the upgrade must run.
  host_.version = "1.9";
  set_latest("1.10");
  host_.manager = "nomgr";
  check();
  EXPECT_EQ(app_.prints,
            (std::vector<Print>{
                {"\nvelkor has been upgraded to 1.10. Please restart velkor.", "green"}}));
}

TEST_F(UpdateCheck, FailedUpgradeShowsTheManualCommand) {
  host_.manager = "nomgr";
  const std::string command = bin_.string() + "/fakepy -m fakeinstall install --upgrade velkor";
  // The shell drops the trailing line break when it reads the file, so the script runs "exit 1".
  write_file(root_ / "rc.txt", "1\n");
  check();
  EXPECT_EQ(app_.prints, failed_lines(command));
  EXPECT_TRUE(logged("[DEBUG] Automatic upgrade: cmd=" + command + " rc=1 stdout=upgraded"));

  // Too slow: killed at the time-out, no exit code.
  app_.prints.clear();
  // This script neither records nor reads rc.txt, which is still there from the first half. It
  // would sleep 10 s, far over the 0.3 s allowed, so rc=None can come only from the time-out.
  write_file(bin_ / "fakepy", "#!/bin/sh\nsleep 10\n", true);
  auto quick = options();
  quick.upgrade_timeout = 0.3;
  check_with(std::move(quick));
  EXPECT_EQ(app_.prints, failed_lines(command));
  EXPECT_TRUE(logged("rc=None")) << log_;
}

TEST_F(UpdateCheck, ErrorWhileUpgradingGivesTheFailureLines) {
  host_.manager = "nomgr";
  const std::string command = bin_.string() + "/fakepy -m fakeinstall install --upgrade velkor";
  // The success line cannot be shown: the upgrade's own guard takes the error.
  struct GreenFails : FakeApp {
    using FakeApp::print;
    // Overriding one overload hides the others, hence the using line above. Only the green success
    // line throws; the yellow and default lines still go through, and they are what the test
    // reads.
    void print(std::string_view text, std::string_view style) override {
      if (style == "green") throw rt::RuntimeError("pane gone");
      FakeApp::print(text, style);
    }
  } app;
  // check_with would use app_, so the check is started directly with the failing app and its own
  // capture.
  velkor::testing::LogCapture capture;
  rt::run_until_complete(uc::update_check_with(app, options()));
  EXPECT_EQ(app.prints, failed_lines(command));
  EXPECT_NE(capture.text().find("[ERROR] Error while attempting automatic upgrade: pane gone"),
            std::string::npos)
      << capture.text();
  // The upgrade itself had run, and once: the failure came from showing its result, and it is not
  // tried again.
  EXPECT_EQ(runs(), "fakepy -m fakeinstall install --upgrade velkor\n");
}

TEST_F(UpdateCheck, CancelledAtAnAwaitEndsSilently) {
  velkor::testing::emulator().add_rule(
      Json{{"match", {{"route", "package_index"}}}, {"stall", true}});
  velkor::testing::LogCapture capture;
  // The coroutine receives its data as parameters, which are kept in its own frame; captures would
  // stay behind in the lambda object.
  rt::run_until_complete([](velkor::env::App& app, uc::Options o) -> rt::Async<void> {
    auto task = rt::spawn(uc::update_check_with(app, std::move(o)), "update_check");
    // Long enough for the check to be waiting on the stalled request, and well under the 2 s HTTP
    // time-out, so the cancellation arrives before any network warning could.
    co_await rt::sleep(0.1);
    task.cancel();
    const bool cancelled = co_await velkor::testing::ends_cancelled(task);
    EXPECT_TRUE(cancelled);
  }(app_, options()));
  std::string log = capture.text();
  // The HTTP, network and unexpected-error lines all contain these words, so their absence shows
  // that the cancellation was not reported as a failure.
  EXPECT_EQ(log.find("checking for updates"), std::string::npos) << log;
  EXPECT_EQ(app_.prints, NOTHING);
}

// ---- the pure pieces ----

TEST(UpdateCheckPure, QuotePathForShell) {
  // Outside Windows, any character beyond a plain set brings single quotes. A single quote inside
  // closes them, stands in double quotes and opens them again: it's becomes 'it' then "'" then
  // 's'. The Windows rows use double quotes and only for the path with spaces.
  const std::vector<std::tuple<std::string, bool, std::string>> cases = {
      {"/usr/bin/python3", false, "/usr/bin/python3"},
      {"/opt/my python/bin/python", false, "'/opt/my python/bin/python'"},
      {"", false, "''"},
      {"a@b%c+d=e:f,g.h/i-j_k", false, "a@b%c+d=e:f,g.h/i-j_k"},
      {"it's", false, "'it'\"'\"'s'"},
      {"$HOME", false, "'$HOME'"},
      {"C:\\Program Files\\py.exe", true, "\"C:\\Program Files\\py.exe\""},
      {"C:\\Python\\py.exe", true, "C:\\Python\\py.exe"},
      {"it's", true, "it's"},
  };
  for (const auto& [in, windows, out] : cases)
    EXPECT_EQ(uc::_quote_path_for_shell(in, windows), out) << in;
}

TEST(UpdateCheckPure, NormalisePath) {
  // In the first row the doubled slash and the dot vanish, "c/.." cancels out and the last slash
  // goes, leaving /a/b/d. The Windows rows also turn slashes into backslashes and lower the case,
  // so that paths can be compared as text.
  const std::vector<std::tuple<std::string, bool, std::string>> cases = {
      {"/a//b/./c/../d/", false, "/a/b/d"},
      {"/", false, "/"},
      {"C:/Users/X/../Y//Site", true, "c:\\users\\y\\site"},
      {"D:\\A\\.\\B\\", true, "d:\\a\\b"},
  };
  for (const auto& [in, windows, out] : cases)
    EXPECT_EQ(uc::normalise_path(in, windows), out) << in;
  // A relative path is completed from the working directory, so the result depends on where the
  // test runs.
  EXPECT_EQ(uc::normalise_path("rel/x", false), (fs::current_path() / "rel/x").string());
}

TEST(UpdateCheckPure, UserScopeDecision) {
  struct Case {
    std::string user, location;
    bool windows, expected;
  };
  // The location must be the user directory itself or lie below it by whole path parts:
  // ".local/li" does not contain ".local/lib". An empty path on either side means no. Windows
  // paths match across case and slash style, but not across drives.
  const std::vector<Case> cases = {
      {"/home/u/.local/lib", "/home/u/.local/lib/velkor", false, true},
      {"/home/u/.local/lib", "/home/u/.local/lib", false, true},
      {"/home/u/.local/lib/", "/home/u/.local/./lib", false, true},
      {"/home/u/.local/li", "/home/u/.local/lib", false, false},
      {"/home/u/.local/lib", "/usr/lib/site", false, false},
      {"", "/usr/lib", false, false},
      {"/home/u", "", false, false},
      {"C:\\Users\\U\\Site", "c:/users/u/site/velkor", true, true},
      {"C:\\Users\\U\\Site", "D:\\Users\\U\\Site", true, false},
      {"C:\\Users\\U\\Site", "C:\\Program Files\\Site", true, false},
  };
  for (const auto& c : cases) {
    FakeHost host;
    host.user = c.user;
    host.is_windows = c.windows;
    EXPECT_EQ(uc::installed_for_user(host, PackageHost::Distribution{c.location}), c.expected)
        << c.user << " | " << c.location;
  }
}

}  // namespace
