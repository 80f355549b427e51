// The explanations and the commit stage against real git repositories.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/errors.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/vcs/vcs.hpp"
#include "support/cancel.hpp"
#include "support/emulator/emulator_backend.hpp"
#include "support/fake_app.hpp"
#include "support/git_repo.hpp"
#include "support/golden.hpp"
#include "support/log_capture.hpp"
#include "support/sign_in_fields.hpp"
#include "support/temp_project.hpp"
#include "velkor/core/app.hpp"
#include "velkor/core/goal_record.hpp"
#include "velkor/goal/goal_pipeline.hpp"

namespace {

namespace fs = std::filesystem;
namespace gp = velkor::goal_pipeline;
namespace rt = velkor::platform::runtime;
namespace env = velkor::env;
using velkor::testing::FakeApp;
using velkor::testing::ScopedApp;
using velkor::testing::shell_in;
using velkor::testing::staged;
using velkor::testing::TempProject;
using Strings = std::vector<std::string>;
using Json = nlohmann::ordered_json;

// Puts the name under "goal/", so "commit_message.txt" is looked up as "goal/commit_message.txt".
// The helper only returns text; the caller has to compare it with the actual text.
std::string golden(const std::string& name, const std::string& actual) {
  return velkor::testing::golden_text("goal/" + name, actual);
}

// Builds one entry of the record's deltas with the three keys the commit stage and
// print_explanations read.
Json delta(const std::string& path, bool deleted, const std::string& explanation) {
  return Json{{"filepath", path}, {"deleted", deleted}, {"explanation", explanation}};
}

// Gives each test a temporary project holding a real repository in "repo", a fake app working in
// dir_, and a goal record that both the app and the test hold. A test writes files with write(),
// fills record_->deltas, calls run(), then checks printed() and what git reports. The headline
// comes from a replaceable function, so no model is needed here.
class CommitStage : public ::testing::Test {
 protected:
  // The sub path moves the project directory below the repository top: with "pkg/sub", dir_ is
  // repo/pkg/sub while repo_ stays where .git is.
  explicit CommitStage(fs::path sub = {})
      : repo_(project_.root() / "repo"), dir_((repo_ / sub).lexically_normal()) {
    // Isolation comes first, so the repository is already created under it.
    velkor::testing::isolate_git(project_.root());
    velkor::testing::init_repo(repo_);
    fs::create_directories(dir_);
    app_ = std::make_unique<FakeApp>(dir_);
    scope_ = std::make_unique<ScopedApp>(*app_);
    // The pointer is shared with the app, so a test can change record_ after set_issue and the
    // next run() sees the change. With commit set here, tests reach the commit without any
    // configuration; a test about auto_commit has to clear it.
    record_ = std::make_shared<env::GoalRecord>();
    record_->goal = "Original goal";
    record_->commit = true;
    app_->set_issue(record_);
    app_->project_config = Json::object();
    // commit_headline() hands out a reference to a function that outlives the fixture. The old
    // value is kept so the destructor can put it back.
    saved_ = gp::detail::commit_headline();
    // The lambda is a coroutine because of co_return, so the throw reaches the stage when it
    // awaits the headline, not when it makes the call. The closure is stored in the hook and
    // captures this, so it must not stay there after the fixture is destroyed.
    gp::detail::commit_headline() = [this](env::App&) -> rt::Async<std::string> {
      ++headline_calls;
      if (headline_error) throw rt::RuntimeError("headline down");
      co_return headline;
    };
  }
  ~CommitStage() override {
    // Both settings are shared by the whole process. Without the reset, a later test would call a
    // lambda whose fixture is gone, or run the missing git program that one test sets.
    gp::detail::commit_headline() = saved_;
    velkor::platform::vcs::detail::set_git_program("git");
  }

  // Paths are relative to dir_, and missing parent directories are created, so "lib/fixed.py"
  // works in a fresh project.
  void write(const std::string& rel, const std::string& text) const {
    fs::create_directories((dir_ / rel).parent_path());
    TempProject::write(dir_ / rel, text);
  }
  // Runs at the repository top, not in dir_, so paths in the output start from the top even when
  // the project lies deeper.
  std::string git(const std::string& args) const { return shell_in(repo_, "git " + args); }
  void commit_all() const {
    // -A takes in new, changed and removed files alike, but still skips what .gitignore excludes.
    git("add -A");
    git("commit -q -m base");
  }
  // A hook script in the repository, made executable.
  void hook(const std::string& name, const std::string& body) const {
    const fs::path path = repo_ / ".git" / "hooks" / name;
    fs::create_directories(path.parent_path());
    TempProject::write(path, "#!/bin/sh\n" + body + "\n");
    // Git skips a hook that is not executable. The add option keeps the permission bits the file
    // already has.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
  }
  // In a repository without commits HEAD does not resolve and rev-list fails, which counts as 0
  // here. The status is checked before std::stoi, which would throw on text without a number; it
  // ignores the newline after one.
  int commits() const {
    int status = 0;
    const std::string out = shell_in(repo_, "git rev-list --count HEAD", false, &status);
    return status == 0 ? std::stoi(out) : 0;
  }
  void run() { rt::run_until_complete(gp::run_auto_commit(*app_)); }
  // Joins style and text as "style:text", so one list comparison checks the colour, the wording,
  // the order and that nothing else was printed.
  Strings printed() const {
    Strings out;
    for (const auto& p : app_->prints) out.push_back(p.style + ":" + p.text);
    return out;
  }

