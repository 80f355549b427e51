// The /init flow against the backend emulator (sign-in state, billing document, analytics
// records), with the summaries' model calls answered through the summaries' test seam.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "support/emulator/emulator_backend.hpp"
#include "support/emulator/emulator_fixture.hpp"
#include "support/fake_app.hpp"
#include "support/full_disk.hpp"
#include "support/log_capture.hpp"
#include "support/sign_in_fields.hpp"
#include "support/temp_project.hpp"
#include "velkor/codebase/model_double.hpp"
#include "velkor/codebase/prepare_codebase.hpp"
#include "velkor/utils/codebase_tree.hpp"

namespace velkor::prepare_codebase {
namespace {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
using Json = nlohmann::ordered_json;
using summarise_codebase::testing::ModelDouble;
using velkor::testing::emulator;
using velkor::testing::emulator_requests;
using velkor::testing::FakeApp;
using velkor::testing::LogCapture;
using velkor::testing::TempProject;

// The document has its fields wrapped by type, so the balance sits under
// fields.balance.doubleValue. Only the balance varies between tests: 100.0 lets the flow go on,
// 0.0 makes it refuse.
Json billing(double balance) {
  return {{"name", "x"}, {"fields", {{"balance", {{"doubleValue", balance}}}}}};
}

// The analytics events' names (and reason) in arrival order, after the loop ran a little.
std::vector<std::string> events() {
  // The flow's own loop run has ended by now, so an event request still under way needs these 0.3
  // seconds to arrive. Tests that expect no events rely on the wait too: without it an empty list
  // would prove little.
  rt::run_until_complete(rt::sleep(0.3));
  std::vector<std::string> out;
  for (const auto& rec : emulator_requests("functions.analytics")) {
    // Only the first event of each request is read, and at() throws if a request carries none,
    // which fails the test instead of hiding the request.
    const Json p = Json::parse(rec.at("plaintext").get<std::string>());
    std::string e = p.at("events")[0].at("name");
    // A failure event becomes one text such as "vc_init_fail: HTTP 500 from the proxy", so a
    // single comparison covers name and reason. An event without a reason stays a bare name.
    if (p.at("events")[0].at("params").contains("reason"))
      e += ": " + p.at("events")[0].at("params").at("reason").get<std::string>();
    out.push_back(e);
  }
  return out;
}

// Each test starts in a fresh project, signed in as u1 with a balance of 100 and a model that
// answers every call. A test changes only what its case needs, calls run(), and then reads what
// the app, the log and the emulator recorded.
class Init : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { velkor::testing::use_emulator(); }
  void SetUp() override {
    velkor::testing::reset_emulator();
    const Json user = emulator().add_user({{"uid", "u1"}, {"email", "a@b.c"}});
    velkor::testing::set_id_token(app, user.at("id_token"));
    velkor::testing::set_refresh_token(app, user.at("refresh_token"));
    velkor::testing::set_user_id(app, "u1");
    app.app_config = Json{{"balance", {{"auto_charge", false}}}};
    // A test that needs another billing reply calls clear_rules() first, so that this one no
    // longer answers.
    velkor::testing::script_reply("documents.get", 200, billing(100.0), 0);
    model.answer = summarise_codebase::testing::answer_all;
  }

  // The guard has to live until the flow ends, because it routes the model calls to the double.
  // The 60-second limit turns a flow that never finishes into a failure, and whatever the flow
  // throws reaches the caller.
  void run() {
    auto guard = model.install();
    rt::run_until_complete(rt::wait_for(prepare_codebase(app), 60.0));
  }
  // Joins style and text so that one comparison checks both. A start index past the last print
  // gives an empty list.
  std::vector<std::string> printed(std::size_t from = 0) {
    std::vector<std::string> out;
    for (std::size_t i = from; i < app.prints.size(); ++i)
      out.push_back(app.prints[i].style + ": " + app.prints[i].text);
    return out;
  }
  bool printed_text(const std::string& text) {
    for (const auto& p : app.prints)
      if (p.text == text) return true;
    return false;
  }
  // For lines whose end differs from run to run, such as those that finish with a temporary path.
  bool printed_start(const std::string& lead) {
    for (const auto& p : app.prints)
      if (p.text.starts_with(lead)) return true;
    return false;
  }

