// The git layer against real repositories in temporary folders.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/errors.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/vcs/vcs.hpp"
#include "support/git_repo.hpp"
#include "support/temp_project.hpp"

namespace {

namespace fs = std::filesystem;
namespace rt = velkor::platform::runtime;
namespace vcs = velkor::platform::vcs;
using velkor::testing::init_repo;
using velkor::testing::shell_in;
using velkor::testing::staged;
using velkor::testing::TempProject;

// Gives each test its own repository inside a temporary project. Set-up and checks go through the
// git command line, so a fault in the Repository calls under test cannot hide itself; the calls
// themselves run on the loop until they finish.
class Vcs : public ::testing::Test {
 protected:
  Vcs() {
    velkor::testing::isolate_git(project_.root());
    init_repo(repo_);
  }
  // The program name outlives the fixture, so a test that changes it would otherwise leave later
  // tests in the same process without git.
  ~Vcs() override { vcs::detail::set_git_program("git"); }

  // Creates parent folders first, and takes paths under .git too, which is how the hook tests
  // install their scripts.
  void write(const std::string& rel, const std::string& text) const {
    fs::create_directories((repo_ / rel).parent_path());
    TempProject::write(repo_ / rel, text);
  }
  std::string git(const std::string& args) const { return shell_in(repo_, "git " + args); }
  // The message is placed between single quotes in a command line, so it must not contain one.
  void commit_all(const std::string& message = "base") const {
    git("add -A");
    git("commit -q -m '" + message + "'");
  }
  vcs::Repository open(const fs::path& dir) const {
    return rt::run_until_complete(vcs::Repository::open(dir.string()));
  }
  // The error text and kind of a failing call.
  template <class F>
  std::pair<std::string, std::string> failure(F&& call) const {
    // Making the call inside the try catches an error thrown at once as well as one that arrives
    // while the loop runs. If nothing is thrown, the test is marked failed and two empty strings
    // come back.
    try {
      rt::run_until_complete(call());
    } catch (const rt::Error& e) {
      return {e.what(), e.kind()};
    }
    ADD_FAILURE() << "no error";
    return {};
  }