  // The declaration order matters. project_ is built before repo_ and dir_, whose initialisers use
  // its root, and it is destroyed last. scope_ follows app_ because it is built from *app_ and so
  // goes away first.
  TempProject project_;
  fs::path repo_, dir_;
  std::unique_ptr<FakeApp> app_;
  std::unique_ptr<ScopedApp> scope_;
  std::shared_ptr<env::GoalRecord> record_;
  std::function<rt::Async<std::string>(env::App&)> saved_;
  std::string headline = "Add a greeting";
  bool headline_error = false;
  // Staying at 0 shows that the stage gave up before asking for a headline, which with a real
  // model would cost a request.
  int headline_calls = 0;
};

TEST_F(CommitStage, CommitsModifiedAndDeletedFilesWithTheMessageLayout) {
  write("gone.py", "x\n");
  write("keep.txt", "k\n");
  commit_all();
  write("hello.py", "print('hi')\n");
  write("util.py", "pass\n");
  fs::remove(dir_ / "gone.py");
  write("unrelated.txt", "not staged\n");
  // The deleted file sits between the two modified ones on purpose: the message groups by kind, so
  // gone.py moves to the end while hello.py and util.py keep their order. Each line of an
  // explanation is indented by four spaces, and an empty explanation still leaves a line of four
  // spaces.
  record_->deltas =
      Json::array({delta("hello.py", false, "Adds a greeting.\nPrints it."),
                   delta("gone.py", true, "No longer needed."), delta("util.py", false, "")});
  run();
  EXPECT_EQ(printed(), Strings{"green:\nChanges committed to branch 'main'."});
  EXPECT_EQ(
      git("log -1 --format=%B"),
      "Add a greeting\n\nModified files:\n  - hello.py\n    Adds a greeting.\n    Prints it.\n\n"
      "  - util.py\n    \n\nDeleted files:\n  - gone.py\n    No longer needed.\n");
  const std::string message = git("log -1 --format=%B");
  EXPECT_EQ(message, golden("commit_message.txt", message));
  // The status holds just the untracked file, so the modified files and the removal all went into
  // the commit and the file without a delta did not.
  EXPECT_EQ(git("status --porcelain"), "?? unrelated.txt\n");
}

TEST_F(CommitStage, DecidesFromDirectivesAndConfiguration) {
  write("a.txt", "a\n");
  record_->deltas = Json::array({delta("a.txt", false, "x")});
  // The first run has commit and no_commit both set, and no_commit wins. The second has neither,
  // with an empty configuration object, so there is nothing that asks for a commit.
  record_->no_commit = true;
  run();
  record_->no_commit = false;
  record_->commit = false;
  run();
  EXPECT_TRUE(printed().empty());
  EXPECT_EQ(commits(), 0);
  EXPECT_EQ(headline_calls, 0);
  // auto_commit loaded from the file when the live copy is missing.
  app_->project_config.reset();
  // The configuration file is read from the working directory.
  fs::create_directories(".velkor");
  TempProject::write(".velkor/config.json", R"({"auto_commit": true})");
  run();
  EXPECT_EQ(commits(), 1);
  // The value read from the file serves this one decision and is not stored in the app.
  EXPECT_FALSE(app_->project_config.has_value());
}

// The record asks for a commit, but without a changed file the stage ends before it prints
// anything or asks for a headline.
TEST_F(CommitStage, NoDeltasDoNothing) {
  run();
  EXPECT_TRUE(printed().empty());
  EXPECT_EQ(headline_calls, 0);
}

// The message must name the commit the stage has just made, not the one HEAD was detached at. The
// id is therefore read after run().
TEST_F(CommitStage, DetachedHeadReportsTheCommitThatExists) {
  write("a.txt", "a\n");
  commit_all();
  git("checkout -q --detach");
  write("a.txt", "b\n");
  record_->deltas = Json::array({delta("a.txt", false, "x")});
  run();
  const std::string id = git("rev-parse --short HEAD");
  // The substr call drops the newline that ends git's output, so the bare id stands inside the
  // parentheses.
  EXPECT_EQ(printed(), Strings{"green:\nChanges committed to branch 'HEAD (detached at " +
                               id.substr(0, id.size() - 1) + ")'."});
  EXPECT_EQ(commits(), 2);
}

// A NUL in a reported path shows as \x00.
std::string shown(const std::string& path) {
  // The replacement text is fixed and fits "a\0b", the one path with a NUL in the list below.
  // Another such path would need its own text.
  return path.find('\0') == std::string::npos ? path : "a\\x00b";
}

// Each round pairs a good path with a bad one. The good path comes first, so an empty index
// afterwards shows that all paths are checked before the first one is staged.
TEST_F(CommitStage, RefusedPathsStageNothing) {
  write("a.txt", "a\n");
  fs::create_directories(project_.root() / "outside");
  // "link/f.txt" reads like an ordinary path inside the project, but the link leads to a directory
  // beside the repository. Comparing the text of the path alone would let it through.
  fs::create_directory_symlink(project_.root() / "outside", dir_ / "link");
  // Covers absolute paths, ".." at the start and in the middle, .git at the top and nested,
  // .velkor, the project directory itself, the empty path, a NUL and a symlink. The NUL entry
  // needs the explicit length 3, since a plain literal would end at "a".
  const Strings paths = {
      "/etc/passwd",     "../x", "a/../../x", ".git/config",          "sub/.git/x",
      ".velkor/log.txt", ".",    "",          std::string("a\0b", 3), "link/f.txt"};
  for (const std::string& path : paths) {
    // printed() is compared as a whole list, so the lines of the previous round must go first.
    app_->prints.clear();
    record_->deltas = Json::array({delta("a.txt", false, "fine"), delta(path, false, "bad")});
    run();
    EXPECT_EQ(
        printed(),
        (Strings{"red:\nAn error occurred while committing: Refused to stage '" + shown(path) +
                     "': it must be a relative path inside the project, outside .git and .velkor.",
                 "yellow:Your changes have been applied but not committed."}))
        << path;
    EXPECT_EQ(staged(repo_), "") << path;
  }
  EXPECT_EQ(commits(), 0);
  EXPECT_EQ(headline_calls, 0);
}

// Git could take these names for an option, a wildcard and a pathspec with glob magic. Read as a
// pattern, "*.txt" would also match a.txt and b.txt, which have no delta and must stay untracked.
TEST_F(CommitStage, PathsReachGitLiterally) {
  for (const char* name : {"-rf", "*.txt", "a.txt", "b.txt", ":(glob)*.txt"}) write(name, "x\n");
  record_->deltas = Json::array(
      {delta("-rf", false, "x"), delta("*.txt", false, "x"), delta(":(glob)*.txt", false, "x")});
  run();
  // Git lists the names in byte order: "*", then "-", then ":".
  EXPECT_EQ(git("show --name-only --format= HEAD"), "*.txt\n-rf\n:(glob)*.txt\n");
  EXPECT_EQ(git("status --porcelain"), "?? a.txt\n?? b.txt\n");
}

// Covers two failures from git itself, one from the commit and one from the removal. The count at
// the end is still 1, the base commit.
TEST_F(CommitStage, GitErrorsAreShownAndNothingIsCommitted) {
  write("a.txt", "a\n");
  commit_all();
  // Nothing to commit: the file equals HEAD.
  record_->deltas = Json::array({delta("a.txt", false, "x")});
  run();
  ASSERT_EQ(printed().size(), 2u);
  // rfind with position 0 can match only at the start, so this is a prefix test. What follows the
  // exit status is git's own text and is left open.
  EXPECT_EQ(
      printed()[0].rfind(
          "red:\nAn error occurred while committing: git commit failed with exit status 1", 0),
      0u)
      << printed()[0];
  // A removal git refuses.
  app_->prints.clear();
  // The file was never tracked, so git rm finds no match for it and fails before any commit is
  // tried.
  record_->deltas = Json::array({delta("never.txt", true, "x")});
  run();
  EXPECT_EQ(printed()[0],
            "red:\nAn error occurred while committing: git rm failed with exit status 128: fatal: "
            "pathspec 'never.txt' did not match any files");
  EXPECT_EQ(commits(), 1);
}

// An error that does not come from git takes another route: different wording for the user and an
// entry in the error log. The yellow line that follows is the same.
TEST_F(CommitStage, AHeadlineFailureIsAnUnexpectedError) {
  write("a.txt", "a\n");
  headline_error = true;
  record_->deltas = Json::array({delta("a.txt", false, "x")});
  velkor::testing::LogCapture log(rt::logging::Level::ERROR);
  run();
  EXPECT_EQ(printed(),
            (Strings{"red:\nAn unexpected error occurred during auto-commit: headline down",
                     "yellow:Your changes have been applied but not committed."}));
  EXPECT_NE(log.text().find("[ERROR] An unexpected error occurred during auto-commit."),
            std::string::npos);
  // The file is still staged, which shows that staging happens before the headline is requested
  // and is not undone when that fails.
  EXPECT_EQ(staged(repo_), "a.txt\n");
}

// Runs the stage three times with an app and a record of its own, in a directory beside the
// repository. The setting alone leaves just a log line, a commit directive earns a message to the
// user, and a missing git program gets a different message plus a warning in the log.
TEST_F(CommitStage, OutsideARepositoryOrWithoutGit) {
  const fs::path plain = project_.root() / "plain";
  fs::create_directories(plain);
  FakeApp app(plain);
  ScopedApp scope(app);
  app.project_config = Json{{"auto_commit", true}};
  auto record = std::make_shared<env::GoalRecord>();
  record->deltas = Json::array({delta("a.txt", false, "x")});
  app.set_issue(record);
  velkor::testing::LogCapture log(rt::logging::Level::INFO);
  rt::run_until_complete(gp::run_auto_commit(app));
  EXPECT_TRUE(app.prints.empty());
  EXPECT_NE(log.text().find("[INFO] auto_commit is on, but the project is not inside a git "
                            "repository; skipping commit."),
            std::string::npos);
  // The app holds the same record, so this turns the next run into one the user asked for, and the
  // skip has to be shown.
  record->commit = true;
  rt::run_until_complete(gp::run_auto_commit(app));
  ASSERT_EQ(app.prints.size(), 1u);
  EXPECT_EQ(app.prints[0].text,
            "\n#commit directive found, but this is not a git repository. Skipping commit.");
  app.prints.clear();
  // From here on git cannot be started at all, which must not be reported as "not a git
  // repository". The fixture's destructor restores the program name.
  velkor::platform::vcs::detail::set_git_program("velkor-no-such-git");
  rt::run_until_complete(gp::run_auto_commit(app));
  ASSERT_EQ(app.prints.size(), 1u);
  EXPECT_EQ(
      app.prints[0].text,
      "\nCould not initialize git repository. Is git installed and in your PATH? Skipping commit.");
  EXPECT_NE(log.text().find("[WARNING] Failed to initialise git access: [Errno 2] No such file or "
                            "directory: 'velkor-no-such-git'"),
            std::string::npos);
}

// The repository has no commit yet, so HEAD names a branch that does not exist. The stage must
// still make the first commit and report the branch name.
TEST_F(CommitStage, UnbornBranchNamesItsBranch) {
  write("a.txt", "a\n");
  record_->deltas = Json::array({delta("a.txt", false, "x")});
  run();
  EXPECT_EQ(printed(), Strings{"green:\nChanges committed to branch 'main'."});
  EXPECT_EQ(commits(), 1);
}

TEST_F(CommitStage, NoCommitWinsOverCommitAndAutoCommit) {
  write("a.txt", "a\n");
  record_->deltas = Json::array({delta("a.txt", false, "x")});
  struct Row {
    bool commit;
    bool auto_commit;
  };
  // The rows cover the directive alone, the setting alone and both together. The prints are not
  // cleared between rounds, so the one check after the loop covers all three.
  for (const Row row : {Row{true, false}, Row{false, true}, Row{true, true}}) {
    record_->no_commit = true;
    record_->commit = row.commit;
    app_->project_config = Json{{"auto_commit", row.auto_commit}};
    run();
  }
  EXPECT_TRUE(printed().empty());
  EXPECT_EQ(staged(repo_), "");
  EXPECT_EQ(headline_calls, 0);
  // auto_commit alone is a truth test.
  record_->no_commit = false;
  record_->commit = false;
  app_->project_config = Json{{"auto_commit", "yes"}};
  run();
  EXPECT_EQ(commits(), 1);
}

// The commit takes the whole index, not just the paths in the deltas: mine.txt, staged beforehand,
// goes in with a.txt. other.txt was changed but never staged, so it stays modified in the working
// tree.
TEST_F(CommitStage, ADirtyTreeCommitsTheDeltasAndWhatTheUserStaged) {
  for (const char* name : {"a.txt", "mine.txt", "other.txt"}) write(name, "base\n");
  commit_all();
  write("a.txt", "goal\n");
  write("mine.txt", "user staged\n");
  git("add mine.txt");
  write("other.txt", "unrelated\n");
  record_->deltas = Json::array({delta("a.txt", false, "x")});
  run();
  EXPECT_EQ(printed(), Strings{"green:\nChanges committed to branch 'main'."});
  EXPECT_EQ(git("show --name-only --format= HEAD"), "a.txt\nmine.txt\n");
  EXPECT_EQ(git("status --porcelain"), " M other.txt\n");
}

// Ignore rules apply to untracked files. The same pattern therefore blocks new.log but not
// kept.log, which is already tracked.
TEST_F(CommitStage, IgnoredFiles) {
  write(".gitignore", "*.log\n");
  write("kept.log", "tracked\n");
  git("add .gitignore");
  // The -f is needed because kept.log matches *.log. commit_all() would not do here, since its add
  // -A leaves ignored files out.
  git("add -f kept.log");
  git("commit -q -m base");
  // Untracked and ignored: git refuses it, nothing is committed.
  write("new.log", "x\n");
  record_->deltas = Json::array({delta("new.log", false, "x")});
  run();
  ASSERT_EQ(printed().size(), 2u);
  EXPECT_EQ(printed()[0].rfind("red:\nAn error occurred while committing: git add failed with "
                               "exit status 1: The following paths are ignored",
                               0),
            0u)
      << printed()[0];
  EXPECT_EQ(printed()[1], "yellow:Your changes have been applied but not committed.");
  EXPECT_EQ(commits(), 1);
  EXPECT_EQ(staged(repo_), "");
  // Tracked, though it matches the ignore file: staged as usual.
  app_->prints.clear();
  write("kept.log", "changed\n");
  record_->deltas = Json::array({delta("kept.log", false, "x")});
  run();
  EXPECT_EQ(printed(), Strings{"green:\nChanges committed to branch 'main'."});
  EXPECT_EQ(git("show --name-only --format= HEAD"), "kept.log\n");
}

TEST_F(CommitStage, AFailingHookOrAMissingIdentityCommitsNothing) {
  write("a.txt", "a\n");
  record_->deltas = Json::array({delta("a.txt", false, "x")});
  // Each row breaks the repository in one way before the run and may repair it afterwards, so the
  // next row meets its own failure and not the previous one.
  struct Row {
    std::string name;
    std::function<void()> set_up, tear_down;
    std::string error_start;
  };
  const std::vector<Row> rows = {
      {"hook", [&] { hook("pre-commit", "echo 'refused by the hook' >&2\nexit 1"); },
       [&] { fs::remove(repo_ / ".git/hooks/pre-commit"); },
       "red:\nAn error occurred while committing: git commit failed with exit status 1: refused "
       "by the hook"},
      {"identity",
       [&] {
         git("config --unset user.name");
         git("config --unset user.email");
         // Without this setting git may make up an identity from the user and host names, and the
         // commit could succeed on some machines.
         git("config user.useConfigOnly true");
       },
       [] {}, "red:\nAn error occurred while committing: git commit failed with exit status 128"},
  };
  for (const Row& row : rows) {
    // Names the row in each failure message, since both rows share the same checks.
    SCOPED_TRACE(row.name);
    app_->prints.clear();
    row.set_up();
    run();
    ASSERT_EQ(printed().size(), 2u);
    EXPECT_EQ(printed()[0].rfind(row.error_start, 0), 0u) << printed()[0];
    EXPECT_EQ(printed()[1], "yellow:Your changes have been applied but not committed.");
    EXPECT_EQ(commits(), 0);
    // What the stage staged stays staged.
    EXPECT_EQ(staged(repo_), "a.txt\n");
    row.tear_down();
  }
}

TEST_F(CommitStage, CancelledDuringASleepingHook) {
  write("a.txt", "a\n");
  record_->deltas = Json::array({delta("a.txt", false, "x")});
  // The hook creates a marker file before it sleeps, so the test can tell that git commit is
  // really running when it cancels.
  hook("pre-commit", "touch '" + (project_.root() / "hook-started").string() + "'\nsleep 600");
  // The lambda is called on the spot. Its closure lives until the whole statement ends, so the
  // captured references stay valid while the coroutine runs.
  const bool cancelled = rt::run_until_complete([&]() -> rt::Async<bool> {
    auto task = rt::spawn(gp::run_auto_commit(*app_));
    // Sleeping with co_await gives the spawned task its turns on the loop. The bound of 30000
    // rounds of 1 ms makes the test fail after about half a minute or somewhat more, instead of
    // waiting forever.
    for (int i = 0; i < 30000 && !fs::exists(project_.root() / "hook-started"); ++i)
      co_await rt::sleep(0.001);
    EXPECT_TRUE(fs::exists(project_.root() / "hook-started"));
    task.cancel();
    co_return co_await velkor::testing::ends_cancelled(task);
  }());
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(printed().empty());
  EXPECT_EQ(commits(), 0);
  EXPECT_EQ(staged(repo_), "a.txt\n");
  // A leftover lock would make the next git command that writes the index fail.
  EXPECT_FALSE(fs::exists(repo_ / ".git" / "index.lock"));
}

// The commit stage with the real headline, whose model is the backend emulator.
class CommitWithModels : public CommitStage {
 protected:
  static void SetUpTestSuite() { velkor::testing::use_emulator(); }
  void SetUp() override {
    velkor::testing::reset_emulator();
    const auto user = velkor::testing::emulator().add_user(
        {{"email", "commit@b.test"}, {"id_token_expires_in", 1e8}});
    velkor::testing::set_id_token(*app_, user["id_token"].get<std::string>());
    velkor::testing::set_user_id(*app_, user["uid"].get<std::string>());
    gp::detail::commit_headline() = saved_;
  }
  // The lane answers text requests whose prompt contains this sentence. If the wording of the
  // headline prompt changes, the match must change with it.
  void lane(const Json& steps) {
    velkor::testing::emulator().add_model_lane(
        {{"match", {{"kind", "text"}, {"prompt_contains", "Here is the goal to summarize:"}}},
         {"steps", steps}});
  }
  // Adds up the requests to three proxies, so a test need not know which one served the headline.
  static std::size_t model_requests() {
    std::size_t n = 0;
    for (const char* proxy : {"openai_proxy", "generic_proxy", "gemini_proxy"})
      n += velkor::testing::emulator_requests(std::string("functions.") + proxy).size();
    return n;
  }
};

TEST_F(CommitWithModels, TheHeadlineFromTheLane) {
  write("hello.py", "print('hi')\n");
  record_->deltas = Json::array({delta("hello.py", false, "Greets.")});
  // The reply has two leading spaces and a trailing newline; the commit's first line must have
  // neither.
  lane({{{"text", "  Add a greeting to hello.py\n"}}});
  run();
  EXPECT_EQ(printed(), Strings{"green:\nChanges committed to branch 'main'."});
  EXPECT_EQ(git("log -1 --format=%B"),
            "Add a greeting to hello.py\n\nModified files:\n  - hello.py\n    Greets.\n");
}

// When no model gives a headline, the stage falls back to the record's goal, "Original goal", and
// still commits. This differs from a headline function that throws, which stops the commit.
TEST_F(CommitWithModels, EveryModelFailingCommitsWithTheOriginalGoal) {
  write("a.txt", "changed by the goal\n");
  write("b.txt", "deleted soon\n");
  commit_all();
  write("a.txt", "changed again\n");
  fs::remove(dir_ / "b.txt");
  record_->deltas = Json::array({delta("a.txt", false, "x"), delta("b.txt", true, "y")});
  lane({{{"error", "model down"}, {"status", 500}, {"times", 0}}});
  run();
  // Shows that a model was really asked, so the fallback came from the failures and not from a
  // skipped request.
  EXPECT_GT(model_requests(), 0u);
  EXPECT_EQ(printed(), Strings{"green:\nChanges committed to branch 'main'."});
  EXPECT_EQ(git("log -1 --format=%s"), "Original goal\n");
  // No file of the working tree was put back.
  EXPECT_EQ(TempProject::read(dir_ / "a.txt"), "changed again\n");
  EXPECT_FALSE(fs::exists(dir_ / "b.txt"));
  EXPECT_EQ(git("status --porcelain"), "");
}

TEST_F(CommitWithModels, CancelledDuringADelayedHeadline) {
  write("a.txt", "a\n");
  record_->deltas = Json::array({delta("a.txt", false, "x")});
  // The reply would take 60 seconds, but the wait after the cancellation is limited to 30. The
  // task must therefore end because it was cancelled, not because the reply arrived.
  lane({{{"text", "Late headline"}, {"delay_ms", 60000}}});
  const bool cancelled = rt::run_until_complete([&]() -> rt::Async<bool> {
    auto task = rt::spawn(gp::run_auto_commit(*app_));
    // A recorded request means the headline is being waited for. Staging is done by then, which is
    // why a.txt is in the index at the end.
    for (int i = 0; i < 30000 && model_requests() == 0; ++i) co_await rt::sleep(0.001);
    EXPECT_GT(model_requests(), 0u);
    task.cancel();
    co_return co_await rt::wait_for(velkor::testing::ends_cancelled(task), 30);
  }());
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(printed().empty());
  EXPECT_EQ(commits(), 0);
  EXPECT_EQ(staged(repo_), "a.txt\n");
  EXPECT_FALSE(fs::exists(repo_ / ".git" / "index.lock"));
}

TEST_F(CommitStage, MessagesAreStoredVerbatim) {
  struct Row {
    std::string name, headline, explanation, message;
  };
  const std::vector<Row> rows = {
      // A goal of directives only gives an empty headline: the message starts with the list.
      {"empty headline", "", "x", "Modified files:\n  - a.txt\n    x\n\n  - b.txt\n    y\n"},
      // Inside the message; the whole text is stripped only at its ends.
      {"comment lines and blanks", "Head", "# not a comment\ntrailing  ",
       "Head\n\nModified files:\n  - a.txt\n    # not a comment\n    trailing  \n\n  - b.txt\n    "
       "y\n"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    app_->prints.clear();
    // The counter gives both files new content in each round: "version 1", then "version 2". With
    // unchanged files git would find nothing to commit. It is raised here, before b.txt is written
    // with the same number.
    write("a.txt", "version " + std::to_string(++n) + "\n");
    headline = row.headline;
    write("b.txt", "version " + std::to_string(n) + "\n");
    record_->deltas =
        Json::array({delta("a.txt", false, row.explanation), delta("b.txt", false, "y")});
    run();
    EXPECT_EQ(printed(), Strings{"green:\nChanges committed to branch 'main'."});
    // The two spaces after "trailing" must survive. Git's usual whitespace cleanup of a message
    // would remove them.
    EXPECT_EQ(git("log -1 --format=%B"), row.message);
  }
  // A NUL in the message is git's own refusal, shown through the error pair.
  app_->prints.clear();
  write("a.txt", "with a NUL\n");
  // The explicit length keeps the NUL in the explanation; a plain literal would end at "a". The
  // count of 2 below comes from the two rows, so this third run adds nothing.
  record_->deltas = Json::array({delta("a.txt", false, std::string("a\0b", 3))});
  run();
  ASSERT_EQ(printed().size(), 2u);
  EXPECT_EQ(printed()[0].rfind("red:\nAn error occurred while committing: git commit failed", 0),
            0u)
      << printed()[0];
  EXPECT_EQ(commits(), 2);
}

// The repairs' changes are in the commit: every file the goal's tools changed, created or
// removed, with the explanation of the stage that changed it first.
TEST_F(CommitStage, TheCommitHoldsEveryFileTheGoalChanged) {
  write(".gitignore", "*.log\n");
  for (const char* name : {"calc.sh", "main.c", "test_calc.py", "gone.txt", "notes.txt"})
    write(name, "base\n");
  // The base commit matters for the result: against it gone.txt counts as a deletion and
  // new_test.py as an addition.
  commit_all();
  write("calc.sh", "goal\n");
  write("main.c", "repaired by the build\n");
  write("test_calc.py", "repaired by the tests\n");
  write("notes.txt", "changed but not reported\n");
  write("new_test.py", "created by the tests\n");
  write("kept.log", "created, but ignored\n");
  write("unrelated.txt", "not the goal's\n");
  fs::remove(dir_ / "gone.txt");
  // calc.sh is the one file with a delta, so its own explanation is used although it is also
  // reported twice below.
  record_->deltas = Json::array({delta("calc.sh", false, "Adds the calculator.")});
  // The message follows this order after the deltas, with deletions moved to the end.
  // "./notes.txt" appears as notes.txt, and the repeated calc.sh is listed once.
  // created_and_removed.txt is neither on disk nor in git, so it drops out without an error, and
  // so does the ignored kept.log.
  for (const char* path : {"calc.sh", "./notes.txt", "test_calc.py", "new_test.py", "gone.txt",
                           "created_and_removed.txt", "kept.log", "main.c", "calc.sh"})
    record_->add_modified_file(path);
  // Maps a path to the check whose repair changed it: "tests" gives "Changed while repairing the
  // tests." and "build" the same for the build. notes.txt has no entry and gets "Changed while
  // writing the code."
  record_->check_changes = {{"test_calc.py", "tests"}, {"new_test.py", "tests"},
                            {"gone.txt", "tests"},     {"created_and_removed.txt", "lint"},
                            {"kept.log", "lint"},      {"main.c", "build"}};
  run();
  EXPECT_EQ(printed(), Strings{"green:\nChanges committed to branch 'main'."});
  EXPECT_EQ(git("log -1 --format=%B"),
            "Add a greeting\n\nModified files:\n  - calc.sh\n    Adds the calculator.\n\n"
            "  - notes.txt\n    Changed while writing the code.\n\n"
            "  - test_calc.py\n    Changed while repairing the tests.\n\n"
            "  - new_test.py\n    Changed while repairing the tests.\n\n"
            "  - main.c\n    Changed while repairing the build.\n\n"
            "Deleted files:\n  - gone.txt\n    Changed while repairing the tests.\n");
  EXPECT_EQ(git("show --name-status --format= HEAD"),
            "M\tcalc.sh\nD\tgone.txt\nM\tmain.c\nA\tnew_test.py\nM\tnotes.txt\nM\ttest_calc.py\n");
  // What the goal did not change, and what git ignores, stay out.
  EXPECT_EQ(git("status --porcelain"), "?? unrelated.txt\n");
}

// A bad path reported by a tool stops the whole commit, unlike an ignored file, which is just left
// out. a.txt is not staged either, so the check covers both sources before staging begins.
TEST_F(CommitStage, AnotherChangedPathGetsTheDeltasChecks) {
  write("a.txt", "a\n");
  record_->deltas = Json::array({delta("a.txt", false, "x")});
  record_->add_modified_file("../outside.txt");
  run();
  EXPECT_EQ(printed(),
            (Strings{"red:\nAn error occurred while committing: Refused to stage '../outside.txt': "
                     "it must be a relative path inside the project, outside .git and .velkor.",
                     "yellow:Your changes have been applied but not committed."}));
  EXPECT_EQ(staged(repo_), "");
  EXPECT_EQ(commits(), 0);
}

// The auto_commit setting commits only a goal whose checks pass; #commit commits as asked.
TEST_F(CommitStage, FailingChecksStopOnlyTheAutoCommit) {
  write("a.txt", "a\n");
  record_->deltas = Json::array({delta("a.txt", false, "x")});
  record_->failed_checks = {{"tests", "t::a"}};
  // With the directive off, the setting is the only thing asking for a commit, and the failed
  // check blocks it before a headline is requested.
  record_->commit = false;
  app_->project_config = Json{{"auto_commit", true}};
  run();
  EXPECT_EQ(printed(), Strings{"yellow:\nAuto-commit skipped: the goal has failing checks."});
  EXPECT_EQ(commits(), 0);
  EXPECT_EQ(headline_calls, 0);
  app_->prints.clear();
  // failed_checks is unchanged, so the directive alone makes the difference in the second run.
  record_->commit = true;
  run();
  EXPECT_EQ(printed(), Strings{"green:\nChanges committed to branch 'main'."});
  EXPECT_EQ(commits(), 1);
}

// Puts the project two levels below the repository top, so paths relative to the project and paths
// relative to the repository differ.
class CommitBelowTop : public CommitStage {
 protected:
  CommitBelowTop() : CommitStage("pkg/sub") {}
};

TEST_F(CommitBelowTop, PathsAreRelativeToTheProject) {
  write("m.py", "x\n");
  write("lib/fixed.py", "x\n");
  record_->deltas = Json::array({delta("m.py", false, "x")});
  // Deltas and reported files both use project paths: "lib/fixed.py" must end up in git as
  // pkg/sub/lib/fixed.py.
  record_->add_modified_file("lib/fixed.py");
  record_->check_changes = {{"lib/fixed.py", "build"}};
  run();
  EXPECT_EQ(printed(), Strings{"green:\nChanges committed to branch 'main'."});
  EXPECT_EQ(git("show --name-only --format= HEAD"), "pkg/sub/lib/fixed.py\npkg/sub/m.py\n");
}

// Each delta prints a title and then its explanation as markdown, in the order of the list. A
// deletion turns the title red and adds "(DELETED)".
TEST_F(CommitStage, ExplanationsListEachChange) {
  record_->deltas = Json::array({delta("a.py", false, "**Changed**"), delta("b.py", true, "gone")});
  gp::print_explanations(*app_);
  EXPECT_EQ(printed(), (Strings{"underline:\nExplanation of code changes:", "blue:\na.py",
                                "markdown:**Changed**", "red:\nb.py (DELETED)", "markdown:gone"}));
  app_->prints.clear();
  record_->deltas = Json::array();
  gp::print_explanations(*app_);
  EXPECT_EQ(printed(), (Strings{"underline:\nExplanation of code changes:",
                                "yellow:No code changes were generated."}));
  // An entry without an explanation raises an error instead of printing an empty text.
  record_->deltas = Json::array({Json{{"filepath", "a"}, {"deleted", false}}});
  EXPECT_THROW(gp::print_explanations(*app_), rt::KeyError);
}

}  // namespace