  TempProject project;
  LogCapture log;
  FakeApp app;
  // Refers to app, so it is declared after it: members are destroyed in reverse order, and the
  // scope ends while the app still exists.
  velkor::testing::ScopedApp scoped{app};
  ModelDouble model;
  // Initialised from project, which therefore has to stay declared above it.
  fs::path root = project.root();
};

TEST_F(Init, SignedOutGetsOnlyTheLoginMessage) {
  for (int which = 0; which < 2; ++which) {
    // The assertions below compare whole lists, so leftovers of the first pass would make the
    // second one fail.
    app.prints.clear();
    app.box_calls.clear();
    if (which == 0)
      velkor::testing::set_user_id(app, std::nullopt);
    else
      velkor::testing::set_id_token(app, "");
    run();
    EXPECT_EQ(printed(),
              std::vector<std::string>{"red: \nYou must be logged in to execute /init command."});
    // Exactly one disable and one enable: the early return has to give the input back as well.
    ASSERT_EQ(app.box_calls.size(), 2u);
    EXPECT_EQ(app.box_calls[0].call, "disable_input(Initialising codebase)");
    EXPECT_EQ(app.box_calls[1].call, "enable_input()");
  }
  EXPECT_TRUE(events().empty());
  // The sign-in check comes before anything is written, so not even the folder appears.
  EXPECT_FALSE(fs::exists(root / ".velkor"));
}

TEST_F(Init, RefusedBalance) {
  emulator().clear_rules();
  velkor::testing::script_reply("documents.get", 200, billing(0.0), 0);
  run();
  EXPECT_TRUE(printed_text("\nInsufficient balance, unable to continue."));
  EXPECT_EQ(events(), std::vector<std::string>{"vc_low_balance"});
  // The balance is checked before the configuration is created, so a refusal leaves no config file
  // behind.
  EXPECT_FALSE(fs::exists(root / ".velkor/config.json"));
  EXPECT_EQ(app.box_calls.back().call, "enable_input()");
}

// A balance that cannot be read stops the initialisation with the gate's own line: no refusal
// for want of funds and no low-balance event.
TEST_F(Init, UnreadableBalance) {
  emulator().clear_rules();
  velkor::testing::script_reply("documents.get", 404, Json{{"error", {{"code", 404}}}}, 0);
  run();
  EXPECT_FALSE(printed_text("\nInsufficient balance, unable to continue."));
  // This message is recorded in app.styled and not in app.prints, so printed_text() could not find
  // it.
  ASSERT_FALSE(app.styled.empty());
  EXPECT_EQ(app.styled.back().plain(),
            "\nCould not check your balance: no billing record was found for your account. Try "
            "again, or check your connection.");
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(fs::exists(root / ".velkor/config.json"));
  EXPECT_EQ(app.box_calls.back().call, "enable_input()");
}

// Walks the whole flow twice in one project: first with a recount between two scans, then again
// over the files the first run left behind.
TEST_F(Init, FullRunWithARecountAfterEditingTheIgnoreList) {
  TempProject::write(root / "a.py", "print(1)\n");
  TempProject::write(root / "b.py", "print(2)\n");
  fs::create_directories(root / "skip");
  TempProject::write(root / "skip/c.md", "# c\n");
  // The missing final line break is deliberate: the flow has to end this line before it adds its
  // own, or the two entries would merge into one.
  TempProject::write(root / ".gitignore", "node_modules/");
  // Answers are used in order: "n" asks for the recount, "y" accepts the second table.
  app.choices = {"n", "y"};
  // Between the two scans the user edits the ignore list.
  app.on_choice = [&] {
    // One recorded question means the first table is on screen, so the edit lands before the
    // recount and is not repeated at the second question. The new list replaces the old one, which
    // is why it names .velkor itself: otherwise config.json would be counted too.
    if (app.choice_keys.size() == 1)
      TempProject::write(root / ".velkor/config.json", R"({"ignore": ["skip", ".velkor"]})");
  };
  run();
  EXPECT_EQ(TempProject::read(root / ".gitignore"), "node_modules/\n.velkor/\n");
  EXPECT_TRUE(printed_text("\nAdded .velkor/ to .gitignore"));
  const std::string cwd = fs::current_path().string();
  // Two passes of the table: the first with skip/c.md, the second without it.
  std::vector<std::string> greens;
  // The closing success line is green as well, so the text is matched along with the style.
  for (const auto& p : app.prints)
    if (p.style == "green" && p.text.find("files found in") != std::string::npos)
      greens.push_back(p.text);
  ASSERT_EQ(greens.size(), 2u);
  // The four are .gitignore, a.py, b.py and skip/c.md; ignoring "skip" takes the last one away and
  // leaves three.
  EXPECT_EQ(greens[0], "\n4 files found in `" + cwd + "`");
  EXPECT_EQ(greens[1], "\n3 files found in `" + cwd + "`");
  EXPECT_EQ(app.busy_messages,
            (std::vector<std::string>{"Initialising codebase", "Recounting", "Analysing codebase",
                                      "Analysing codebase"}));
  EXPECT_EQ(app.prints.back().text, "\nCodebase initialised successfully!");
  EXPECT_EQ(app.prints.back().style, "green");
  EXPECT_EQ(app.box_calls.back().call, "enable_input()");
  EXPECT_EQ(events(), std::vector<std::string>{"vc_init_success"});
  ASSERT_TRUE(app.codebase_structure);
  // The tree kept on the app is the one from the accepted second scan, so skip/c.md is missing
  // here and from the three summaries below.
  EXPECT_EQ(utils::get_all_files(app.codebase_structure),
            (std::vector<std::string>{".gitignore", "a.py", "b.py"}));
  EXPECT_EQ(app.codebase_summaries->size(), 3u);
  EXPECT_TRUE(fs::exists(root / ".velkor/codebase_summaries.db"));
  // A second run adds nothing to .gitignore and writes no configuration.
  app.prints.clear();
  // The first run used up its answers, so this one needs its own "y". The edited ignore list is
  // still on disk.
  app.choices = {"y"};
  run();
  EXPECT_EQ(TempProject::read(root / ".gitignore"), "node_modules/\n.velkor/\n");
  EXPECT_FALSE(printed_text("\nAdded .velkor/ to .gitignore"));
  for (const auto& p : app.prints) EXPECT_EQ(p.text.find("\nCreated "), std::string::npos);
}

TEST_F(Init, GitignoreTable) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::optional<std::string> after;  // nullopt: the file stays absent
    bool added;
  };
  // The entry counts as present when ".velkor/" occurs anywhere in the text, so "!.velkor/keep"
  // blocks the addition while ".velkor" without the slash does not. A lone CR counts as a line
  // end, so "a\r" gets no extra line break before the entry.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, std::nullopt, false},
      {"empty", "", ".velkor/\n", true},
      {"no final line break", "a", "a\n.velkor/\n", true},
      {"final line break", "a\n", "a\n.velkor/\n", true},
      {"CR ending", "a\r", "a\r.velkor/\n", true},
      {"inside a longer line", "!.velkor/keep\n", "!.velkor/keep\n", false},
      {"without slash", ".velkor\n", ".velkor\n.velkor/\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // update_gitignore() is given no path, so every row needs its own project, created just before
    // the call.
    TempProject local;
    FakeApp local_app;
    if (c.before) TempProject::write(local.root() / ".gitignore", *c.before);
    detail::update_gitignore(local_app);
    if (c.after)
      EXPECT_EQ(TempProject::read(local.root() / ".gitignore"), *c.after);
    else
      EXPECT_FALSE(fs::exists(local.root() / ".gitignore"));
    // The message is printed only when the entry was added, so an unchanged file stays silent.
    EXPECT_EQ(local_app.prints.size(), c.added ? 1u : 0u);
  }
}

