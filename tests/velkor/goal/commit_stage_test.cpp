// The explanations and the commit stage against real git repositories.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/errors.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/vcs/vcs.hpp"
#include "support/fake_app.hpp"
#include "support/git_repo.hpp"
#include "support/log_capture.hpp"
#include "support/temp_project.hpp"
#include "velkor/goal_pipeline.hpp"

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

Json delta(const std::string& path, bool deleted, const std::string& explanation) {
  return Json{{"filepath", path}, {"deleted", deleted}, {"explanation", explanation}};
}

class CommitStage : public ::testing::Test {
 protected:
  explicit CommitStage(fs::path sub = {})
      : repo_(project_.root() / "repo"), dir_((repo_ / sub).lexically_normal()) {
    velkor::testing::isolate_git(project_.root());
    velkor::testing::init_repo(repo_);
    fs::create_directories(dir_);
    app_ = std::make_unique<FakeApp>(dir_);
    scope_ = std::make_unique<ScopedApp>(*app_);
    record_ = std::make_shared<env::GoalRecord>();
    record_->goal = "Original goal";
    record_->commit = true;
    app_->set_issue(record_);
    app_->project_config = Json::object();
    saved_ = gp::detail::commit_headline();
    gp::detail::commit_headline() = [this](env::App&) -> rt::Async<std::string> {
      ++headline_calls;
      if (headline_error) throw rt::RuntimeError("headline down");
      co_return headline;
    };
  }
  ~CommitStage() override {
    gp::detail::commit_headline() = saved_;
    velkor::platform::vcs::detail::set_git_program("git");
  }

  void write(const std::string& rel, const std::string& text) const {
    fs::create_directories((dir_ / rel).parent_path());
    TempProject::write(dir_ / rel, text);
  }
  std::string git(const std::string& args) const { return shell_in(repo_, "git " + args); }
  void commit_all() const {
    git("add -A");
    git("commit -q -m base");
  }
  int commits() const {
    int status = 0;
    const std::string out = shell_in(repo_, "git rev-list --count HEAD", false, &status);
    return status == 0 ? std::stoi(out) : 0;
  }
  void run() { rt::run_until_complete(gp::run_auto_commit(*app_)); }
  Strings printed() const {
    Strings out;
    for (const auto& p : app_->prints) out.push_back(p.style + ":" + p.text);
    return out;
  }

  TempProject project_;
  fs::path repo_, dir_;
  std::unique_ptr<FakeApp> app_;
  std::unique_ptr<ScopedApp> scope_;
  std::shared_ptr<env::GoalRecord> record_;
  std::function<rt::Async<std::string>(env::App&)> saved_;
  std::string headline = "Add a greeting";
  bool headline_error = false;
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
  record_->deltas =
      Json::array({delta("hello.py", false, "Adds a greeting.\nPrints it."),
                   delta("gone.py", true, "No longer needed."), delta("util.py", false, "")});
  run();
  EXPECT_EQ(printed(), Strings{"green:\nChanges committed to branch 'main'."});
  EXPECT_EQ(
      git("log -1 --format=%B"),
      "Add a greeting\n\nModified files:\n  - hello.py\n    Adds a greeting.\n    Prints it.\n\n"
      "  - util.py\n    \n\nDeleted files:\n  - gone.py\n    No longer needed.\n");
  EXPECT_EQ(git("status --porcelain"), "?? unrelated.txt\n");
}

TEST_F(CommitStage, DecidesFromDirectivesAndConfiguration) {
  write("a.txt", "a\n");
  record_->deltas = Json::array({delta("a.txt", false, "x")});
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
  EXPECT_FALSE(app_->project_config.has_value());
}

TEST_F(CommitStage, NoDeltasDoNothing) {
  run();
  EXPECT_TRUE(printed().empty());
  EXPECT_EQ(headline_calls, 0);
}

TEST_F(CommitStage, DetachedHeadReportsTheCommitThatExists) {
  write("a.txt", "a\n");
  commit_all();
  git("checkout -q --detach");
  write("a.txt", "b\n");
  record_->deltas = Json::array({delta("a.txt", false, "x")});
  run();
  const std::string id = git("rev-parse --short HEAD");
  EXPECT_EQ(printed(), Strings{"green:\nChanges committed to branch 'HEAD (detached at " +
                               id.substr(0, id.size() - 1) + ")'."});
  EXPECT_EQ(commits(), 2);
}

// A NUL in a reported path shows as \x00.
std::string shown(const std::string& path) {
  return path.find('\0') == std::string::npos ? path : "a\\x00b";
}

TEST_F(CommitStage, RefusedPathsStageNothing) {
  write("a.txt", "a\n");
  fs::create_directories(project_.root() / "outside");
  fs::create_directory_symlink(project_.root() / "outside", dir_ / "link");
  const Strings paths = {
      "/etc/passwd",     "../x", "a/../../x", ".git/config",          "sub/.git/x",
      ".velkor/log.txt", ".",    "",          std::string("a\0b", 3), "link/f.txt"};
  for (const std::string& path : paths) {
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

TEST_F(CommitStage, PathsReachGitLiterally) {
  for (const char* name : {"-rf", "*.txt", "a.txt", "b.txt", ":(glob)*.txt"}) write(name, "x\n");
  record_->deltas = Json::array(
      {delta("-rf", false, "x"), delta("*.txt", false, "x"), delta(":(glob)*.txt", false, "x")});
  run();
  EXPECT_EQ(git("show --name-only --format= HEAD"), "*.txt\n-rf\n:(glob)*.txt\n");
  EXPECT_EQ(git("status --porcelain"), "?? a.txt\n?? b.txt\n");
}

TEST_F(CommitStage, GitErrorsAreShownAndNothingIsCommitted) {
  write("a.txt", "a\n");
  commit_all();
  // Nothing to commit: the file equals HEAD.
  record_->deltas = Json::array({delta("a.txt", false, "x")});
  run();
  ASSERT_EQ(printed().size(), 2u);
  EXPECT_EQ(
      printed()[0].rfind(
          "red:\nAn error occurred while committing: git commit failed with exit status 1", 0),
      0u)
      << printed()[0];
  // A removal git refuses.
  app_->prints.clear();
  record_->deltas = Json::array({delta("never.txt", true, "x")});
  run();
  EXPECT_EQ(printed()[0],
            "red:\nAn error occurred while committing: git rm failed with exit status 128: fatal: "
            "pathspec 'never.txt' did not match any files");
  EXPECT_EQ(commits(), 1);
}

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
  EXPECT_EQ(staged(repo_), "a.txt\n");
}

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
  record->commit = true;
  rt::run_until_complete(gp::run_auto_commit(app));
  ASSERT_EQ(app.prints.size(), 1u);
  EXPECT_EQ(app.prints[0].text,
            "\n#commit directive found, but this is not a git repository. Skipping commit.");
  app.prints.clear();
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

class CommitBelowTop : public CommitStage {
 protected:
  CommitBelowTop() : CommitStage("pkg/sub") {}
};

TEST_F(CommitBelowTop, PathsAreRelativeToTheProject) {
  write("m.py", "x\n");
  record_->deltas = Json::array({delta("m.py", false, "x")});
  run();
  EXPECT_EQ(printed(), Strings{"green:\nChanges committed to branch 'main'."});
  EXPECT_EQ(git("show --name-only --format= HEAD"), "pkg/sub/m.py\n");
}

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
  record_->deltas = Json::array({Json{{"filepath", "a"}, {"deleted", false}}});
  EXPECT_THROW(gp::print_explanations(*app_), rt::KeyError);
}

}  // namespace