  // Must be declared before repo_, whose initializer uses the project's root.
  TempProject project_;
  fs::path repo_ = project_.root() / "repo";
};

TEST_F(Vcs, OpenFindsTheTopFromASubdirectory) {
  fs::create_directories(repo_ / "sub" / "deeper");
  const auto repo = open(repo_ / "sub" / "deeper");
  EXPECT_EQ(repo.directory(), (repo_ / "sub" / "deeper").string());
  // Both sides are made canonical because the temporary folder may be reached through a symbolic
  // link; directory() above must keep the path exactly as given.
  EXPECT_EQ(fs::canonical(repo.top()), fs::canonical(repo_));
}

TEST_F(Vcs, OpenTellsAMissingRepositoryFromOtherFailures) {
  const fs::path plain = project_.root() / "plain";
  fs::create_directories(plain);
  auto [text, kind] = failure([&] { return vcs::Repository::open(plain.string()); });
  EXPECT_EQ(text, "Not a git repository: '" + plain.string() + "'");
  EXPECT_EQ(kind, "NotARepository");

  const fs::path missing = project_.root() / "missing";
  std::tie(text, kind) = failure([&] { return vcs::Repository::open(missing.string()); });
  // Git exits with 128 both here and outside a repository, so the status alone cannot decide the
  // kind.
  EXPECT_EQ(kind, "GitCommandError");
  // Searching backwards from position 0 matches only at the start, which leaves the rest of git's
  // wording free.
  EXPECT_EQ(text.rfind("git rev-parse failed with exit status 128: fatal: cannot change to", 0), 0u)
      << text;

  vcs::detail::set_git_program("velkor-no-such-git");
  std::tie(text, kind) = failure([&] { return vcs::Repository::open(repo_.string()); });
  EXPECT_EQ(text, "[Errno 2] No such file or directory: 'velkor-no-such-git'");
}

TEST_F(Vcs, AddStagesLiteralPathsOnly) {
  // These names could be read as an option, a wildcard or a pathspec with magic. If "*.txt" were
  // expanded, a.txt and b.txt would show up among the staged files below.
  for (const char* name : {"-rf", "*.txt", "a.txt", "b.txt", ":(glob)*.txt", "with space.md"})
    write(name, "x\n");
  const auto repo = open(repo_);
  rt::run_until_complete(repo.add({"-rf"}));
  rt::run_until_complete(repo.add({"*.txt", ":(glob)*.txt", "with space.md"}));
  EXPECT_EQ(staged(repo_), "*.txt\n-rf\n:(glob)*.txt\nwith space.md\n");
}

TEST_F(Vcs, AddRefusesAnIgnoredUntrackedFileButStagesATrackedOne) {
  write("tracked.log", "old\n");
  commit_all();
  // Written after the commit, so tracked.log is already in the index when the pattern starts to
  // match it, while fresh.log is both ignored and untracked.
  write(".gitignore", "*.log\n");
  write("tracked.log", "new\n");
  write("fresh.log", "new\n");
  const auto repo = open(repo_);
  auto [text, kind] = failure([&] { return repo.add({"fresh.log"}); });
  EXPECT_EQ(kind, "GitCommandError");
  EXPECT_EQ(text,
            "git add failed with exit status 1: The following paths are ignored by one of your "
            ".gitignore files:\nfresh.log");
  // The refused call must leave the index as it was.
  EXPECT_EQ(staged(repo_), "");
  rt::run_until_complete(repo.add({"tracked.log"}));
  EXPECT_EQ(staged(repo_), "tracked.log\n");
}

TEST_F(Vcs, RemoveFromIndexKeepsTheWorkingTree) {
  write("gone.txt", "x\n");
  commit_all();
  const auto repo = open(repo_);
  rt::run_until_complete(repo.remove_from_index({"gone.txt"}));
  EXPECT_TRUE(fs::exists(repo_ / "gone.txt"));
  // The file appears twice: deleted in the index, and untracked because it is still on disk.
  EXPECT_EQ(git("status --porcelain"), "D  gone.txt\n?? gone.txt\n");

  auto [text, kind] = failure([&] { return repo.remove_from_index({"never.txt"}); });
  EXPECT_EQ(text,
            "git rm failed with exit status 128: fatal: pathspec 'never.txt' did not match any "
            "files");
}

TEST_F(Vcs, CommitStoresTheMessageVerbatim) {
  write("a.txt", "x\n");
  const auto repo = open(repo_);
  rt::run_until_complete(repo.add({"a.txt"}));
  // Git's usual cleanup would strip the trailing spaces, and after an editor the line starting
  // with # as well.
  const std::string message = "Headline\n\n# not a comment\n    indented  \n\nlast";
  rt::run_until_complete(repo.commit(message));
  // The log output ends with one newline, so exactly one is expected after a message that has
  // none.
  EXPECT_EQ(git("log -1 --format=%B"), message + "\n");
}

TEST_F(Vcs, CommitWithNothingStagedFailsWithGitsMessage) {
  write("a.txt", "x\n");
  // Leaves a clean tree behind, so the next commit has nothing to record.
  commit_all();
  const auto repo = open(repo_);
  auto [text, kind] = failure([&] { return repo.commit("empty"); });
  EXPECT_EQ(kind, "GitCommandError");
  EXPECT_EQ(text.rfind("git commit failed with exit status 1: ", 0), 0u) << text;
  EXPECT_NE(text.find("nothing to commit"), std::string::npos) << text;
  EXPECT_EQ(text.find("hint: "), std::string::npos) << text;
}

TEST_F(Vcs, AFailingHookFailsTheCommit) {
  write("a.txt", "x\n");
  write(".git/hooks/pre-commit", "#!/bin/sh\nexit 1\n");
  // Git skips a hook that is not executable, and the commit would then succeed.
  fs::permissions(repo_ / ".git/hooks/pre-commit", fs::perms::owner_all);
  const auto repo = open(repo_);
  rt::run_until_complete(repo.add({"a.txt"}));
  auto [text, kind] = failure([&] { return repo.commit("blocked"); });
  // The hook prints nothing, so the text ends after the status instead of going on with a colon
  // and details.
  EXPECT_EQ(text, "git commit failed with exit status 1.");
  EXPECT_EQ(git("rev-list --all --count"), "0\n");
}

TEST_F(Vcs, BranchNamesAnUnbornBranchAndNothingWhenDetached) {
  const auto repo = open(repo_);
  EXPECT_EQ(rt::run_until_complete(repo.branch()), std::optional<std::string>("main"));
  write("a.txt", "x\n");
  commit_all();
  // Needs the commit above, since an unborn branch has no commit to detach at.
  git("checkout -q --detach");
  EXPECT_EQ(rt::run_until_complete(repo.branch()), std::nullopt);
  EXPECT_EQ(rt::run_until_complete(repo.short_head()) + "\n", git("rev-parse --short HEAD"));
}

TEST_F(Vcs, ShortHeadOnAnUnbornBranchFails) {
  const auto repo = open(repo_);
  auto [text, kind] = failure([&] { return repo.short_head(); });
  EXPECT_EQ(kind, "GitCommandError");
  EXPECT_EQ(text.rfind("git rev-parse failed with exit status 128", 0), 0u) << text;
}

TEST_F(Vcs, CancellingASleepingHookLeavesNoLock) {
  write("a.txt", "x\n");
  write(".git/hooks/pre-commit", "#!/bin/sh\nsleep 60\n");
  fs::permissions(repo_ / ".git/hooks/pre-commit", fs::perms::owner_all);
  const auto repo = open(repo_);
  rt::run_until_complete(repo.add({"a.txt"}));
  // The closure must outlive the coroutine, which reads its captures through it. As a temporary it
  // lives until the end of this whole statement, and by then the loop has finished.
  const bool cancelled = rt::run_until_complete([&]() -> rt::Async<bool> {
    auto task = rt::spawn(repo.commit("never"));
    // Gives the commit time to reach the hook, which sleeps far longer, so the cancel arrives
    // while git is still running.
    co_await rt::sleep(0.5);
    task.cancel();
    try {
      co_await task.join();
    } catch (const rt::Cancelled&) {
      co_return true;
    }
    co_return false;
  }());
  EXPECT_TRUE(cancelled);
  // A leftover lock would make later commands that write the index fail.
  EXPECT_FALSE(fs::exists(repo_ / ".git" / "index.lock"));
  EXPECT_EQ(git("rev-list --all --count"), "0\n");
  // Cancelling drops the commit but keeps what was staged.
  EXPECT_EQ(staged(repo_), "a.txt\n");
}

}  // namespace