TEST_F(Init, GitignoreLinksAndSpecialFiles) {
  {
    TempProject outside;
    // Created after the outside project so that this one is the current project when
    // update_gitignore() runs.
    TempProject local;
    TempProject::write(outside.root() / "gi", "x\n");
    fs::create_symlink(outside.root() / "gi", local.root() / ".gitignore");
    FakeApp local_app;
    detail::update_gitignore(local_app);
    // Following the link would have changed a file the project does not own. The refusal shows
    // only in the log, and the flow is not stopped by an exception.
    EXPECT_EQ(TempProject::read(outside.root() / "gi"), "x\n");
    EXPECT_TRUE(local_app.prints.empty());
    EXPECT_NE(
        log.text().find("[INFO] Not updating .gitignore: its link leads outside the project.\n"),
        std::string::npos);
  }
  {
    TempProject local;
    fs::create_directories(local.root() / ".gitignore");
    FakeApp local_app;
    EXPECT_ANY_THROW(detail::update_gitignore(local_app));
  }
  {
    TempProject local;
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here,
    // so the file's kind has to be noticed without waiting on it.
    ASSERT_EQ(::mkfifo((local.root() / ".gitignore").c_str(), 0600), 0);
    FakeApp local_app;
    EXPECT_ANY_THROW(detail::update_gitignore(local_app));  // never a hang
  }
}

// On a full disk (a tmpfs of the test's own, filled to the page the file ends in) the entry
// goes in only in part: the error names the full disk, and the file is as it was.
TEST_F(Init, AGitignoreOnAFullDiskIsNamedAndKeptWhole) {
  TempProject local;
  // 4089 letters and a line break make 4090 bytes, which leaves 6 of a 4096-byte page. The entry
  // ".velkor/" with its line break needs 9, so the write can begin but not finish.
  const std::string before = std::string(4089, 'a') + "\n";  // 6 bytes short of a page
  // The first callback writes the file while there is still room, the second runs once the disk is
  // full. The second reports through its return value, 0 for success, which comes back as the
  // status checked at the end.
  const int status = velkor::testing::run_on_full_disk(
      local.root(), [&before] { TempProject::write(".gitignore", before); },
      [&before, &local] {
        FakeApp local_app;
        std::string error;
        try {
          detail::update_gitignore(local_app);
        } catch (const std::exception& e) {
          error = e.what();
        }
        const std::string named = (local.root() / ".gitignore").string();
        // All three must hold together: the error names the file by its full path, the old content
        // is back byte for byte, and no line claims that the entry was added.
        const bool ok = error == "[Errno 28] No space left on device: '" + named + "'" &&
                        TempProject::read(".gitignore") == before && local_app.prints.empty();
        if (!ok) std::fprintf(stderr, "error: %s\n", error.c_str());
        return ok ? 0 : 1;
      });
  // Some environments do not allow a private tmpfs; the case is then skipped, since nothing was
  // tested.
  if (status == velkor::testing::NO_PRIVATE_TMPFS) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(status, 0);
}

TEST_F(Init, CountTable) {
  // Counts are .py 3, .md 2 and one file without extension, and the cells run from the highest
  // count down, two to a row.
  const std::string table =
      detail::count_table({"a.py", "b.md", "c.py", "Makefile", "d/e.py", "f.md"});
  EXPECT_EQ(table,
            "  .py           3        .md           2\n"
            "  (no ext.)     1" +
                std::string(8 + 15, ' '));
  // A cell is 15 wide: the key padded to the longest one, here 9 for "(no ext.)", a space, and the
  // count right-aligned in 5. With an indent of 2 and a gap of 8 a row is 40 wide, and a missing
  // second cell is filled with blanks.
  EXPECT_EQ(table.substr(table.rfind('\n') + 1).size(), 2u + 15 + 8 + 15);
  // Ties keep first-seen order; a wide count widens its own cell only.
  std::vector<std::string> many(100000, "x.c");
  many.push_back("y.h");
  // 100000 has six digits and overflows the count's five columns, so the first cell grows to 9
  // while the .h cell keeps its 8.
  EXPECT_EQ(detail::count_table(many), "  .c 100000        .h     1");
  EXPECT_EQ(detail::count_table({"a.b", "c.d"}), "  .b     1        .d     1");
  EXPECT_EQ(detail::count_table({}), "");
  // The key starts at the first dot of the file name that is not its first character. So
  // "archive.tar.gz" keeps both parts, ".eslintrc.json" gives ".json", and ".gitignore" has none.
  // Dots in folder names do not count, and case is kept.
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"archive.tar.gz", ".tar.gz"}, {"app.module.ts", ".module.ts"},
      {".eslintrc.json", ".json"},   {"Makefile", "(no ext.)"},
      {".gitignore", "(no ext.)"},   {"file.", "."},
      {"dir.x/README", "(no ext.)"}, {"A.PY", ".PY"},
  };
  for (const auto& [path, key] : keys) EXPECT_EQ(detail::extension_key(path), key) << path;
}

TEST_F(Init, EmptyProjectStillAsks) {
  app.choices = {"y"};
  auto guard = model.install();
  // Calls the question step directly, so neither the sign-in nor the balance check takes part.
  rt::run_until_complete(rt::wait_for(prompt_file_analysis(app), 60.0));
  const auto lines = printed();
  // Checked before indexing, so a missing line ends the test instead of reading past the end.
  ASSERT_GE(lines.size(), 9u);
  EXPECT_EQ(lines[1], "green: \n0 files found in `" + fs::current_path().string() + "`");
  EXPECT_EQ(lines[2], "default: \nFile counts by extension:\n");
  // With no files the count table is an empty text, and it is still printed as a line of its own.
  EXPECT_EQ(lines[3], "default: ");
  EXPECT_EQ(lines[4],
            "yellow: \nEdit the ignore list in `.velkor/config.json` to exclude unnecessary "
            "files/directories. Re-count after editing the config file.");
  EXPECT_EQ(lines[5], "default: \nDo you want to proceed?");
  EXPECT_EQ(lines[6], "green:   (Y) Proceed");
  EXPECT_EQ(lines[7], "red:   (N) Re-count");
  EXPECT_EQ(lines[8], "default: \nCtrl+R to reset");
  ASSERT_GE(lines.size(), 10u);
  EXPECT_EQ(lines[9], "default: \nYour answer: Y");
}

TEST_F(Init, EachCountAnswerIsEchoedBeforeWhatFollows) {
  TempProject::write(root / "a.py", "x");
  app.choices = {"n", "y"};
  auto guard = model.install();
  rt::run_until_complete(rt::wait_for(prompt_file_analysis(app), 60.0));
  std::vector<std::string> echoes;
  std::vector<std::string> lines = printed();
  // An echo in the very first line would make i - 1 wrap around; at() then throws, so the test
  // fails instead of reading out of bounds.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("Your answer: ") == std::string::npos) continue;
    echoes.push_back(lines[i]);
    // Right below the question's last line.
    EXPECT_EQ(lines.at(i - 1), "default: \nCtrl+R to reset");
  }
  EXPECT_EQ(echoes,
            (std::vector<std::string>{"default: \nYour answer: N", "default: \nYour answer: Y"}));
}

TEST_F(Init, CtrlRAtThePromptIsNoFailure) {
  TempProject::write(root / "a.py", "x");
  // This scripted answer makes the question end in rt::Cancelled, as the catch below expects.
  app.choices = {"cancel"};
  auto guard = model.install();
  bool cancelled = false;
  try {
    rt::run_until_complete(rt::wait_for(prepare_codebase(app), 60.0));
  } catch (const rt::Cancelled&) {
    cancelled = true;
  }
  // The cancellation has to pass through prepare_codebase() to its caller. It is not turned into
  // an error line or a failure event, yet the input box is enabled again on the way out.
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(printed_start("\nError initialising codebase"));
  EXPECT_EQ(app.box_calls.back().call, "enable_input()");
  EXPECT_TRUE(events().empty());
  // The question comes before the analysis, so cancelling there costs no model call.
  EXPECT_TRUE(model.calls.empty());
}

TEST_F(Init, FailingJobReportsOnceWithItsReason) {
  TempProject::write(root / "a.py", "x");
  // The store cannot be created: a link into a missing folder.
  fs::create_directories(root / ".velkor");
  // The folder "missing" does not exist, so the link's target cannot be created when the store is
  // opened.
  fs::create_symlink(root / "missing/store.db", root / ".velkor/codebase_summaries.db");
  app.choices = {"y"};
  run();
  EXPECT_TRUE(printed_start(
      "\nError initialising codebase: Problem generating summaries: DB Writer: Failed to open "
      "shelve DB at "));
  EXPECT_FALSE(printed_text("\nCodebase initialised successfully!"));
  ASSERT_TRUE(app.codebase_structure) << "the accepted tree stays set";
  // Kept in a variable because every call of events() runs the loop for another 0.3 seconds.
  // Exactly one event is expected, carrying the same reason as the printed line.
  const auto sent = events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(
      sent[0].starts_with("vc_init_fail: Problem generating summaries: DB Writer: Failed to "
                          "open shelve DB at "))
      << sent[0];
  EXPECT_NE(log.text().find("[ERROR] Error during codebase initialisation: Problem generating"),
            std::string::npos);
  EXPECT_EQ(app.box_calls.back().call, "enable_input()");
}

TEST_F(Init, TheLastLineSaysHowManyFilesWereSummarised) {
  struct Row {
    const char* name;
    std::vector<std::string> failing;  // files whose every call fails
    std::string line;                  // style: text
    std::string event;
  };
  // A partial result still counts as a success for the event and only the line turns yellow. The
  // failure event is sent only when no file could be summarised, and it repeats the model's error.
  const std::vector<Row> rows = {
      {"all", {}, "green: \nCodebase initialised successfully!", "vc_init_success"},
      {"some",
       {"b.py"},
       "yellow: \nSummarised 1 of 2 files; the others will be retried at the next /init or goal.",
       "vc_init_success"},
      {"none",
       {"a.py", "b.py"},
       "red: \nCould not summarise any of the 2 files: HTTP 500 from the proxy.",
       "vc_init_fail: HTTP 500 from the proxy"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears the events of the row before, which events() would otherwise return again. The
    // billing reply goes with them and is scripted anew.
    velkor::testing::reset_emulator();
    velkor::testing::script_reply("documents.get", 200, billing(100.0), 0);
    // A fresh project for each row, so that summaries stored by an earlier row cannot stand in for
    // calls that should fail here.
    TempProject local;
    FakeApp local_app;
    velkor::testing::ScopedApp local_scope{local_app};
    velkor::testing::set_id_token(local_app, app.firebase_id_token);
    velkor::testing::set_user_id(local_app, app.user_id);
    local_app.app_config = app.app_config;
    local_app.choices = {"y"};
    TempProject::write(local.root() / "a.py", "print(1)\n");
    TempProject::write(local.root() / "b.py", "print(2)\n");
    model.answer = [&row](const ModelDouble::Call& call) -> std::vector<Json> {
      const auto paths =
          call.format == "Summaries"
              ? summarise_codebase::testing::batch_paths(call.prompt)
              : std::vector<std::string>{summarise_codebase::testing::single_path(call.prompt)};
      // One failing path fails the whole call. In the row "some", a batch with a.py and b.py
      // throws, so a.py can only succeed in a call without b.py, which gives 1 of 2.
      for (const auto& path : paths)
        if (std::find(row.failing.begin(), row.failing.end(), path) != row.failing.end())
          throw rt::RuntimeError("HTTP 500 from the proxy");
      return summarise_codebase::testing::answer_all(call);
    };
    auto guard = model.install();
    rt::run_until_complete(rt::wait_for(prepare_codebase(local_app), 60.0));
    ASSERT_FALSE(local_app.prints.empty());
    const auto& last = local_app.prints.back();
    EXPECT_EQ(last.style + ": " + last.text, row.line);
    EXPECT_EQ(events(), std::vector<std::string>{row.event});
    EXPECT_EQ(local_app.box_calls.back().call, "enable_input()");
  }
}

TEST_F(Init, ConfigurationErrorsNameTheirCause) {
  struct Row {
    const char* name;
    std::string config;
    std::string line;  // the red line's start
  };
  // The first text is valid JSON of the wrong type, the second is no valid JSON at all. Its depth
  // also demands that the reader reports an error instead of exhausting the stack. Only the start
  // of that line is fixed, as the parser's own words follow.
  const std::vector<Row> rows = {
      {"ignore not a list", R"({"ignore": "**"})",
       "\nError initialising codebase: The 'ignore' setting of .velkor/config.json must be a list "
       "of texts."},
      {"200,000 open brackets", std::string(200000, '['),
       "\nError initialising codebase: Cannot read .velkor/config.json: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    velkor::testing::reset_emulator();
    velkor::testing::script_reply("documents.get", 200, billing(100.0), 0);
    app.prints.clear();
    TempProject::write(root / "a.py", "print(1)\n");
    fs::create_directories(root / ".velkor");
    // Both rows share the fixture's project, so this overwrites the configuration of the row
    // before.
    TempProject::write(root / ".velkor/config.json", row.config);
    app.choices = {"y"};
    run();
    EXPECT_TRUE(printed_start(row.line)) << (app.prints.empty() ? "" : app.prints.back().text);
    EXPECT_EQ(app.prints.back().style, "red");
    EXPECT_EQ(events().size(), 1u);
    // A bad configuration stops the flow before any file is sent to the model.
    EXPECT_TRUE(model.calls.empty());
  }
}

}  // namespace
}  // namespace velkor::prepare_codebase
